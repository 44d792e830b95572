#include "app/relay/relay_client.h"

#include <QCoreApplication>
#include <QObject>
#include <QThread>

#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "app/requests/approval_panel_controller.h"
#include "app/storage/log.h"
#include "app/platform/notifier.h"
#include "app/storage/settings_store.h"
#include "app/text/strings.h"
#include "core/base64url.h"
#include "core/chacha20_poly1305.h"
#include "core/unicode.h"

namespace quillory {

namespace {

using namespace std::chrono_literals;

// The back-off: 1, 2, 4, 8, 16 seconds, then the cap, each stretched by a jitter of ±20%, never
// below one second.
constexpr int kBackoffDoublings = 6;
constexpr double kBackoffCapSeconds = 30;
constexpr double kBackoffFloorSeconds = 1;
constexpr double kJitterLow = 0.8;
constexpr double kJitterHigh = 1.2;
// A refusal by a busy relay makes the next wait the longest one.
constexpr int kBusyAttempt = 6;
// How long an agent's name in the executor's context is when the agent has none of its own.
constexpr std::size_t kShortIdLength = 8;
constexpr std::string_view kReplayFloorsFile = "replay-floors";

constexpr std::string_view kNoTraffic = "no traffic for 90s";

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

double secureJitter() {
    constexpr std::uint32_t kSteps = 1u << 30;
    const double unit = static_cast<double>(randombytes_uniform(kSteps + 1)) / kSteps;  // 0 ... 1, both ends
    return kJitterLow + (kJitterHigh - kJitterLow) * unit;
}

const AuthorizedAgent* findAgent(const Settings& settings, std::string_view id) {
    const auto found = std::find_if(settings.agents.begin(), settings.agents.end(),
                                    [id](const AuthorizedAgent& agent) { return agent.id == id; });
    return found == settings.agents.end() ? nullptr : &*found;
}

// Whether the calling thread may wait for room in the send window: not the relay thread, which
// drains it, nor the main thread, through which the user works. The relay thread is only compared.
bool mayWaitFor(const QThread* relayThread) {
    const QThread* current = QThread::currentThread();
    if (current == relayThread) return false;
    const QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || current != application->thread();
}

double secondsSince1970(std::chrono::system_clock::time_point time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

}  // namespace

// The way into the relay thread for everyone else. Closed before the client goes, so that late
// callers (a request finishing after the end) post nothing.
class RelayClient::Mailbox {
public:
    explicit Mailbox(QObject* context) : context_(context) {}

    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        if (context_ != nullptr) QMetaObject::invokeMethod(context_, std::move(fn), Qt::QueuedConnection);
    }
    void close() {
        std::lock_guard lock(mutex_);
        context_ = nullptr;
    }

private:
    std::mutex mutex_;
    QObject* context_;
};

RelayClient::RelayClient(const Identity& identity, std::shared_ptr<Executor> executor, PolicyEngine& policy,
                         Options options)
    : identity_(identity),
      executor_(std::move(executor)),
      policy_(policy),
      settings_(options.settings != nullptr ? *options.settings : SettingsStore::shared()),
      timers_(options.timers ? std::move(options.timers) : RelayTimers::system()),
      sockets_(options.sockets ? std::move(options.sockets) : RelaySocket::webSocket()),
      jitter_(options.jitter ? std::move(options.jitter) : std::function<double()>(secureJitter)),
      log_(options.log ? std::move(options.log) : LogLine([](std::string_view line) { Log::shared().write(line); })),
      cancelApprovals_(options.cancelApprovals
                           ? std::move(options.cancelApprovals)
                           : CancelApprovals([&panel = ApprovalPanelController::shared()](
                                                 std::optional<std::string> agentId, ApprovalOutcome outcome) {
                                 panel.cancelAll(std::move(agentId), outcome);
                             })),
      notify_(options.notify ? std::move(options.notify)
                             : Notify([](const std::string& title, const std::string& body) {
                                   Notifier::post(title, body);
                               })),
      mainContext_(std::make_unique<QObject>()),
      thread_(std::make_unique<QThread>()),
      queueContext_(new QObject),
      mailbox_(std::make_shared<Mailbox>(queueContext_)),
      window_(std::make_shared<SendWindow>(options.sendWindowBytes)),
      lastInbound_(timers_->now()),
      floors_(std::make_unique<ReplayFloors>(
          options.replayFloors.empty() ? settings_.file().parent_path() / kReplayFloorsFile : options.replayFloors,
          ReplayFloors::Durability::writeAhead)) {
    if (!floors_->loadProblem().empty()) log_("relay: " + floors_->loadProblem() + "; every agent starts with no floor");
    thread_->setObjectName("relay");
    queueContext_->moveToThread(thread_.get());
    // The thread seals and opens frames and may speak TLS: it lets go of OpenSSL before it counts
    // as finished, since the process may exit as soon as the destructor's wait() returns.
    QObject::connect(thread_.get(), &QThread::finished, [] { ChaCha20Poly1305::releaseThreadState(); });
    thread_->start();
}

RelayClient::RelayClient(const Identity& identity, std::shared_ptr<Executor> executor, PolicyEngine& policy)
    : RelayClient(identity, std::move(executor), policy, Options{}) {}

RelayClient::~RelayClient() {
    mailbox_->close();
    window_->close();
    runAndWait([this] {
        wantsConnection_ = false;
        socket_.reset();
        watchdog_.reset();
        backoff_.reset();
        e2e_.clear();
        if (!floors_->close()) log_("relay: cannot write the agents' replay floors; the next start keeps the older ones");
    });
    queueContext_->deleteLater();  // deleted as the thread finishes, with whatever is still queued
    thread_->quit();
    thread_->wait();
}

void RelayClient::setOnStateChange(std::function<void(const State&)> callback) {
    onStateChange_ = std::move(callback);
}

void RelayClient::setOnAgentsChanged(std::function<void()> callback) { onAgentsChanged_ = std::move(callback); }

// ---- public operations --------------------------------------------------------------------

void RelayClient::start() {
    post([this] { startOnQueue(); });
}

void RelayClient::stop() {
    post([this] { stopOnQueue(); });
}

void RelayClient::reconnectNow() {
    post([this] { reconnectOnQueue(); });
}

std::string RelayClient::openPairing() {
    std::string token = Base64URL::encode(Identity::randomBytes(kTokenBytes));
    post([this, token] {
        pendingToken_ = token;
        pendingTokenExpiry_ = timers_->now() + kTokenLifetime;
        if (authed_) sendJSON(PairOpenMessage{token, kTokenLifetime.count()});
    });
    return token;
}

void RelayClient::revoke(const std::string& agentId) {
    post([this, agentId] {
        if (authed_) sendJSON(PairRevokeMessage{agentId});
        e2e_.erase(agentId);
        online_.erase(agentId);
    });
    policy_.revokeGrant(agentId);
    settings_.update([&agentId](Settings& settings) {
        std::erase_if(settings.agents, [&agentId](const AuthorizedAgent& agent) { return agent.id == agentId; });
    });
    cancelApprovals_(agentId, ApprovalOutcome::deny);
    toMain([this] {
        if (onAgentsChanged_) onAgentsChanged_();
    });
}

void RelayClient::send(const RPCOutbound& outbound, const std::string& agentId) { emitFor(agentId)(outbound); }

RelayClient::State RelayClient::currentState() const {
    State state;
    runAndWait([&] { state = state_; });
    return state;
}

std::set<std::string> RelayClient::onlineAgents() const {
    std::set<std::string> online;
    runAndWait([&] { online = online_; });
    return online;
}

std::optional<std::string> RelayClient::relayPublicKey() const {
    std::optional<std::string> key;
    runAndWait([&] { key = relayKey_; });
    return key;
}

// ---- threads --------------------------------------------------------------------------------

void RelayClient::post(std::function<void()> fn) const { mailbox_->post(std::move(fn)); }

void RelayClient::runAndWait(const std::function<void()>& fn) const {
    if (QThread::currentThread() == thread_.get()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(queueContext_, fn, Qt::BlockingQueuedConnection);
}

void RelayClient::toMain(std::function<void()> fn) const {
    QMetaObject::invokeMethod(mainContext_.get(), std::move(fn), Qt::QueuedConnection);
}

RelayTimers::Task RelayClient::onQueue(std::function<void()> fn) const {
    return [mailbox = std::weak_ptr<Mailbox>(mailbox_), fn = std::move(fn)] {
        if (const std::shared_ptr<Mailbox> alive = mailbox.lock()) alive->post(fn);
    };
}

// Encoding happens on the emitting thread; only sealing, with its counter, needs the relay's.
// A request's own thread waits here while the send window is full (see SendWindow).
Emit RelayClient::emitFor(const std::string& agentId) {
    // Nothing of the client itself is touched before the post: a request may end after the client.
    return [this, mailbox = std::weak_ptr<Mailbox>(mailbox_), window = window_, relayThread = thread_.get(),
            agentId](const RPCOutbound& outbound) {
        const std::shared_ptr<Mailbox> alive = mailbox.lock();
        if (!alive) return;
        // A written reply's text is shared with the message, not copied for the hop.
        std::shared_ptr<const std::string> encoded = outbound.sharedEncoded();
        const auto bytes = static_cast<std::int64_t>(encoded->size());
        if (mayWaitFor(relayThread)) {
            window->enter(bytes);
        } else {
            window->enterWithoutWaiting(bytes);
        }
        alive->post([this, agentId, requestId = outbound.id(), encoded = std::move(encoded), bytes] {
            sendEncoded(agentId, requestId, *encoded);
            noteUnsent();
            window_->leave(bytes);
        });
    };
}

void RelayClient::noteUnsent() { window_->setUnsent(socket_ ? socket_->unsentBytes() : 0); }

Settings RelayClient::settings() const { return settings_.current(); }

// ---- connection lifecycle -------------------------------------------------------------------

void RelayClient::startOnQueue() {
    wantsConnection_ = true;
    attempt_ = 0;
    connect();
    watchdog_ = timers_->schedule(kWatchdogInterval, kWatchdogInterval, onQueue([this] { watchdogTick(); }));
}

void RelayClient::stopOnQueue() {
    wantsConnection_ = false;
    tearDown();
    setState(Idle{});
}

void RelayClient::reconnectOnQueue() {
    attempt_ = 0;
    tearDown();
    if (wantsConnection_) connect();
}

void RelayClient::connect() {
    tearDown();
    const std::optional<QUrl> endpoint = settings().macEndpoint();
    if (!endpoint) {
        setState(Failed{Strings::shared().s("settings.badRelay")});
        return;
    }
    generation_ += 1;
    setState(Connecting{});
    authed_ = false;
    lastInbound_ = timers_->now();
    const std::uint64_t generation = generation_;
    socket_ = sockets_(RelaySocket::Handlers{
        [this, generation](std::string bytes, bool binary) { onMessage(generation, std::move(bytes), binary); },
        [this, generation](std::string reason) { onFailure(generation, reason); },
        [this, generation](std::int64_t unsent) {
            if (generation == generation_) window_->setUnsent(unsent);
        },
    });
    socket_->open(*endpoint);
    log_("relay: connecting to " + endpoint->toString().toStdString());
}

void RelayClient::tearDown() {
    socket_.reset();  // closes with "going away"
    window_->setUnsent(0);  // what the socket held is gone with it
    authed_ = false;
    online_.clear();
}

void RelayClient::setState(State state) {
    if (state == state_) return;
    state_ = state;
    toMain([this, state = std::move(state)] {
        if (onStateChange_) onStateChange_(state);
    });
}

void RelayClient::onMessage(std::uint64_t generation, std::string bytes, bool binary) {
    if (generation != generation_) return;
    lastInbound_ = timers_->now();
    if (binary && !Unicode::isValidUTF8(bytes)) return;
    handleText(bytes);
}

// Only the connection in use can be lost: a report from one already replaced changes nothing.
void RelayClient::onFailure(std::uint64_t generation, const std::string& reason) {
    if (generation != generation_ || !socket_) return;
    handleDisconnect(reason);
}

void RelayClient::handleText(std::string_view text) {
    const std::optional<RelayInbound> message = RelayCodec::decode(text);
    if (!message) {
        log_("relay: unparsable frame (" + std::to_string(Unicode::characterCount(text)) + " chars)");
        return;
    }
    std::visit(Overloaded{
                   [this](const HelloMessage& hello) { handleHello(hello); },
                   [this](const OkMessage&) { handleOk(); },
                   [this](const ErrMessage& err) { handleErr(err); },
                   [this](const PairRequestMessage& request) { handlePairRequest(request); },
                   [this](const RecvMessage& recv) { handleRecv(recv); },
                   [this](const PresenceMessage& presence) { handlePresence(presence); },
                   [this](const UnknownMessage& unknown) { log_("relay: ignoring " + unknown.type); },
                   [this](const PingMessage&) {
                       if (socket_) sendJSON(PongMessage{});
                   },
                   [](const PongMessage&) {},
               },
               *message);
}

void RelayClient::handleDisconnect(const std::string& reason) {
    if (!wantsConnection_) return;
    log_("relay: disconnected — " + reason);
    tearDown();
    cancelApprovals_(std::nullopt, ApprovalOutcome::deny);
    toMain([this] {
        if (onAgentsChanged_) onAgentsChanged_();
    });
    scheduleReconnect();
}

void RelayClient::scheduleReconnect() {
    attempt_ += 1;
    const double base = std::min(std::exp2(std::min(attempt_, kBackoffDoublings) - 1), kBackoffCapSeconds);
    const double delay = std::max(base * jitter_(), kBackoffFloorSeconds);
    setState(Retrying{attempt_, static_cast<int>(std::lround(delay))});
    backoff_ = timers_->schedule(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(delay)),
                                 {}, onQueue([this] {
                                     if (wantsConnection_ && !socket_) connect();
                                 }));
}

void RelayClient::watchdogTick() {
    if (wantsConnection_ && socket_ && timers_->now() - lastInbound_ > kSilenceLimit)
        handleDisconnect(std::string(kNoTraffic));
}

void RelayClient::sendJSON(const RelayOutbound& message) {
    if (!socket_) return;
    const std::optional<std::string> text = RelayCodec::encode(message);
    if (!text) return;
    socket_->sendText(*text);
}

// ---- authentication -------------------------------------------------------------------------

void RelayClient::giveUp(std::string_view reasonKey) {
    setState(Failed{Strings::shared().s(reasonKey)});
    wantsConnection_ = false;
    tearDown();
}

// The key is pinned only once the hello's signature verifies with it: a forged hello on first
// contact must not lock the user out of their real relay.
void RelayClient::handleHello(const HelloMessage& hello) {
    const std::optional<std::string> key = hello.relayKey();
    if (!key) {
        giveUp("fail.badSig");
        log_("relay: hello carried no relay key");
        return;
    }
    const std::string pinned = settings().pinnedRelayKey;
    if (!pinned.empty() && pinned != *key) {
        giveUp("fail.banned");
        log_("relay: key changed (pinned " + pinned + ", got " + *key + ") — refusing");
        return;
    }
    if (!hello.sig || !Identity::verify(RelayCodec::helloPayload(*key, hello.nonce, hello.ts), *hello.sig, *key)) {
        giveUp("fail.badSig");
        log_("relay: hello signature does not verify — refusing");
        return;
    }
    if (pinned.empty()) settings_.update([&key](Settings& settings) { settings.pinnedRelayKey = *key; });
    relayKey_ = key;
    sendAuth(hello);
}

void RelayClient::sendAuth(const HelloMessage& hello) {
    const std::int64_t ts = RelayCodec::nowMilliseconds(timers_->wallNow());
    const std::optional<std::string> signature =
        identity_.sign(RelayCodec::authPayload(identity_.macId(), hello.nonce, static_cast<double>(ts)));
    if (!signature) {
        setState(Failed{Strings::shared().s("fail.badSig")});
        return;
    }
    sendJSON(AuthMessage{identity_.macId(), identity_.edPublicKeyB64(), identity_.xPublicKeyB64(),
                         settings().macName, *signature, ts});
}

void RelayClient::handleOk() {
    authed_ = true;
    attempt_ = 0;
    setState(Online{});
    log_("relay: authenticated as " + identity_.macId());
    if (pendingToken_ && tokenIsLive()) sendJSON(PairOpenMessage{*pendingToken_, kTokenLifetime.count()});
}

void RelayClient::handleErr(const ErrMessage& err) {
    log_("relay: the relay answered err " + err.code + " " + err.msg.value_or(""));
    if (err.code == "BAD_SIG") {
        giveUp("fail.badSig");
    } else if (err.code == "BANNED") {
        giveUp("fail.banned");
    } else if (err.code == "BUSY") {
        attempt_ = kBusyAttempt;
    }
}

// ---- agent frames ---------------------------------------------------------------------------

E2ESession* RelayClient::sessionFor(const AuthorizedAgent& agent) {
    if (const auto found = e2e_.find(agent.id); found != e2e_.end()) return &found->second;
    const std::optional<Bytes> key = Base64URL::decode(agent.xPub);
    if (!key) return nullptr;
    E2EResult<E2ESession> session = E2ESession::forAgent(identity_, agent.id, *key);
    if (!session) return nullptr;
    session->refuseUpTo(floors_->floor(agent.id, agent.xPub));
    return &e2e_.emplace(agent.id, std::move(*session)).first->second;
}

void RelayClient::handleRecv(const RecvMessage& recv) {
    const Settings current = settings();
    const AuthorizedAgent* agent = findAgent(current, recv.from);
    if (agent == nullptr) {
        log_("relay: frame from an agent we do not know (" + recv.from + ")");
        return;
    }
    E2ESession* session = sessionFor(*agent);
    if (session == nullptr) {
        log_("relay: no session key for " + agent->id + " — bad xPub?");
        return;
    }
    E2EResult<Bytes> plaintext = session->open(std::string_view(recv.body));
    if (!plaintext) {
        log_("relay: cannot open a frame from " + agent->id + ": " + plaintext.error().text());
        return;
    }
    // On disk before the request runs: a recorded frame stays refused after a crash or restart.
    if (!floors_->admit(agent->id, agent->xPub, session->highestReceivedCounter())) {
        log_("relay: cannot record the counter of a frame from " + agent->id + " — frame dropped");
        return;
    }
    // Read in place: the opened frame has room for the reader's padding.
    const std::optional<RPCRequest> request = RPCRequest::decode(std::move(*plaintext));
    if (!request) {
        log_("relay: frame from " + agent->id + " is not an RPC request");
        return;
    }
    Executor::AgentContext context{
        agent->id,
        agent->name.empty() ? Unicode::characterPrefix(agent->id, kShortIdLength) : agent->name,
        agent->fromIP.empty() ? std::nullopt : std::optional<std::string>(agent->fromIP),
    };
    executor_->handle(*request, context, emitFor(agent->id));
}

void RelayClient::handlePresence(const PresenceMessage& presence) {
    if (presence.online) {
        online_.insert(presence.id);
    } else {
        online_.erase(presence.id);
        // Nobody is left to hear the answer: the agent's questions leave the panel and the queue.
        cancelApprovals_(presence.id, ApprovalOutcome::deny);
    }
    toMain([this] {
        if (onAgentsChanged_) onAgentsChanged_();
    });
}

void RelayClient::sendEncoded(const std::string& agentId, const std::string& requestId, const std::string& encoded) {
    const Settings current = settings();
    const AuthorizedAgent* agent = findAgent(current, agentId);
    if (agent == nullptr) return;
    E2ESession* session = sessionFor(*agent);
    if (session == nullptr) return;
    E2EResult<std::string> frame = session->seal(encoded);
    if (!frame) {
        log_("relay: cannot seal a reply for " + agentId + " — sending EIO instead");
        frame = session->seal(RPCOutbound::fail(requestId, RPCErrorCode::eio, std::string(kTooLargeMessage)).encoded());
        if (!frame) return;
    }
    sendSequence_ += 1;
    sendJSON(SendMessage{agentId, std::move(*frame), sendSequence_});
}

// ---- pairing --------------------------------------------------------------------------------

bool RelayClient::tokenIsLive() const { return pendingTokenExpiry_ && *pendingTokenExpiry_ > timers_->now(); }

// An agent already paired comes back without a token only with the keys it paired with;
// otherwise whoever runs the relay could swap in keys of their own and speak as that agent.
void RelayClient::handlePairRequest(const PairRequestMessage& request) {
    const Settings current = settings();
    const AuthorizedAgent* known = findAgent(current, request.agentId);
    const bool sameKeys =
        known != nullptr && known->edPub == request.agentEdPub && known->xPub == request.agentXPub;
    // A paired agent keeps its keys until the user revokes it: otherwise whoever answers while a
    // code is on offer (the relay itself) could take over its name, its grants and its place.
    const bool rekeys = known != nullptr && !sameKeys;
    const bool allow = sameKeys || (!rekeys && tokenIsLive());
    sendJSON(PairDecideMessage{request.agentId, allow});
    if (rekeys) {
        log_("relay: refused new keys for the paired agent " + request.agentId + " — revoke it first");
        toMain([this, name = known->name] {
            notify_(Strings::format(Strings::shared().s("notify.rekey.title"), {name}),
                    Strings::shared().s("notify.rekey.body"));
        });
        return;
    }
    if (!allow) {
        log_("relay: refused pairing from " + request.agentId + " — no live token");
        return;
    }
    pendingToken_.reset();
    pendingTokenExpiry_.reset();
    // Only new keys need a new session. Dropping the session of unchanged keys would forget
    // which frames were seen: the relay could replay an agent's old requests after such a
    // pair.request, and they would run again.
    if (!sameKeys) e2e_.erase(request.agentId);

    AuthorizedAgent agent;
    agent.id = request.agentId;
    agent.name = request.agentName.value_or(Unicode::characterPrefix(request.agentId, kShortIdLength));
    agent.edPub = request.agentEdPub;
    agent.xPub = request.agentXPub;
    agent.fromIP = request.from.value_or("");
    agent.pairedAt = secondsSince1970(timers_->wallNow());
    settings_.update([&agent](Settings& settings) {
        // Named within the update, so that two pairings never pick the same free name.
        agent.name = uniqueAgentName(settings.agents, agent.id, agent.name);
        std::erase_if(settings.agents, [&agent](const AuthorizedAgent& other) { return other.id == agent.id; });
        settings.agents.push_back(agent);
    });
    online_.insert(agent.id);
    log_("relay: paired with " + agent.id + " (" + agent.name + ")");
    toMain([this, name = agent.name] {
        if (onAgentsChanged_) onAgentsChanged_();
        notify_(Strings::format(Strings::shared().s("notify.paired.title"), {name}),
                Strings::shared().s("notify.paired.body"));
    });
}

}  // namespace quillory
