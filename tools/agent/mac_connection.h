#pragma once
// A paired Mac as something to send requests to: connects to its relay on the first request
// (and again after the connection was lost), remembers which transport reached the relay, and
// marks the pairing revoked when the relay says so.

#include <chrono>
#include <memory>
#include <optional>

#include "core/identity.h"
#include "core/replay_floors.h"
#include "tools/agent/agent_store.h"
#include "tools/agent/mac_caller.h"
#include "tools/agent/relay_connection.h"
#include "tools/agent/request_ids.h"
#include "tools/agent/request_session.h"

namespace quillory {

class MacConnection : public MacCaller {
public:
    struct Options {
        bool plainAllowed = false;  // --plain: ws:// to a relay that is not on this machine
        std::chrono::milliseconds openLimit = RelayConnection::kOpenLimit;
    };

    // store and identity must outlive the connection.
    MacConnection(AgentStore& store, const Identity& identity, PairedMac mac, Options options);
    ~MacConnection() override;

    using MacCaller::call;
    using MacCaller::finish;
    CallResult call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                    std::chrono::milliseconds limit) override;
    std::variant<RequestId, AgentError> start(const std::string& method, const JSONValue& params,
                                              const ReplyHandler& onReply = {}) override;
    CallResult finish(const RequestId& id, std::chrono::milliseconds limit) override;
    void abandon(const RequestId& id) override;

    const PairedMac& mac() const { return mac_; }

private:
    std::optional<AgentError> ensureOpen();
    void markRevoked();

    AgentStore& store_;
    const Identity& identity_;
    PairedMac mac_;
    const Options options_;
    // What the Mac sent to earlier runs stays refused; kept in the agent's folder.
    ReplayFloors floors_;
    // Counters apart from those of the agent's other runs.
    SentCounter sent_;
    std::unique_ptr<RelayConnection> connection_;
    std::unique_ptr<RequestSession> session_;
    // This run's ids, going on from the session before, so an id never names requests on two
    // connections.
    RequestIds ids_;
};

}  // namespace quillory
