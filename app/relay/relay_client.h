#pragma once
// The machine's one connection to the relay, and everything that travels over it: the relay's
// hello and our signed answer, agents' sealed frames in and our sealed replies out, pairing and
// revocation, and keeping the connection alive (back-off, silence watchdog).
//
// All state lives on a thread of the client's own ("relay"), which owns the socket, the timers
// and one end-to-end session per agent, so none of them needs a lock. The public operations may
// be called from any thread and hop there; the relay thread never waits for another thread.
// onStateChange and onAgentsChanged run on the thread that made the client (the main thread).

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "app/requests/approval_view.h"
#include "app/requests/executor.h"
#include "app/relay/relay_socket.h"
#include "app/relay/relay_timers.h"
#include "app/relay/send_window.h"
#include "core/e2e_session.h"
#include "core/replay_floors.h"
#include "core/identity.h"
#include "core/policy_engine.h"
#include "core/relay_messages.h"
#include "core/rpc.h"

class QObject;
class QThread;

namespace quillory {

class SettingsStore;
struct AuthorizedAgent;
struct Settings;

class RelayClient {
public:
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Connecting {
        bool operator==(const Connecting&) const = default;
    };
    struct Online {
        bool operator==(const Online&) const = default;
    };
    // Reconnect attempt number `attempt` is due in about `seconds` seconds.
    struct Retrying {
        int attempt = 0;
        int seconds = 0;
        bool operator==(const Retrying&) const = default;
    };
    // Given up; `reason` is for the user, in their language.
    struct Failed {
        std::string reason;
        bool operator==(const Failed&) const = default;
    };
    using State = std::variant<Idle, Connecting, Online, Retrying, Failed>;

    static constexpr std::chrono::seconds kWatchdogInterval{30};
    static constexpr std::chrono::seconds kSilenceLimit{90};
    static constexpr std::chrono::seconds kTokenLifetime{600};
    static constexpr std::size_t kTokenBytes = 16;
    static constexpr std::string_view kTooLargeMessage = "reply too large for one frame";

    using LogLine = std::function<void(std::string_view)>;
    using CancelApprovals = std::function<void(std::optional<std::string> agentId, ApprovalOutcome outcome)>;
    using Notify = std::function<void(const std::string& title, const std::string& body)>;

    // Every part left empty takes the application's own.
    struct Options {
        SettingsStore* settings = nullptr;     // SettingsStore::shared()
        std::shared_ptr<RelayTimers> timers;   // RelayTimers::system()
        RelaySocket::Factory sockets;          // RelaySocket::webSocket()
        std::function<double()> jitter;        // uniform in 0.8 ... 1.2 from the secure random source
        LogLine log;                           // Log::shared().write
        CancelApprovals cancelApprovals;       // ApprovalPanelController::shared().cancelAll
        Notify notify;                         // Notifier::post
        std::int64_t sendWindowBytes = SendWindow::kDefaultLimit;  // replies waiting to go out, at most
        std::filesystem::path replayFloors;    // "replay-floors" beside the settings file
    };

    // Nothing connects until start(). identity, policy and the settings store must outlive the
    // client. Make it on the main thread: without cancelApprovals it reaches for the shared
    // approval panel, which is made there.
    RelayClient(const Identity& identity, std::shared_ptr<Executor> executor, PolicyEngine& policy,
                Options options);
    RelayClient(const Identity& identity, std::shared_ptr<Executor> executor, PolicyEngine& policy);
    // Closes the connection and joins the relay thread. Replies emitted later are dropped.
    ~RelayClient();

    RelayClient(const RelayClient&) = delete;
    RelayClient& operator=(const RelayClient&) = delete;

    // Set once, on the main thread, before start().
    void setOnStateChange(std::function<void(const State&)> callback);
    void setOnAgentsChanged(std::function<void()> callback);

    void start();
    void stop();
    // Drops the connection and connects again at once (when started).
    void reconnectNow();
    // A fresh one-time pairing token, on offer to the relay for kTokenLifetime.
    std::string openPairing();
    // Forgets an agent here (settings, session, grants, waiting approvals) and tells the relay.
    void revoke(const std::string& agentId);
    // Seals outbound for the agent and sends it; dropped when the agent is no longer paired.
    void send(const RPCOutbound& outbound, const std::string& agentId);

    // Read on the relay thread; the caller waits briefly.
    State currentState() const;
    std::set<std::string> onlineAgents() const;
    std::optional<std::string> relayPublicKey() const;

private:
    class Mailbox;

    // ---- relay thread only ----
    void startOnQueue();
    void stopOnQueue();
    void reconnectOnQueue();
    void connect();
    void tearDown();
    void setState(State state);
    void onMessage(std::uint64_t generation, std::string bytes, bool binary);
    void onFailure(std::uint64_t generation, const std::string& reason);
    void handleText(std::string_view text);
    void handleDisconnect(const std::string& reason);
    void scheduleReconnect();
    void watchdogTick();
    void sendJSON(const RelayOutbound& message);

    void handleHello(const HelloMessage& hello);
    void sendAuth(const HelloMessage& hello);
    void handleOk();
    void handleErr(const ErrMessage& err);
    // Shows reasonKey's text and stays offline until start().
    void giveUp(std::string_view reasonKey);

    void handleRecv(const RecvMessage& recv);
    void handlePresence(const PresenceMessage& presence);
    void sendEncoded(const std::string& agentId, const std::string& requestId, const std::string& encoded);
    void noteUnsent();
    E2ESession* sessionFor(const AuthorizedAgent& agent);

    void handlePairRequest(const PairRequestMessage& request);
    bool tokenIsLive() const;

    // ---- any thread ----
    // Runs fn on the relay thread, later; nothing once the client is going away.
    void post(std::function<void()> fn) const;
    // Runs fn on the relay thread and waits for it.
    void runAndWait(const std::function<void()>& fn) const;
    // Runs fn on the main thread, later.
    void toMain(std::function<void()> fn) const;
    // A timer task that runs fn on the relay thread.
    RelayTimers::Task onQueue(std::function<void()> fn) const;
    Emit emitFor(const std::string& agentId);
    Settings settings() const;

    const Identity& identity_;
    const std::shared_ptr<Executor> executor_;
    PolicyEngine& policy_;
    SettingsStore& settings_;
    const std::shared_ptr<RelayTimers> timers_;
    const RelaySocket::Factory sockets_;
    const std::function<double()> jitter_;
    const LogLine log_;
    const CancelApprovals cancelApprovals_;
    const Notify notify_;

    // Main thread only.
    std::function<void(const State&)> onStateChange_;
    std::function<void()> onAgentsChanged_;
    std::unique_ptr<QObject> mainContext_;

    std::unique_ptr<QThread> thread_;
    QObject* queueContext_ = nullptr;  // lives on thread_, deleted there
    std::shared_ptr<Mailbox> mailbox_;
    const std::shared_ptr<SendWindow> window_;

    // ---- relay thread only ----
    std::unique_ptr<RelaySocket> socket_;
    State state_ = Idle{};
    bool wantsConnection_ = false;
    int attempt_ = 0;
    std::int64_t sendSequence_ = 0;
    bool authed_ = false;
    std::chrono::steady_clock::time_point lastInbound_;
    std::unique_ptr<RelayTimers::Timer> watchdog_;
    std::unique_ptr<RelayTimers::Timer> backoff_;
    std::uint64_t generation_ = 0;
    std::map<std::string, E2ESession> e2e_;
    // Each agent's highest counter acted on, on disk before its request runs.
    std::unique_ptr<ReplayFloors> floors_;
    std::set<std::string> online_;
    std::optional<std::string> pendingToken_;
    std::optional<std::chrono::steady_clock::time_point> pendingTokenExpiry_;
    std::optional<std::string> relayKey_;
};

}  // namespace quillory
