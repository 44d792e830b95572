#pragma once
// Requests to one Mac over an open relay connection: each sealed into an end-to-end frame with an
// id no other run of the agent uses (RequestIds), its replies opened, matched by id and handed
// over as they arrive, until the terminal one, a relay refusal, the connection's end or the time
// limit. A reply that does not open with this session, or names an id this session is not
// waiting for, is dropped: it never becomes an answer.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/e2e_session.h"
#include "core/identity.h"
#include "core/replay_floors.h"
#include "tools/agent/agent_store.h"
#include "tools/agent/mac_caller.h"
#include "tools/agent/relay_connection.h"
#include "tools/agent/request_ids.h"
#include "tools/agent/sent_counter.h"

namespace quillory {

class RequestSession : public MacCaller {
public:
    // Called when the relay says the Mac revoked this agent.
    using OnRevoked = std::function<void()>;

    // Fails with data when the Mac's stored key cannot make an end-to-end key. Request ids go on
    // from ids: a session replacing another in the same run passes the one before's ids(), so
    // that an id never names requests on two connections.
    // With floors, frames the Mac sent before (to this run or an earlier one) stay replays, and
    // what this session accepts is kept there. With sent, the counters of its frames are taken
    // there, apart from other runs'. Both must outlive the session.
    static std::variant<std::unique_ptr<RequestSession>, AgentError> create(RelayConnection& connection,
                                                                           const Identity& identity,
                                                                           const PairedMac& mac, OnRevoked onRevoked,
                                                                           RequestIds ids = {},
                                                                           ReplayFloors* floors = nullptr,
                                                                           SentCounter* sent = nullptr);
    ~RequestSession() override;

    using MacCaller::call;
    using MacCaller::finish;
    CallResult call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                    std::chrono::milliseconds limit) override;
    // Requests in flight together; their replies are matched by id whatever order they come in.
    std::variant<RequestId, AgentError> start(const std::string& method, const JSONValue& params,
                                              const ReplyHandler& onReply = {}) override;
    CallResult finish(const RequestId& id, std::chrono::milliseconds limit) override;
    void abandon(const RequestId& id) override;

    // The canonical text of a request, the parameters written straight into it rather than
    // copied into a request value first (a file piece is most of them).
    static std::string requestText(const RequestId& id, const std::string& method, const JSONValue& params);

    // The ids, as far as they were used.
    const RequestIds& ids() const { return ids_; }

    // One decrypted reply: {"id","s"}, {"id","r"} or {"id","e":{"code","msg"}}; none otherwise.
    static std::optional<RPCOutbound> readReply(std::string_view plaintext);
    // The same, read in place from an opened frame (which has room for the reader's padding).
    static std::optional<RPCOutbound> readReply(Bytes&& plaintext);

private:
    struct Pending {
        ReplyHandler onReply;
        std::optional<CallResult> outcome;
        std::string method;  // for the message when it times out
    };

    RequestSession(RelayConnection& connection, E2ESession e2e, const PairedMac& mac, OnRevoked onRevoked,
                   RequestIds ids, ReplayFloors* floors);
    void receive(const AgentInbound& message);
    void receiveFrame(const RecvMessage& recv);
    void receiveErr(const ErrMessage& err);
    void failPending(const AgentError& error);
    void endAll(const AgentError& error);

    RelayConnection& connection_;
    E2ESession e2e_;
    const std::string macId_;
    const std::string macKey_;  // the Mac's agreement key, which its floor belongs to
    ReplayFloors* const floors_;
    OnRevoked onRevoked_;
    std::int64_t sequence_ = 0;
    RequestIds ids_;
    std::map<RequestId, Pending> pending_;
    // Once the connection is gone or the pairing revoked, every call fails with this.
    std::optional<AgentError> ended_;
};

}  // namespace quillory
