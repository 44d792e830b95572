#pragma once
// A Model Context Protocol server over a line transport (standard input and output): JSON-RPC
// 2.0 messages, one per line, answered one at a time in arrival order. It offers tools only
// (initialize, ping, tools/list, tools/call); notifications are accepted and need no answer.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "tools/agent/mac_caller.h"

namespace quillory {

class McpServer {
public:
    // The protocol revisions we speak, newest first; a client asking for another gets the newest.
    static constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

    // JSON-RPC error codes.
    static constexpr int kParseError = -32700;
    static constexpr int kInvalidRequest = -32600;
    static constexpr int kMethodNotFound = -32601;
    static constexpr int kInvalidParams = -32602;

    // Receives each answer as one line of JSON, without the line feed.
    using Write = std::function<void(const std::string& line)>;

    McpServer(MacCaller& mac, Write write, std::string version);

    // One line from the client. A call to the Mac waits on the event loop, during which more
    // lines may arrive: they queue, and are answered in order once it is done.
    void receive(std::string line);
    // Nothing is being answered or waiting to be.
    bool idle() const { return !busy_ && queue_.empty(); }

private:
    void handle(std::string_view line);
    // The answer to one message; none for a notification.
    std::optional<JSONValue> answer(const JSONValue& message);
    JSONValue dispatch(const std::string& method, const JSONValue* params, const JSONValue& id);
    JSONValue initialize(const JSONValue* params) const;
    JSONValue callTool(const JSONValue* params, const JSONValue& id);

    MacCaller& mac_;
    Write write_;
    std::string version_;
    std::deque<std::string> queue_;
    bool busy_ = false;
};

}  // namespace quillory
