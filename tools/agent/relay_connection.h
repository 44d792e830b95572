#pragma once
// The agent's connection to a relay at /v1/agent: the relay's signed hello checked against the
// relay key the pairing code carries, the agent's signed auth, and then relay messages both ways
// (pings answered here). Lives on the thread that makes it, which needs a Qt event loop; open()
// waits on that loop.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/identity.h"
#include "core/relay_messages.h"
#include "tools/agent/agent_error.h"
#include "tools/agent/relay_address.h"

class QWebSocket;

namespace quillory {

class RelayConnection {
public:
    static constexpr std::int64_t kMaxInboundBytes = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kOpenLimit{20};
    // How long a transport with another one after it may take to greet us. A plain relay left
    // alone with a TLS handshake may say nothing until its own handshake time-out.
    static constexpr std::chrono::seconds kFallbackLimit{5};

    struct Target {
        RelayAddress address;
        std::string relayKey;                    // Base64URL; the hello must carry exactly this key
        std::vector<RelayTransport> transports;  // tried in order until one reaches the relay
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

    // Connects and authenticates. The next transport is tried only when the previous one never
    // reached a relay (no hello): a relay that answered and failed a check is not asked again.
    std::variant<RelayTransport, AgentError> open(const Target& target, std::chrono::milliseconds limit = kOpenLimit);
    bool isOpen() const { return phase_ == Phase::open; }
    // False when the connection is not open or the message cannot be encoded.
    bool send(const AgentOutbound& message);
    void close();

    // One text from the relay, as if it had arrived on the socket (for the fuzz target).
    void receiveText(std::string_view text);

private:
    enum class Phase { idle, connecting, awaitingOk, open, failed, closed };

    std::variant<RelayTransport, AgentError> attempt(const Target& target, RelayTransport transport,
                                                     std::chrono::milliseconds limit);
    void handleHello(const HelloMessage& hello);
    void handleErr(const ErrMessage& err);
    void fail(AgentError error);
    void socketGone(const std::string& reason);
    void dropSocket();
    bool sendText(const std::optional<std::string>& text);

    const Identity& identity_;
    const std::string agentName_;
    Handlers handlers_;
    std::unique_ptr<QWebSocket, void (*)(QWebSocket*)> socket_;
    Phase phase_ = Phase::idle;
    std::string expectedKey_;
    std::string endpoint_;  // for messages
    bool greeted_ = false;  // a hello arrived on this attempt
    std::optional<AgentError> error_;
    std::optional<std::string> socketError_;
    // Queued socket reports check it: they may run after this object is gone.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace quillory
