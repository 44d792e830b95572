// Feeds a session of lines to quillory-agent's MCP server, as an MCP client sends them on
// standard input. Lines that begin with "<" are not the client's: they are the next reply the
// Mac gives (the decrypted text of one frame: stream messages until a terminal one), so the
// tools' reading of the Mac's answers is explored too. Nothing may crash, hang or leak, and every
// answer must be one line of JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_value.h"
#include "tools/agent/mcp_server.h"
#include "tools/agent/request_session.h"

using namespace quillory;

namespace {

constexpr char kMacReply = '<';

// Answers each call from the scripted replies, as RequestSession would hand them over.
class ScriptedMac : public MacCaller {
public:
    using MacCaller::call;
    CallResult call(const std::string&, const JSONValue&, const ReplyHandler& onReply,
                    std::chrono::milliseconds) override {
        while (!replies.empty()) {
            const std::optional<RPCOutbound> reply = RequestSession::readReply(replies.front());
            replies.pop_front();
            if (!reply) continue;
            if (onReply) onReply(*reply);
            if (const auto* response = std::get_if<RPCOutbound::Response>(&reply->value())) return response->body;
            if (const auto* failure = std::get_if<RPCOutbound::Failure>(&reply->value())) {
                return AgentError::fromMac(failure->code, failure->message);
            }
        }
        return AgentError{AgentFailure::unavailable, "the Mac is offline"};
    }

    std::deque<std::string> replies;
};

void checkAnswer(const std::string& line) {
    if (line.find('\n') != std::string::npos || !JSONValue::parse(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    ScriptedMac mac;
    McpServer server(mac, checkAnswer, "0");
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (!line.empty() && line.front() == kMacReply) {
            mac.replies.emplace_back(line.substr(1));
        } else {
            server.receive(std::string(line));
        }
    }
    if (!server.idle()) std::abort();
    return 0;
}
