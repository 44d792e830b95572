#include "tools/agent/mcp_server.h"

#include <algorithm>
#include <utility>

#include "tools/agent/mcp_tools.h"

namespace quillory {

namespace {

constexpr std::string_view kServerName = "quillory-agent";

JSONValue success(const JSONValue& id, JSONValue result) {
    return JSONValue(JSONValue::Object{{"jsonrpc", JSONValue("2.0")}, {"id", id}, {"result", std::move(result)}});
}

JSONValue failure(const JSONValue& id, int code, std::string message) {
    return JSONValue(JSONValue::Object{
        {"jsonrpc", JSONValue("2.0")},
        {"id", id},
        {"error", JSONValue(JSONValue::Object{{"code", JSONValue::integer(code)}, {"message", JSONValue(std::move(message))}})},
    });
}

bool isBlank(std::string_view line) {
    return std::all_of(line.begin(), line.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

// A request id is a string or a number; null, or any other kind, is not one.
bool isUsableId(const JSONValue& id) {
    return id.kind() == JSONValue::Kind::String || id.kind() == JSONValue::Kind::Number;
}

}  // namespace

McpServer::McpServer(MacCaller& mac, Write write, std::string version)
    : mac_(mac), write_(std::move(write)), version_(std::move(version)) {}

void McpServer::receive(std::string line) {
    queue_.push_back(std::move(line));
    if (busy_) return;  // the loop below, further up the stack, takes it
    busy_ = true;
    while (!queue_.empty()) {
        const std::string next = std::move(queue_.front());
        queue_.pop_front();
        handle(next);
    }
    busy_ = false;
}

void McpServer::handle(std::string_view line) {
    if (isBlank(line)) return;
    const std::optional<JSONValue> message = JSONValue::parse(line);
    std::optional<JSONValue> reply;
    if (!message) {
        reply = failure(JSONValue(), kParseError, "parse error: not JSON");
    } else {
        reply = answer(*message);
    }
    if (reply) write_(CanonicalJSON::string(*reply));
}

std::optional<JSONValue> McpServer::answer(const JSONValue& message) {
    if (message.arrayValue()) return failure(JSONValue(), kInvalidRequest, "batches are not supported");
    if (!message.objectValue()) return failure(JSONValue(), kInvalidRequest, "a request is a JSON object");
    const JSONValue* version = message["jsonrpc"];
    const JSONValue* method = message["method"];
    const JSONValue* id = message["id"];
    const bool isRequest = id != nullptr;
    const JSONValue replyId = id && isUsableId(*id) ? *id : JSONValue();
    if (isRequest && !isUsableId(*id)) return failure(JSONValue(), kInvalidRequest, "the id must be a string or a number");
    if (!version || version->stringValue() != "2.0" || !method || !method->stringPointer()) {
        // A message without a method may be a response to a request of ours; we send none.
        if (!isRequest) return std::nullopt;
        return failure(replyId, kInvalidRequest, "not a JSON-RPC 2.0 request");
    }
    if (!isRequest) return std::nullopt;  // notifications: initialized, cancelled, ... need nothing from us
    const JSONValue* params = message["params"];
    if (params && !params->objectValue()) return failure(replyId, kInvalidParams, "params must be an object");
    return dispatch(*method->stringPointer(), params, replyId);
}

JSONValue McpServer::dispatch(const std::string& method, const JSONValue* params, const JSONValue& id) {
    if (method == "initialize") return success(id, initialize(params));
    if (method == "ping") return success(id, JSONValue(JSONValue::Object{}));
    if (method == "tools/list") {
        return success(id, JSONValue(JSONValue::Object{{"tools", JSONValue(McpTools::list())}}));
    }
    if (method == "tools/call") return callTool(params, id);
    return failure(id, kMethodNotFound, "method not found: " + method);
}

JSONValue McpServer::initialize(const JSONValue* params) const {
    std::string_view version = kProtocolVersions[0];
    const JSONValue* asked = params ? (*params)["protocolVersion"] : nullptr;
    if (asked && asked->stringPointer()) {
        for (std::string_view known : kProtocolVersions) {
            if (known == *asked->stringPointer()) version = known;
        }
    }
    return JSONValue(JSONValue::Object{
        {"protocolVersion", JSONValue(version)},
        {"capabilities", JSONValue(JSONValue::Object{{"tools", JSONValue(JSONValue::Object{{"listChanged", JSONValue(false)}})}})},
        {"serverInfo", JSONValue(JSONValue::Object{{"name", JSONValue(kServerName)}, {"version", JSONValue(version_)}})},
        {"instructions", JSONValue("Tools act on the user's own computer through Quillory. The user may have to "
                                   "approve each request, and may refuse it.")},
    });
}

JSONValue McpServer::callTool(const JSONValue* params, const JSONValue& id) {
    const JSONValue* name = params ? (*params)["name"] : nullptr;
    if (!name || !name->stringPointer()) return failure(id, kInvalidParams, "tools/call needs the tool's name");
    if (!McpTools::exists(*name->stringPointer())) {
        return failure(id, kInvalidParams, "unknown tool: " + *name->stringPointer());
    }
    const JSONValue* arguments = (*params)["arguments"];
    if (arguments && !arguments->isNull() && !arguments->objectValue()) {
        return failure(id, kInvalidParams, "arguments must be an object");
    }
    const JSONValue none = JSONValue(JSONValue::Object{});
    return success(id, McpTools::call(mac_, *name->stringPointer(), arguments && !arguments->isNull() ? *arguments : none));
}

}  // namespace quillory
