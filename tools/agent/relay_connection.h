#pragma once
// The agent's connection to a relay at /v1/agent: the relay's signed hello checked against the
// relay key the pairing code carries, the agent's signed auth, and then relay messages both ways
// (pings answered here). When several transports are allowed they are tried at once and the
// first whose relay proves its key is kept (TransportRace). Lives on the thread that makes it,
// which needs a Qt event loop; open() waits on that loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/identity.h"
#include "core/relay_messages.h"
#include "tools/agent/agent_error.h"
#include "tools/agent/relay_address.h"
#include "tools/agent/transport_race.h"

class QWebSocket;

namespace quillory {

class RelayConnection {
public:
    static constexpr std::int64_t kMaxInboundBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kOpenLimit{20};

    struct Target {
        RelayAddress address;
        std::string relayKey;                    // Base64URL; the hello must carry exactly this key
        std::vector<RelayTransport> transports;  // tried at once; the first that proves the key wins
    };
    struct Handlers {
        // Every message after ok, except the pings answered here.
        std::function<void(const AgentInbound&)> onMessage;
        // The open connection is gone; called once.
        std::function<void(const std::string& reason)> onClosed;
    };

    RelayConnection(const Identity& identity, std::string agentName);
    ~RelayConnection();
    RelayConnection(const RelayConnection&) = delete;
    RelayConnection& operator=(const RelayConnection&) = delete;

    void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }

    // Connects and authenticates: the transport that won, or why none did within limit. A
    // transport whose hello fails the key check is given up; the others go on.
    std::variant<RelayTransport, AgentError> open(const Target& target, std::chrono::milliseconds limit = kOpenLimit);
    bool isOpen() const { return phase_ == Phase::open; }
    // False when the connection is not open or the message cannot be encoded.
    bool send(const AgentOutbound& message);
    void close();

    // One text from the relay, as if it had arrived on the connection in use (for the fuzz
    // target and tests); dropped while none is.
    void receiveText(std::string_view text);

private:
    enum class Phase { idle, connecting, awaitingOk, open, failed, closed };
    using Socket = std::unique_ptr<QWebSocket, void (*)(QWebSocket*)>;
    // One transport trying to reach the relay, until it wins or fails.
    struct Attempt {
        Attempt(RelayTransport transport, Socket socket) : transport(transport), socket(std::move(socket)) {}
        RelayTransport transport;
        Socket socket;
        bool greeted = false;  // a hello arrived on it
        std::optional<std::string> socketError = std::nullopt;
    };

    Socket connectSocket(RelayTransport transport);
    Attempt* attemptOf(RelayTransport transport);
    std::optional<std::string>* socketErrorOf(RelayTransport transport);
    void receive(RelayTransport from, std::string_view text);
    void handleHello(RelayTransport from, const HelloMessage& hello);
    void handleErr(RelayTransport from, const ErrMessage& err);
    void attemptFailed(RelayTransport transport, AgentError error);
    void win(RelayTransport transport);
    void fail(AgentError error);
    void socketGone(RelayTransport transport, const std::string& reason);
    void dropSocket();
    bool sendText(const std::optional<std::string>& text);

    const Identity& identity_;
    const std::string agentName_;
    Handlers handlers_;
    std::vector<Attempt> attempts_;            // while connecting
    std::optional<TransportRace> race_;        // while connecting
    std::optional<RelayTransport> transport_;  // the one in use, once one won
    Socket socket_;                            // its socket
    std::optional<std::string> socketError_;
    Phase phase_ = Phase::idle;
    std::string expectedKey_;
    std::string endpoint_;  // for messages
    std::optional<AgentError> error_;
    // Queued socket reports check it: they may run after this object is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace quillory
