// Feeds texts from outside to what quillory-agent reads. The first byte chooses the reader:
// a line from an MCP client, the decrypted plaintext of a reply from the Mac, or a message from
// the relay. Nothing may crash, hang or leak, and every MCP answer must be one line of JSON.
//
// The Mac behind the MCP tools refuses every request, so tool calls end at once.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "core/json_value.h"
#include "tools/agent/mcp_server.h"
#include "tools/agent/relay_connection.h"
#include "tools/agent/request_session.h"

using namespace quillory;

namespace {

class UnreachableMac : public MacCaller {
public:
    using MacCaller::call;
    CallResult call(const std::string&, const JSONValue&, const ReplyHandler&, std::chrono::milliseconds) override {
        return AgentError{AgentFailure::unavailable, "the Mac is offline"};
    }
};

enum Reader : std::uint8_t { mcpLine, macReply, relayMessage, readerCount };

void checkAnswer(const std::string& line) {
    if (line.find('\n') != std::string::npos || !JSONValue::parse(line)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static UnreachableMac mac;
    static const Identity identity(Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(),
                                   "agent");
    static RelayConnection connection(identity, "fuzz");
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % readerCount) {
    case mcpLine: {
        McpServer server(mac, checkAnswer, "0");
        server.receive(std::string(text));
        break;
    }
    case macReply:
        (void)RequestSession::readReply(text);
        break;
    case relayMessage:
        connection.receiveText(text);
        break;
    default:
        break;
    }
    return 0;
}
