#include "app/relay/relay_client.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTcpServer>
#include <QTest>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/storage/settings_store.h"
#include "app/text/strings.h"
#include "core/audit_log.h"
#include "core/base64url.h"
#include "core/json_value.h"
#include "core/relay_messages.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/private_home.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_relay.h"
#include "tests/support/quiet_broker.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using testing::kRelayWaitMilliseconds;
using testing::TestAgent;
using testing::TestRelay;
using State = RelayClient::State;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("relay_client_test", [] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("DISPLAY");
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

std::string text(std::string_view key) { return Strings::shared().s(key); }


class RelayClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        settings_ = std::make_unique<SettingsStore>(root_.path() / "settings.json");
        settings_->update([this](Settings& settings) {
            settings.relayURL = relay_.url();
            settings.macName = "Desk";
        });
        audit_ = std::make_unique<AuditLog>(root_.path() / "audit.log");
        ApprovalPanelController::Options options = testing::quietBrokerOptions();
        broker_ = std::make_unique<ApprovalPanelController>(std::make_unique<HiddenApprovalView>(), std::move(options));
        executor_ = Executor::create(policy_, *audit_, broker_.get());
        makeClient();
    }
    void TearDown() override {
        client_.reset();
        relayThread_.reset();  // its thread has finished: nothing can be delivered to it any more
        executor_->waitUntilIdle();
    }

    void makeClient(std::int64_t sendWindowBytes = SendWindow::kDefaultLimit) {
        RelayClient::Options options;
        options.sendWindowBytes = sendWindowBytes;
        options.settings = settings_.get();
        options.timers = timers_;
        // The real sockets, with each one's handlers kept so that a test can deliver what an
        // earlier connection reports after it was replaced.
        options.sockets = [this, real = RelaySocket::webSocket()](RelaySocket::Handlers handlers) {
            std::lock_guard lock(mutex_);
            if (relayThread_ == nullptr) relayThread_ = std::make_shared<QObject>();  // made on the relay thread
            socketHandlers_.push_back(handlers);
            return real(std::move(handlers));
        };
        options.jitter = [this] { return jitter_.load(); };
        options.log = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            log_.emplace_back(line);
        };
        options.cancelApprovals = [this](std::optional<std::string> agentId, ApprovalOutcome outcome) {
            broker_->cancelAll(std::move(agentId), outcome);
        };
        options.notify = [this](const std::string& title, const std::string& body) {
            notifications_.push_back(title + " / " + body);
        };
        client_ = std::make_unique<RelayClient>(identity_, executor_, policy_, std::move(options));
        client_->setOnStateChange([this](const State& state) { states_.push_back(state); });
        client_->setOnAgentsChanged([this] { ++agentsChanged_; });
    }

    // Starts the client and lets the relay authenticate it.
    void goOnline() {
        client_->start();
        ASSERT_TRUE(relay_.authenticate());
        ASSERT_TRUE(waitForState(RelayClient::Online{}));
    }

    // Lets time pass on a live connection, the relay pinging as it should.
    void passWithPings(std::chrono::seconds duration) {
        for (std::chrono::seconds left = duration; left > 0s; left -= std::min(left, 30s)) {
            timers_->advance(std::min(left, 30s));
            relay_.send(PingMessage{});
            ASSERT_TRUE(relay_.next<PongMessage>());
        }
    }

    bool waitForState(const State& wanted) {
        return QTest::qWaitFor([&] { return client_->currentState() == wanted; }, kRelayWaitMilliseconds);
    }
    template <typename Case>
    std::optional<Case> waitForCase() {
        std::optional<Case> found;
        (void)QTest::qWaitFor(
            [&] {
                const State state = client_->currentState();
                if (const Case* value = std::get_if<Case>(&state)) found = *value;
                return found.has_value();
            },
            kRelayWaitMilliseconds);
        return found;
    }
    // Runs whatever the relay thread has queued, then the main thread's share of it.
    void settle() {
        client_->currentState();
        QCoreApplication::processEvents();
    }
    bool waitForLog(const std::string& line) {
        return QTest::qWaitFor([&] { return logged(line); }, kRelayWaitMilliseconds);
    }
    bool logged(const std::string& line) {
        std::lock_guard lock(mutex_);
        return std::find(log_.begin(), log_.end(), line) != log_.end();
    }
    std::size_t logLines() {
        std::lock_guard lock(mutex_);
        return log_.size();
    }

    void pair(const TestAgent& agent) {
        settings_->update([&agent](Settings& settings) { settings.agents.push_back(agent.authorized()); });
    }
    // The reply frames the relay carries for agent, opened by it.
    std::optional<JSONValue> nextReplyFor(TestAgent& agent, std::int64_t* n = nullptr) {
        const std::optional<SendMessage> send = relay_.next<SendMessage>();
        if (!send) return std::nullopt;
        EXPECT_EQ(send->to, agent.id());
        if (n != nullptr) *n = send->n;
        const std::optional<std::string> plain = agent.open(send->body);
        if (!plain) return std::nullopt;
        return JSONValue::parse(*plain);
    }

    // Requests audited so far (one line each).
    std::size_t auditedRequests() {
        executor_->waitUntilIdle();
        audit_->flush();
        const std::string audit = testing::fileText(root_.path() / "audit.log");
        return static_cast<std::size_t>(std::count(audit.begin(), audit.end(), '\n'));
    }
    // Waits for the one reply to a request that answers in one message (policy.get).
    void expectAnswered(TestAgent& agent, const std::string& id) {
        relay_.send(agent.frame(R"({"id":")" + id + R"(","m":"policy.get"})"));
        const std::optional<JSONValue> reply = nextReplyFor(agent);
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["id"]->stringValue(), id);
    }

    testing::PrivateHome home_;  // the commands it runs read no start-up files
    testing::TemporaryDirectory root_;
    TestRelay relay_;
    std::shared_ptr<testing::ManualRelayTimers> timers_ = std::make_shared<testing::ManualRelayTimers>();
    std::atomic<double> jitter_{1.0};
    Identity identity_{Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Desk"};
    PolicyEngine policy_{PolicyState{}};
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<AuditLog> audit_;
    std::unique_ptr<ApprovalPanelController> broker_;
    std::shared_ptr<Executor> executor_;
    std::unique_ptr<RelayClient> client_;

    std::mutex mutex_;
    std::vector<RelaySocket::Handlers> socketHandlers_;  // in the order the sockets were made
    std::shared_ptr<QObject> relayThread_;               // lives on the relay thread
    std::vector<std::string> log_;
    std::vector<State> states_;  // main thread
    int agentsChanged_ = 0;      // main thread
    std::vector<std::string> notifications_;
};

// ---- connection and authentication ------------------------------------------------------------

TEST_F(RelayClientTest, AuthenticatesWithSignedAuthAndPinsTheRelayKey) {
    timers_->setWallClock(std::chrono::system_clock::time_point(1'800'000'000'123'600us));
    client_->start();
    ASSERT_TRUE(relay_.waitForConnections(1));
    EXPECT_EQ(relay_.paths(), std::vector<std::string>{"/v1/mac"});
    EXPECT_TRUE(waitForLog("relay: connecting to " + relay_.url() + "/v1/mac"));

    relay_.send(relay_.hello("n-42"));
    const std::optional<AuthMessage> auth = relay_.next<AuthMessage>();
    ASSERT_TRUE(auth);
    EXPECT_EQ(auth->id, identity_.macId());
    EXPECT_EQ(auth->edPub, identity_.edPublicKeyB64());
    EXPECT_EQ(auth->xPub, identity_.xPublicKeyB64());
    EXPECT_EQ(auth->name, "Desk");
    EXPECT_EQ(auth->ts, 1'800'000'000'124);  // .6 ms rounds up
    EXPECT_TRUE(Identity::verify(RelayCodec::authPayload(auth->id, "n-42", 1'800'000'000'124.0), auth->sig,
                                 auth->edPub));
    EXPECT_EQ(settings_->current().pinnedRelayKey, relay_.publicKey());
    EXPECT_EQ(client_->relayPublicKey(), relay_.publicKey());
    EXPECT_EQ(client_->currentState(), State(RelayClient::Connecting{}));

    relay_.send(OkMessage{});
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    EXPECT_TRUE(logged("relay: authenticated as " + identity_.macId()));
    settle();
    EXPECT_EQ(states_, (std::vector<State>{RelayClient::Connecting{}, RelayClient::Online{}}));
}

// Every refusal of the relay's hello ends the connection for good and leaves a usable pin.
TEST_F(RelayClientTest, RefusesHellosThatDoNotProveThePinnedKey) {
    const Ed25519PrivateKey stranger = Ed25519PrivateKey::generate();
    const std::string strangerKey = Base64URL::encode(stranger.publicKey().data(), 32);
    struct Case {
        std::string name;
        std::string pinned;  // before the hello; "relay" stands for the relay's own key
        std::function<HelloMessage(const TestRelay&)> hello;
        std::string reasonKey;
        std::string logLine;
        std::string pinnedAfter;
    };
    const std::vector<Case> cases = {
        {"no key", "",
         [](const TestRelay& relay) {
             HelloMessage hello = relay.hello("n");
             hello.relayPub = "";
             hello.relayId = std::nullopt;
             return hello;
         },
         "fail.badSig", "relay: hello carried no relay key", ""},
        {"forged signature on first contact", "",
         [&stranger](const TestRelay& relay) { return relay.hello("n", &stranger); }, "fail.badSig",
         "relay: hello signature does not verify — refusing", ""},
        {"no signature", "relay",
         [](const TestRelay& relay) {
             HelloMessage hello = relay.hello("n");
             hello.sig = std::nullopt;
             return hello;
         },
         "fail.badSig", "relay: hello signature does not verify — refusing", "relay"},
        {"another key than the pinned one", strangerKey, [](const TestRelay& relay) { return relay.hello("n"); },
         "fail.banned", "relay: key changed (pinned " + strangerKey + ", got " + relay_.publicKey() + ") — refusing",
         strangerKey},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string pinned = c.pinned == "relay" ? relay_.publicKey() : c.pinned;
        settings_->update([&pinned](Settings& settings) { settings.pinnedRelayKey = pinned; });
        const std::size_t before = relay_.connections();
        client_->start();
        ASSERT_TRUE(relay_.waitForConnections(before + 1));
        relay_.send(c.hello(relay_));
        EXPECT_TRUE(waitForState(RelayClient::Failed{text(c.reasonKey)}));
        EXPECT_TRUE(waitForLog(c.logLine));
        EXPECT_TRUE(relay_.waitForDisconnect());
        const std::string pinnedAfter = c.pinnedAfter == "relay" ? relay_.publicKey() : c.pinnedAfter;
        EXPECT_EQ(settings_->current().pinnedRelayKey, pinnedAfter);
        // Final: no back-off follows.
        timers_->advance(60s);
        EXPECT_EQ(client_->currentState(), State(RelayClient::Failed{text(c.reasonKey)}));
        EXPECT_EQ(relay_.connections(), before + 1);
    }
}

TEST_F(RelayClientTest, ErrFromTheRelay) {
    // BAD_SIG and BANNED end the connection for good; anything else only logs.
    for (const auto& [code, reasonKey] : std::vector<std::pair<std::string, std::string>>{
             {"BAD_SIG", "fail.badSig"}, {"BANNED", "fail.banned"}}) {
        SCOPED_TRACE(code);
        goOnline();
        relay_.send(ErrMessage{code, std::string("go away"), std::nullopt});
        EXPECT_TRUE(waitForState(RelayClient::Failed{text(reasonKey)}));
        EXPECT_TRUE(waitForLog("relay: the relay answered err " + code + " go away"));
        EXPECT_TRUE(relay_.waitForDisconnect());
    }
    goOnline();
    relay_.send(ErrMessage{"NO_SUCH_AGENT", std::nullopt, std::string("a1")});
    EXPECT_TRUE(waitForLog("relay: the relay answered err NO_SUCH_AGENT "));
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));

    // BUSY makes the wait after the next loss the longest one.
    jitter_ = 0.8;
    relay_.send(ErrMessage{"BUSY", std::nullopt, std::nullopt});
    EXPECT_TRUE(waitForLog("relay: the relay answered err BUSY "));
    relay_.drop();
    EXPECT_EQ(waitForCase<RelayClient::Retrying>(), (RelayClient::Retrying{7, 24}));
}

TEST_F(RelayClientTest, BacksOffOnTheScheduleAndStartsAgainAfterOk) {
    relay_.refuseConnections(true);
    struct Step {
        double jitter;
        RelayClient::Retrying expected;
        double delaySeconds;
    };
    // attempt 1 has a floor of one second; from attempt 6 on the base stays at 30 s.
    const std::vector<Step> steps = {
        {0.8, {1, 1}, 1.0},   {1.2, {2, 2}, 2.4},   {1.2, {3, 5}, 4.8},    {0.8, {4, 6}, 6.4},
        {1.0, {5, 16}, 16.0}, {0.8, {6, 24}, 24.0}, {1.2, {7, 36}, 36.0}, {1.2, {8, 36}, 36.0},
    };
    // The jitter of each step is in place before the connection that fails with it goes out.
    jitter_ = steps[0].jitter;
    client_->start();
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(waitForCase<RelayClient::Retrying>(), steps[i].expected);
        // Just before the exact delay nothing happens; at it, the next connection goes out.
        timers_->advance(std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::duration<double>(steps[i].delaySeconds)) -
                         1ms);
        settle();
        EXPECT_EQ(relay_.connections(), i + 1);
        jitter_ = i + 1 < steps.size() ? steps[i + 1].jitter : 1.2;
        timers_->advance(1ms);
        ASSERT_TRUE(relay_.waitForConnections(i + 2));
    }
    EXPECT_TRUE(logged("relay: disconnected — " + text("fail.network")));

    relay_.refuseConnections(false);
    ASSERT_EQ(waitForCase<RelayClient::Retrying>(), (RelayClient::Retrying{9, 36}));
    timers_->advance(40s);
    ASSERT_TRUE(relay_.authenticate());
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    jitter_ = 1.0;
    relay_.drop();
    EXPECT_EQ(waitForCase<RelayClient::Retrying>(), (RelayClient::Retrying{1, 1}));
}

TEST_F(RelayClientTest, WatchdogDropsASilentConnectionButPingsKeepItUp) {
    goOnline();
    // Pings every 30 s: the machine only answers, and stays online for many silent minutes.
    for (int i = 0; i < 6; ++i) {
        timers_->advance(30s);
        relay_.send(PingMessage{});
        ASSERT_TRUE(relay_.next<PongMessage>());
    }
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));

    // Silence: ticks at 30, 60 and 90 s see at most 90 s; the one at 120 s ends it.
    timers_->advance(90s);
    settle();
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));
    timers_->advance(30s);
    EXPECT_TRUE(waitForCase<RelayClient::Retrying>());
    EXPECT_TRUE(logged("relay: disconnected — no traffic for 90s"));
    EXPECT_TRUE(relay_.waitForDisconnect());
}

TEST_F(RelayClientTest, ReconnectNowReplacesTheConnectionAndIgnoresTheOldOne) {
    goOnline();
    client_->reconnectNow();
    ASSERT_TRUE(relay_.waitForConnections(2));
    ASSERT_TRUE(relay_.authenticate("nonce-2"));
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    // The first connection's end, seen by the machine after the second is up, changes nothing.
    settle();
    QTest::qWait(100);
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));
    EXPECT_FALSE(logged("relay: disconnected — " + text("fail.network")));

    // Nor does a failure the first connection reports late, after it was replaced.
    RelaySocket::Handlers first;
    {
        std::lock_guard lock(mutex_);
        ASSERT_EQ(socketHandlers_.size(), 2u);
        first = socketHandlers_.front();
    }
    QMetaObject::invokeMethod(relayThread_.get(), [first] { first.onFailure("late failure"); },
                              Qt::BlockingQueuedConnection);
    settle();
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));
    EXPECT_FALSE(logged("relay: disconnected — late failure"));
    EXPECT_EQ(relay_.connections(), 2u);
    ASSERT_TRUE(relay_.current());
    EXPECT_EQ(relay_.current()->state(), QAbstractSocket::ConnectedState);
}

TEST_F(RelayClientTest, StopIsIdleAndTheBackoffThatWasDueConnectsNothing) {
    goOnline();
    relay_.drop();
    ASSERT_TRUE(waitForCase<RelayClient::Retrying>());
    client_->stop();
    ASSERT_TRUE(waitForState(RelayClient::Idle{}));
    timers_->advance(60s);
    settle();
    EXPECT_EQ(relay_.connections(), 1u);
    EXPECT_EQ(client_->currentState(), State(RelayClient::Idle{}));
}

TEST_F(RelayClientTest, ABadRelayAddressFailsWithoutConnectingUntilCorrected) {
    settings_->update([](Settings& settings) { settings.relayURL = "http://127.0.0.1:1"; });
    const std::size_t linesBefore = logLines();
    client_->start();
    ASSERT_TRUE(waitForState(RelayClient::Failed{text("settings.badRelay")}));
    timers_->advance(60s);
    settle();
    EXPECT_EQ(relay_.connections(), 0u);
    EXPECT_EQ(logLines(), linesBefore);

    settings_->update([this](Settings& settings) { settings.relayURL = relay_.url() + "///"; });
    client_->reconnectNow();
    ASSERT_TRUE(relay_.authenticate());
    EXPECT_TRUE(waitForState(RelayClient::Online{}));
    EXPECT_EQ(relay_.paths(), std::vector<std::string>{"/v1/mac"});
}

TEST_F(RelayClientTest, SocketErrorsReadAsTheUserUnderstandsThem) {
    const std::vector<std::pair<QAbstractSocket::SocketError, std::string>> cases = {
        {QAbstractSocket::HostNotFoundError, text("fail.dns")},
        {QAbstractSocket::ConnectionRefusedError, text("fail.refused")},
        {QAbstractSocket::SocketTimeoutError, text("fail.refused")},
        {QAbstractSocket::NetworkError, text("fail.network")},
        {QAbstractSocket::RemoteHostClosedError, text("fail.network")},
        {QAbstractSocket::SslHandshakeFailedError, "handshake failed"},
    };
    for (const auto& [error, reason] : cases) EXPECT_EQ(friendlyReason(error, "handshake failed"), reason) << error;

    // A port nobody listens on: refused, then the back-off.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    const quint16 port = closed.serverPort();
    closed.close();
    settings_->update([port](Settings& settings) { settings.relayURL = "ws://127.0.0.1:" + std::to_string(port); });
    client_->start();
    EXPECT_EQ(waitForCase<RelayClient::Retrying>(), (RelayClient::Retrying{1, 1}));
    EXPECT_TRUE(waitForLog("relay: disconnected — " + text("fail.refused")));
}

// Bad input from the relay is logged or skipped, never fatal; only an oversized message ends
// the connection (the WebSocket layer closes it with 1009).
TEST_F(RelayClientTest, BadInputFromTheRelay) {
    goOnline();
    relay_.sendText("not json!!");
    EXPECT_TRUE(waitForLog("relay: unparsable frame (10 chars)"));
    relay_.sendText(R"({"t":"recv","from":7,"body":"x"})");
    EXPECT_TRUE(waitForLog("relay: unparsable frame (32 chars)"));
    relay_.sendText(R"({"t":"weather","sunny":true})");
    EXPECT_TRUE(waitForLog("relay: ignoring weather"));
    relay_.sendBinary(QByteArray("\xff\xfe{\"t\":\"ping\"}", 14));  // not UTF-8: skipped silently
    relay_.sendBinary(QByteArray(R"({"t":"ping"})"));               // UTF-8: read as text
    EXPECT_TRUE(relay_.next<PongMessage>());
    EXPECT_FALSE(relay_.hasUnread());
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));

    relay_.sendText(std::string(RelaySocket::kMaxInboundBytes + 1, ' '));
    EXPECT_TRUE(waitForCase<RelayClient::Retrying>());
}

// ---- agent frames -----------------------------------------------------------------------------

TEST_F(RelayClientTest, RequestsRunAndRepliesComeBackSealedInOneRisingSequence) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1", "Alice");
    TestAgent bob("bob-agent-22", "");
    pair(alice);
    pair(bob);
    alice.meet(identity_);
    bob.meet(identity_);
    goOnline();

    std::int64_t n = 0;
    relay_.send(alice.frame(R"({"id":"a1","m":"run","p":{"cmd":"printf one"}})"));
    std::vector<std::string> kinds;
    while (true) {
        std::int64_t sequence = 0;
        const std::optional<JSONValue> reply = nextReplyFor(alice, &sequence);
        ASSERT_TRUE(reply);
        EXPECT_EQ(sequence, ++n);
        EXPECT_EQ((*reply)["id"]->stringValue(), "a1");
        if ((*reply)["s"] != nullptr) {
            kinds.push_back("s");
            continue;
        }
        ASSERT_NE((*reply)["r"], nullptr) << CanonicalJSON::string(*reply);
        break;
    }
    EXPECT_FALSE(kinds.empty());

    relay_.send(bob.frame(R"({"id":"b1","m":"policy.get"})"));
    std::int64_t sequence = 0;
    std::optional<JSONValue> reply = nextReplyFor(bob, &sequence);
    ASSERT_TRUE(reply);
    EXPECT_EQ(sequence, ++n);
    EXPECT_EQ((*(*reply)["r"])["mode"]->stringValue(), "auto");

    // Across a reconnect the sessions (and their counters) and the sequence carry on.
    relay_.drop();
    ASSERT_TRUE(waitForCase<RelayClient::Retrying>());
    timers_->advance(2s);
    ASSERT_TRUE(relay_.authenticate("nonce-2"));
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    relay_.send(alice.frame(R"({"id":"a2","m":"policy.get"})"));
    reply = nextReplyFor(alice, &sequence);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"]->stringValue(), "a2");
    EXPECT_EQ(sequence, ++n);

    // The executor saw bob under the first 8 characters of his id.
    audit_->flush();
    const std::string audit = testing::fileText(root_.path() / "audit.log");
    EXPECT_NE(audit.find(R"("agentName":"bob-agen")"), std::string::npos) << audit;
}

TEST_F(RelayClientTest, FramesThatCannotBeReadAreDroppedWithoutAReply) {
    TestAgent alice("alice-agent-1");
    TestAgent stranger("stranger-1");
    TestAgent badKey("bad-key-1");
    pair(alice);
    settings_->update([&badKey](Settings& settings) {
        AuthorizedAgent agent = badKey.authorized();
        agent.xPub = "***";
        settings.agents.push_back(agent);
    });
    alice.meet(identity_);
    stranger.meet(identity_);
    badKey.meet(identity_);
    goOnline();

    const RecvMessage replayed = alice.frame(R"({"id":"x","m":"policy.get"})");
    relay_.send(replayed);
    ASSERT_TRUE(relay_.next<SendMessage>());
    struct Case {
        RecvMessage recv;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {stranger.frame(R"({"id":"1","m":"policy.get"})"), "relay: frame from an agent we do not know (stranger-1)"},
        {badKey.frame(R"({"id":"2","m":"policy.get"})"), "relay: no session key for bad-key-1 — bad xPub?"},
        {RecvMessage{alice.id(), "!!!", std::nullopt},
         "relay: cannot open a frame from alice-agent-1: " + E2EError::badBase64().text()},
        {RecvMessage{alice.id(), "AAAA", std::nullopt},
         "relay: cannot open a frame from alice-agent-1: " + E2EError::shortFrame().text()},
        {replayed, "relay: cannot open a frame from alice-agent-1: " +
                       E2EError::replay(*E2ECrypto::frameCounter(*Base64URL::decode(replayed.body), "a2m")).text()},
        {alice.frame(R"({"m":"policy.get"})"), "relay: frame from alice-agent-1 is not an RPC request"},
    };
    for (const Case& c : cases) {
        relay_.send(c.recv);
        EXPECT_TRUE(waitForLog(c.logLine)) << c.logLine;
    }
    EXPECT_FALSE(relay_.hasUnread());
}

TEST_F(RelayClientTest, AReplyTooLargeToSealBecomesAnEIOFailure) {
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();
    client_->send(RPCOutbound::response("big-1", JSONValue(std::string(E2ESession::maxPlaintext, 'x'))), alice.id());
    const std::optional<JSONValue> reply = nextReplyFor(alice);
    ASSERT_TRUE(reply);
    EXPECT_EQ(CanonicalJSON::string(*reply), R"({"e":{"code":"EIO","msg":"reply too large for one frame"},"id":"big-1"})");
    EXPECT_TRUE(logged("relay: cannot seal a reply for alice-agent-1 — sending EIO instead"));
}

// Replies made faster than the relay takes them wait on their own threads instead of piling up
// in memory, and none is lost or reordered by the wait.
TEST_F(RelayClientTest, RepliesWaitForTheRelayToTakeThemInsteadOfPilingUp) {
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    client_.reset();
    makeClient(SendWindow::kDefaultLimit / 4);
    goOnline();

    // Far more than the window and both ends' socket buffers on loopback hold.
    constexpr int kReplies = 320;
    const std::string piece(96 * 1024, 'o');
    std::atomic<int> handedOver{0};
    std::future<void> maker = std::async(std::launch::async, [&] {
        for (int i = 0; i < kReplies; ++i) {
            client_->send(RPCOutbound::response("piece-" + std::to_string(i), JSONValue(piece)), alice.id());
            handedOver += 1;
        }
    });
    // The relay (this thread) reads nothing meanwhile.
    EXPECT_EQ(maker.wait_for(1s), std::future_status::timeout) << "all " << kReplies << " replies were taken at once";
    EXPECT_LT(handedOver.load(), kReplies);

    for (int i = 0; i < kReplies; ++i) {
        const std::optional<JSONValue> reply = nextReplyFor(alice);
        ASSERT_TRUE(reply) << i;
        ASSERT_EQ((*reply)["id"]->stringValue(), "piece-" + std::to_string(i));
    }
    maker.get();
}

TEST_F(RelayClientTest, PresenceKeepsTheOnlineSet) {
    goOnline();
    relay_.send(PresenceMessage{"never-paired", true});
    relay_.send(PresenceMessage{"other", true});
    relay_.send(PresenceMessage{"other", false});
    relay_.send(PresenceMessage{"absent", false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return client_->onlineAgents() == std::set<std::string>{"never-paired"}; },
                                kRelayWaitMilliseconds));
    EXPECT_TRUE(QTest::qWaitFor([&] { return agentsChanged_ == 4; }, kRelayWaitMilliseconds));
    relay_.drop();
    ASSERT_TRUE(waitForCase<RelayClient::Retrying>());
    EXPECT_TRUE(client_->onlineAgents().empty());
}

// ---- pairing ----------------------------------------------------------------------------------

TEST_F(RelayClientTest, PairingAcceptsOneAgentPerLiveToken) {
    goOnline();
    const std::string first = client_->openPairing();
    EXPECT_EQ(first.size(), 22u);
    EXPECT_EQ(relay_.next<PairOpenMessage>(), (PairOpenMessage{first, 600}));
    const std::string token = client_->openPairing();
    EXPECT_NE(token, first);
    EXPECT_EQ(relay_.next<PairOpenMessage>(), (PairOpenMessage{token, 600}));

    TestAgent alice("alice-agent-1", "Alice");
    relay_.send(alice.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), true}));
    EXPECT_TRUE(waitForLog("relay: paired with alice-agent-1 (Alice)"));
    AuthorizedAgent stored = settings_->current().agents.at(0);
    EXPECT_EQ(stored.name, "Alice");
    EXPECT_EQ(stored.edPub, alice.authorized().edPub);
    EXPECT_EQ(stored.fromIP, "10.1.2.3");
    EXPECT_EQ(client_->onlineAgents(), std::set<std::string>{alice.id()});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !notifications_.empty(); }, kRelayWaitMilliseconds));
    EXPECT_EQ(notifications_[0], Strings::format(text("notify.paired.title"), {"Alice"}) + " / " +
                                     text("notify.paired.body"));

    // The token is spent: the next new agent is refused.
    TestAgent bob("bob-agent-22");
    relay_.send(bob.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{bob.id(), false}));
    EXPECT_TRUE(waitForLog("relay: refused pairing from bob-agent-22 — no live token"));

    // An expired token admits nobody new.
    client_->openPairing();
    ASSERT_TRUE(relay_.next<PairOpenMessage>());
    passWithPings(601s);
    relay_.send(bob.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{bob.id(), false}));

    // A paired agent comes back without a token only with the keys it paired with.
    relay_.send(alice.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), true}));
    TestAgent impostor("alice-agent-1", "Alice");
    relay_.send(impostor.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), false}));
    EXPECT_EQ(settings_->current().agents.at(0).xPub, alice.authorized().xPub);
    // Once revoked, the id pairs afresh with a live token; no agentName stores the short id.
    client_->revoke(alice.id());
    EXPECT_EQ(relay_.next<PairRevokeMessage>(), (PairRevokeMessage{alice.id()}));
    client_->openPairing();
    ASSERT_TRUE(relay_.next<PairOpenMessage>());
    PairRequestMessage request = impostor.pairRequest();
    request.agentName = std::nullopt;
    request.from = std::nullopt;
    relay_.send(request);
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), true}));
    ASSERT_TRUE(waitForLog("relay: paired with alice-agent-1 (alice-ag)"));
    stored = settings_->current().agents.at(0);
    EXPECT_EQ(stored.xPub, impostor.authorized().xPub);
    EXPECT_EQ(stored.name, "alice-ag");
    EXPECT_EQ(stored.fromIP, "");
}

TEST_F(RelayClientTest, ATokenOpenedOfflineIsOfferedAtTheNextOkWhileLive) {
    const std::string token = client_->openPairing();
    settle();  // its lifetime counts from here
    timers_->advance(300s);
    goOnline();
    EXPECT_EQ(relay_.next<PairOpenMessage>(), (PairOpenMessage{token, 600}));

    passWithPings(360s);  // 11 minutes after it was made
    client_->reconnectNow();
    ASSERT_TRUE(relay_.waitForConnections(2));
    ASSERT_TRUE(relay_.authenticate("nonce-2"));
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    EXPECT_FALSE(relay_.hasUnread());
}

TEST_F(RelayClientTest, RevokeEndsWaitingApprovalsAndLaterFrames) {
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();
    relay_.send(alice.frame(R"({"id":"1","m":"run","p":{"cmd":"echo one"}})"));
    relay_.send(alice.frame(R"({"id":"2","m":"run","p":{"cmd":"echo two"}})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return broker_->showing() && broker_->waiting() == 1; }, kRelayWaitMilliseconds));

    client_->revoke(alice.id());
    EXPECT_EQ(relay_.next<PairRevokeMessage>(), (PairRevokeMessage{alice.id()}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !broker_->showing() && broker_->waiting() == 0; }, kRelayWaitMilliseconds));
    EXPECT_TRUE(settings_->current().agents.empty());
    executor_->waitUntilIdle();
    audit_->flush();
    const std::string audit = testing::fileText(root_.path() / "audit.log");
    EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), 2) << audit;
    EXPECT_EQ(audit.find(R"("decision":"deny")") != std::string::npos, true) << audit;

    relay_.send(alice.frame(R"({"id":"3","m":"policy.get"})"));
    EXPECT_TRUE(waitForLog("relay: frame from an agent we do not know (alice-agent-1)"));
    EXPECT_FALSE(relay_.hasUnread());
}

TEST_F(RelayClientTest, AnAgentGoingAwayWithdrawsOnlyItsOwnWaitingApprovals) {
    TestAgent alice("alice-agent-1");
    TestAgent bob("bob-agent-2");
    pair(alice);
    pair(bob);
    alice.meet(identity_);
    bob.meet(identity_);
    goOnline();
    relay_.send(alice.frame(R"({"id":"1","m":"run","p":{"cmd":"echo one"}})"));
    relay_.send(bob.frame(R"({"id":"1","m":"run","p":{"cmd":"echo two"}})"));
    relay_.send(alice.frame(R"({"id":"2","m":"run","p":{"cmd":"echo three"}})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return broker_->showing() && broker_->waiting() == 2; }, kRelayWaitMilliseconds));

    relay_.send(PresenceMessage{alice.id(), false});
    ASSERT_TRUE(QTest::qWaitFor([&] { return broker_->showing() && broker_->waiting() == 0; }, kRelayWaitMilliseconds));
    EXPECT_EQ(broker_->showing()->agentId, bob.id());
    EXPECT_EQ(settings_->current().agents.size(), 2u) << "going away is not a revocation";
    broker_->cancelAll(std::nullopt, ApprovalOutcome::deny);
}

TEST_F(RelayClientTest, GoingAwayDuringARunningRequestLeavesNothingBehind) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();
    std::atomic<bool> started{false};
    executor_->setOnActivity([&started](const std::string&, const std::string&) { started = true; });
    relay_.send(alice.frame(R"({"id":"1","m":"run","p":{"cmd":"sleep 0.3; echo late"}})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return started.load(); }, kRelayWaitMilliseconds));
    client_.reset();  // the reply, when it comes, has nowhere to go
    executor_->waitUntilIdle();
    EXPECT_TRUE(relay_.waitForDisconnect());
}

// ---- a hostile relay ----------------------------------------------------------------------------
// Whoever runs the relay sees every frame and may send anything. Nothing it does may run a request
// twice, run one the agent never sealed for this machine, or change an agent's keys.

TEST_F(RelayClientTest, AHostileRelayCannotReplayTamperWithOrMisdirectFrames) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();

    const RecvMessage first = alice.frame(R"({"id":"1","m":"policy.get"})");
    const RecvMessage second = alice.frame(R"({"id":"2","m":"policy.get"})");
    // Reordered within the window: each runs once.
    relay_.send(second);
    relay_.send(first);
    std::set<std::string> answered;
    for (int i = 0; i < 2; ++i) {
        const std::optional<JSONValue> reply = nextReplyFor(alice);
        ASSERT_TRUE(reply);
        answered.insert(*(*reply)["id"]->stringValue());
    }
    EXPECT_EQ(answered, (std::set<std::string>{"1", "2"}));

    Bytes tamperedBytes = *Base64URL::decode(alice.frame(R"({"id":"3","m":"policy.get"})").body);
    tamperedBytes[20] ^= 0x01;
    const Identity otherMac{Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Other"};
    TestAgent aliceElsewhere("alice-agent-1");  // the same id, sealing for another machine
    aliceElsewhere.meet(otherMac);

    struct Case {
        std::string name;
        RecvMessage recv;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"replayed", first, "relay: cannot open a frame from alice-agent-1: " +
                                E2EError::replay(*E2ECrypto::frameCounter(*Base64URL::decode(first.body), "a2m")).text()},
        {"tampered", RecvMessage{alice.id(), Base64URL::encode(tamperedBytes.data(), tamperedBytes.size()), std::nullopt},
         "relay: cannot open a frame from alice-agent-1: " + E2EError::decryptFailed().text()},
        {"sealed for another machine", aliceElsewhere.frame(R"({"id":"4","m":"policy.get"})"),
         "relay: cannot open a frame from alice-agent-1: " + E2EError::decryptFailed().text()},
    };
    const auto sendAll = [&] {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            {
                std::lock_guard lock(mutex_);
                log_.clear();
            }
            relay_.send(c.recv);
            EXPECT_TRUE(waitForLog(c.logLine));
        }
    };
    sendAll();
    // Nor after a reconnect, nor after a pair.request that repeats the agent's own keys: the
    // session and what it has seen survive both.
    relay_.drop();
    ASSERT_TRUE(waitForCase<RelayClient::Retrying>());
    timers_->advance(2s);
    ASSERT_TRUE(relay_.authenticate("nonce-2"));
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    relay_.send(alice.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), true}));
    sendAll();

    EXPECT_FALSE(relay_.hasUnread());
    EXPECT_EQ(auditedRequests(), 2u);
    expectAnswered(alice, "5");  // and the agent's own new frames still run
}

TEST_F(RelayClientTest, APairRequestCannotSwapAPairedAgentsKeys) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1", "Alice");
    pair(alice);
    alice.meet(identity_);
    goOnline();
    expectAnswered(alice, "before");

    TestAgent impostor("alice-agent-1", "Alice");
    impostor.meet(identity_);
    relay_.send(impostor.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), false}));
    // Not even while the user offers a code to pair something else: only revoking frees the id.
    client_->openPairing();
    ASSERT_TRUE(relay_.next<PairOpenMessage>());
    relay_.send(impostor.pairRequest());
    EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), false}));
    EXPECT_TRUE(waitForLog("relay: refused new keys for the paired agent alice-agent-1 — revoke it first"));
    // Either key alone is a new key too.
    PairRequestMessage newSigningKey = alice.pairRequest();
    newSigningKey.agentEdPub = impostor.pairRequest().agentEdPub;
    PairRequestMessage newAgreementKey = alice.pairRequest();
    newAgreementKey.agentXPub = impostor.pairRequest().agentXPub;
    for (const PairRequestMessage& request : {newSigningKey, newAgreementKey}) {
        relay_.send(request);
        EXPECT_EQ(relay_.next<PairDecideMessage>(), (PairDecideMessage{alice.id(), false})) << request.agentEdPub;
    }
    relay_.send(impostor.frame(R"({"id":"swapped","m":"run","p":{"cmd":"touch pwned"}})"));
    EXPECT_TRUE(waitForLog("relay: cannot open a frame from alice-agent-1: " + E2EError::decryptFailed().text()));
    EXPECT_EQ(settings_->current().agents, std::vector<AuthorizedAgent>{alice.authorized()});
    EXPECT_EQ(auditedRequests(), 1u);
    expectAnswered(alice, "after");
}

// What a relay recorded before the machine restarted stays a replay after it: each agent's
// highest counter is on disk before its request runs.
TEST_F(RelayClientTest, FramesRecordedBeforeARestartAreRefusedAfterIt) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();
    const RecvMessage first = alice.frame(R"({"id":"1","m":"policy.get"})");
    const RecvMessage second = alice.frame(R"({"id":"2","m":"policy.get"})");
    relay_.send(first);
    ASSERT_TRUE(nextReplyFor(alice));
    relay_.send(second);
    ASSERT_TRUE(nextReplyFor(alice));

    client_.reset();
    makeClient();
    client_->start();
    ASSERT_TRUE(relay_.waitForConnections(2));
    ASSERT_TRUE(relay_.authenticate("nonce-2"));
    ASSERT_TRUE(waitForState(RelayClient::Online{}));
    for (const RecvMessage& recorded : {first, second}) {
        relay_.send(recorded);
        const std::uint64_t counter = *E2ECrypto::frameCounter(*Base64URL::decode(recorded.body), "a2m");
        EXPECT_TRUE(waitForLog("relay: cannot open a frame from alice-agent-1: " + E2EError::replay(counter).text()));
    }
    EXPECT_FALSE(relay_.hasUnread());
    EXPECT_EQ(auditedRequests(), 2u);
    expectAnswered(alice, "3");  // the agent's own next frame runs
}

// Floods of presence notices and of the largest messages the socket takes, every millisecond:
// nothing runs, and the paired agent is still answered at the end.
TEST_F(RelayClientTest, FloodsFromTheRelayLeaveTheMachineUsable) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();

    constexpr int kPresence = 10000;
    for (int i = 0; i < kPresence; ++i) relay_.send(PresenceMessage{"ghost-" + std::to_string(i % 100), i % 3 != 0});
    constexpr int kLargeMessages = 8;
    // Just under the socket's limit (4 MiB): what a relay may send without being dropped.
    const std::string garbage(RelaySocket::kMaxInboundBytes - 16, 'x');
    const std::string unknownSender = *RelayCodec::encode(
        RelayInbound(RecvMessage{"ghost-1", std::string(RelaySocket::kMaxInboundBytes - 64, 'A'), std::nullopt}));
    for (int i = 0; i < kLargeMessages; ++i) {
        relay_.sendText(i % 2 == 0 ? garbage : unknownSender);
        QTest::qWait(1);
    }
    EXPECT_TRUE(waitForLog("relay: unparsable frame (" + std::to_string(garbage.size()) + " chars)"));
    EXPECT_TRUE(waitForLog("relay: frame from an agent we do not know (ghost-1)"));
    EXPECT_EQ(client_->currentState(), State(RelayClient::Online{}));
    expectAnswered(alice, "after-the-flood");
    EXPECT_EQ(auditedRequests(), 1u);
    EXPECT_LE(client_->onlineAgents().size(), 100u);
}

// A relay that takes the machine's auth and never answers it is left by the watchdog, and the
// machine goes on with its back-off as after any loss.
TEST_F(RelayClientTest, ARelayThatNeverAnswersAuthIsLeftByTheWatchdog) {
    client_->start();
    ASSERT_TRUE(relay_.waitForConnections(1));
    relay_.send(relay_.hello("n-1"));
    ASSERT_TRUE(relay_.next<AuthMessage>());
    timers_->advance(120s);
    EXPECT_TRUE(waitForLog("relay: disconnected — no traffic for 90s"));
    EXPECT_EQ(waitForCase<RelayClient::Retrying>(), (RelayClient::Retrying{1, 1}));
    EXPECT_TRUE(relay_.waitForDisconnect());
    timers_->advance(1s);
    ASSERT_TRUE(relay_.waitForConnections(2));
    ASSERT_TRUE(relay_.authenticate("n-2"));
    EXPECT_TRUE(waitForState(RelayClient::Online{}));
}

// ---- a hostile agent --------------------------------------------------------------------------

// JSON nested beyond the reader's depth is not a request; deep but readable parameters and the
// largest frame are handled like any other. Nothing crashes and nothing hangs.
TEST_F(RelayClientTest, HugeAndDeeplyNestedRequestsAreReadOrDroppedSafely) {
    policy_.setMode(ApprovalMode::Auto);
    TestAgent alice("alice-agent-1");
    pair(alice);
    alice.meet(identity_);
    goOnline();

    const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    relay_.send(alice.frame(R"({"id":"deep","m":"policy.get","p":{"x":)" + nested(300000) + "}}"));
    EXPECT_TRUE(waitForLog("relay: frame from alice-agent-1 is not an RPC request"));
    relay_.send(alice.frame(R"({"id":"readable","m":"policy.get","p":{"x":)" + nested(1000) + "}}"));
    std::optional<JSONValue> reply = nextReplyFor(alice);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"]->stringValue(), "readable");
    const std::string padding(E2ESession::maxPlaintext - 64, 'y');
    relay_.send(alice.frame(R"({"id":"huge","m":"nothing","p":{"x":")" + padding + R"("}})"));
    reply = nextReplyFor(alice);
    ASSERT_TRUE(reply);
    EXPECT_EQ(CanonicalJSON::string(*reply), R"({"e":{"code":"BAD_PARAMS","msg":"unknown method nothing"},"id":"huge"})");
}

// One agent sends ten thousand requests at once. Waiting for the user counts as in flight: the
// first cap's worth wait, every other one is refused at once with EBUSY (no thread, no question),
// each gets exactly one reply, another agent is answered promptly, and the settings are as they
// were. (The cap on running requests is the executor's own test.)
TEST_F(RelayClientTest, TenThousandRequestsInFlightAreCappedAndOthersStillAnswered) {
    TestAgent flood("flood-agent-1");
    TestAgent calm("calm-agent-2");
    pair(flood);
    pair(calm);
    flood.meet(identity_);
    calm.meet(identity_);
    goOnline();
    const Settings before = settings_->current();

    constexpr std::size_t kRequests = 10000;
    constexpr std::size_t kCap = Executor::kMaxInFlightPerAgent;
    for (std::size_t i = 0; i < kRequests; ++i) {
        relay_.send(flood.frame(R"({"id":")" + std::to_string(i) + R"(","m":"run","p":{"cmd":"echo never"}})"));
        if (i % 100 == 0) QCoreApplication::processEvents();  // the socket writes as it goes
    }
    std::map<std::string, int> terminals;
    std::map<std::string, int> codes;
    const auto collect = [&](std::size_t count) {
        while (terminals.size() < count) {
            const std::optional<SendMessage> send = relay_.next<SendMessage>();
            ASSERT_TRUE(send) << terminals.size() << " answered";
            ASSERT_EQ(send->to, flood.id());
            const std::optional<std::string> plain = flood.open(send->body);
            ASSERT_TRUE(plain);
            const std::optional<JSONValue> reply = JSONValue::parse(*plain);
            ASSERT_TRUE(reply);
            ++terminals[*(*reply)["id"]->stringValue()];
            ++codes[*(*(*reply)["e"])["code"]->stringValue()];
        }
    };
    collect(kRequests - kCap);
    EXPECT_EQ(codes["EBUSY"], static_cast<int>(kRequests - kCap));
    EXPECT_EQ(broker_->waiting() + (broker_->showing() ? 1 : 0), kCap);

    // A ceiling for a loaded machine, not a speed target.
    const auto asked = std::chrono::steady_clock::now();
    relay_.send(calm.frame(R"({"id":"calm","m":"policy.get"})"));
    const std::optional<JSONValue> calmReply = nextReplyFor(calm);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "policy.get of another agent";
    ASSERT_TRUE(calmReply);
    EXPECT_EQ((*calmReply)["id"]->stringValue(), "calm");

    broker_->cancelAll(flood.id(), ApprovalOutcome::deny);
    collect(kRequests);
    EXPECT_EQ(codes["DENIED"], static_cast<int>(kCap));
    for (const auto& [id, count] : terminals) EXPECT_EQ(count, 1) << id;
    EXPECT_EQ(auditedRequests(), kRequests + 1);
    EXPECT_EQ(settings_->current().agents, before.agents);
    EXPECT_EQ(settings_->current().policy, before.policy);
}

}  // namespace
}  // namespace quillory
