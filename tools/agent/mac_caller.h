#pragma once
// Requests to one paired Mac, as the commands and the MCP tools make them.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <variant>

#include "core/json_value.h"
#include "core/rpc.h"
#include "tools/agent/agent_error.h"

namespace quillory {

// Every message the Mac answers a request with, stream chunks and the terminal one, in order.
using ReplyHandler = std::function<void(const RPCOutbound&)>;
// The response body, or why there is none.
using CallResult = std::variant<JSONValue, AgentError>;
// A request that was started and is not finished yet.
using RequestId = std::string;

class MacCaller {
public:
    // Long enough for the user to answer an approval that waits behind others.
    static constexpr std::chrono::seconds kDefaultLimit{300};

    virtual ~MacCaller() = default;
    virtual CallResult call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                            std::chrono::milliseconds limit) = 0;

    CallResult call(const std::string& method, const JSONValue& params) {
        return call(method, params, {}, kDefaultLimit);
    }

    // Several requests in flight: start sends one and returns at once; finish waits for its
    // outcome (each started request is finished or abandoned exactly once); abandon drops a
    // request whose outcome is no longer wanted (its replies are ignored when they come).
    // These defaults answer each request at once through call, one at a time.
    virtual std::variant<RequestId, AgentError> start(const std::string& method, const JSONValue& params,
                                                      const ReplyHandler& onReply = {}) {
        RequestId id = std::to_string(++lastAnswered_);
        answered_.emplace(id, call(method, params, onReply, kDefaultLimit));
        return id;
    }
    virtual CallResult finish(const RequestId& id, std::chrono::milliseconds /*limit*/) {
        const auto found = answered_.find(id);
        if (found == answered_.end()) return unknownRequest(id);
        CallResult outcome = std::move(found->second);
        answered_.erase(found);
        return outcome;
    }
    CallResult finish(const RequestId& id) { return finish(id, kDefaultLimit); }
    virtual void abandon(const RequestId& id) { answered_.erase(id); }

protected:
    // The outcome of finishing a request that was never started, or was lost with its connection.
    static AgentError unknownRequest(const RequestId& id) {
        return {AgentFailure::unavailable, "request " + id + " was lost with the connection to the relay"};
    }

private:
    std::uint64_t lastAnswered_ = 0;
    std::map<RequestId, CallResult> answered_;
};

}  // namespace quillory
