#pragma once
// Requests to one paired Mac, as the commands and the MCP tools make them.

#include <chrono>
#include <functional>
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
};

}  // namespace quillory
