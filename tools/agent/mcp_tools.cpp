#include "tools/agent/mcp_tools.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <sstream>

#include "core/base64url.h"
#include "core/unicode.h"
#include "tools/agent/mac_files.h"

namespace quillory::McpTools {

namespace {

using namespace std::chrono_literals;

// What a model gets back at most: more output would only crowd its context.
constexpr std::size_t kOutputLimit = 1024 * 1024;
constexpr std::size_t kReadLimit = 8 * 1024 * 1024;
// The Mac's own default time limit of a command.
constexpr double kDefaultRunSeconds = 600;

using Runner = JSONValue (*)(MacCaller&, const JSONValue&);

struct Tool {
    std::string_view name;
    std::string_view description;
    std::string_view inputSchema;  // JSON text
    Runner run;
};

// ---- results ----

JSONValue textContent(std::string text) {
    return JSONValue(JSONValue::Object{{"type", JSONValue("text")}, {"text", JSONValue(std::move(text))}});
}

JSONValue result(JSONValue::Array content, bool isError) {
    return JSONValue(JSONValue::Object{{"content", JSONValue(std::move(content))}, {"isError", JSONValue(isError)}});
}

JSONValue errorResult(const AgentError& error) { return textResult(error.message, true); }

JSONValue jsonTextResult(const JSONValue& value) { return textResult(CanonicalJSON::string(value), false); }

// ---- arguments ----

const JSONValue* argument(const JSONValue& arguments, std::string_view name) {
    const JSONValue* value = arguments[name];
    return value != nullptr && !value->isNull() ? value : nullptr;
}

// The named arguments that are present, under the Mac's parameter names.
JSONValue params(const JSONValue& arguments, std::initializer_list<std::pair<std::string_view, std::string_view>> names) {
    JSONValue::Object object;
    for (const auto& [from, to] : names) {
        if (const JSONValue* value = argument(arguments, from)) object.emplace(std::string(to), *value);
    }
    return JSONValue(std::move(object));
}

std::optional<std::string> stringArgument(const JSONValue& arguments, std::string_view name) {
    const JSONValue* value = argument(arguments, name);
    return value ? value->stringValue() : std::nullopt;
}

JSONValue missing(std::string_view name) { return textResult("the argument \"" + std::string(name) + "\" is required", true); }

// ---- tools ----

// Output as it came, each stream kept apart, cut at kOutputLimit.
struct Collected {
    std::string text;
    std::size_t dropped = 0;
    void add(const std::string& piece) {
        const std::size_t room = kOutputLimit - std::min(kOutputLimit, text.size());
        text.append(piece, 0, std::min(room, piece.size()));
        dropped += piece.size() - std::min(room, piece.size());
    }
    std::string shown() const {
        return dropped == 0 ? text : text + "\n[" + std::to_string(dropped) + " more bytes not shown]";
    }
};

JSONValue runTool(MacCaller& mac, const JSONValue& arguments) {
    if (!stringArgument(arguments, "command")) return missing("command");
    const JSONValue request = params(arguments, {{"command", "cmd"}, {"cwd", "cwd"}, {"timeout", "timeout"}, {"env", "env"}});
    const double seconds = argument(arguments, "timeout") ? argument(arguments, "timeout")->doubleValue().value_or(kDefaultRunSeconds)
                                                          : kDefaultRunSeconds;
    Collected out;
    Collected err;
    const auto onReply = [&out, &err](const RPCOutbound& reply) {
        const auto* chunk = std::get_if<RPCOutbound::Stream>(&reply.value());
        if (chunk == nullptr) return;
        if (const JSONValue* text = chunk->body["o"]; text && text->stringPointer()) out.add(*text->stringPointer());
        if (const JSONValue* text = chunk->body["e"]; text && text->stringPointer()) err.add(*text->stringPointer());
    };
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::duration<double>(std::clamp(seconds, 1.0, 1e7)) + MacCaller::kDefaultLimit);
    CallResult outcome = mac.call("run", request, onReply, limit);
    if (auto* error = std::get_if<AgentError>(&outcome)) return errorResult(*error);
    const JSONValue& body = std::get<JSONValue>(outcome);
    const JSONValue* code = body["code"];
    const std::int64_t status = code ? code->intValue().value_or(-1) : -1;

    JSONValue::Array content;
    if (!out.text.empty()) content.push_back(textContent(out.shown()));
    if (!err.text.empty()) content.push_back(textContent("stderr:\n" + err.shown()));
    content.push_back(textContent("exit code " + std::to_string(status) + (status == 124 ? " (timed out)" : "")));
    return result(std::move(content), false);
}

bool looksLikeImage(std::string_view bytes, std::string& mimeType) {
    struct Magic {
        std::string_view start;
        std::string_view type;
    };
    constexpr std::array<Magic, 3> kMagic{{
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF8", "image/gif"},
    }};
    for (const Magic& magic : kMagic) {
        if (bytes.starts_with(magic.start)) {
            mimeType = magic.type;
            return true;
        }
    }
    return false;
}

JSONValue imageContent(std::string_view bytes, std::string mimeType) {
    return JSONValue(JSONValue::Object{
        {"type", JSONValue("image")},
        {"data", JSONValue(Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))},
        {"mimeType", JSONValue(std::move(mimeType))},
    });
}

JSONValue readFileTool(MacCaller& mac, const JSONValue& arguments) {
    const std::optional<std::string> path = stringArgument(arguments, "path");
    if (!path) return missing("path");
    std::string bytes;
    bool tooLarge = false;
    const std::optional<AgentError> error = MacFiles::read(mac, *path, [&bytes, &tooLarge](std::string_view piece) {
        tooLarge = bytes.size() + piece.size() > kReadLimit;
        if (!tooLarge) bytes.append(piece);
        return !tooLarge;
    });
    if (tooLarge) {
        return textResult(*path + " is larger than " + std::to_string(kReadLimit) +
                              " bytes; copy it with quillory-agent get instead", true);
    }
    if (error) return errorResult(*error);
    std::string mimeType;
    if (looksLikeImage(bytes, mimeType)) return result({imageContent(bytes, std::move(mimeType))}, false);
    if (Unicode::isValidUTF8(bytes)) return textResult(std::move(bytes), false);
    return textResult("binary file of " + std::to_string(bytes.size()) + " bytes, in Base64:\n" +
                          Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                      false);
}

JSONValue writeFileTool(MacCaller& mac, const JSONValue& arguments) {
    const std::optional<std::string> path = stringArgument(arguments, "path");
    const std::optional<std::string> content = stringArgument(arguments, "content");
    if (!path) return missing("path");
    if (!content) return missing("content");
    std::string bytes = *content;
    if (stringArgument(arguments, "encoding") == "base64") {
        const std::optional<Base64URL::Bytes> decoded = Base64URL::decode(*content);
        if (!decoded) return textResult("content is not Base64", true);
        bytes.assign(decoded->begin(), decoded->end());
    }
    const JSONValue* append = argument(arguments, "append");
    std::istringstream in(bytes);
    const std::optional<AgentError> error =
        MacFiles::write(mac, *path, in, bytes.size(), {}, append && append->boolValue().value_or(false));
    if (error) return errorResult(*error);
    return textResult("wrote " + std::to_string(bytes.size()) + " bytes to " + *path, false);
}

JSONValue screenshotTool(MacCaller& mac, const JSONValue& arguments) {
    std::string image;
    bool unreadable = false;
    const auto onReply = [&image, &unreadable](const RPCOutbound& reply) {
        const auto* chunk = std::get_if<RPCOutbound::Stream>(&reply.value());
        const JSONValue* data = chunk ? chunk->body["data"] : nullptr;
        if (data == nullptr || !data->stringPointer()) return;
        const std::optional<Base64URL::Bytes> bytes = Base64URL::decode(*data->stringPointer());
        if (bytes) image.append(bytes->begin(), bytes->end());
        unreadable = unreadable || !bytes;
    };
    const JSONValue request =
        params(arguments, {{"display", "display"}, {"format", "format"}, {"scale", "scale"}, {"quality", "quality"}});
    CallResult outcome = mac.call("screen.shot", request, onReply, MacCaller::kDefaultLimit);
    if (auto* error = std::get_if<AgentError>(&outcome)) return errorResult(*error);
    std::string mimeType;
    if (unreadable || !looksLikeImage(image, mimeType)) return textResult("the computer's screenshot is not readable", true);
    const JSONValue& body = std::get<JSONValue>(outcome);
    const auto dimension = [&body](std::string_view key) {
        const JSONValue* value = body[key];
        return std::to_string(value ? value->intValue().value_or(0) : 0);
    };
    return result({imageContent(image, std::move(mimeType)),
                   textContent("screenshot " + dimension("width") + "x" + dimension("height"))},
                  false);
}

JSONValue callPlain(MacCaller& mac, const std::string& method, const JSONValue& request) {
    CallResult outcome = mac.call(method, request);
    if (auto* error = std::get_if<AgentError>(&outcome)) return errorResult(*error);
    return jsonTextResult(std::get<JSONValue>(outcome));
}

JSONValue listFilesTool(MacCaller& mac, const JSONValue& arguments) {
    if (!stringArgument(arguments, "path")) return missing("path");
    return callPlain(mac, "fs.ls", params(arguments, {{"path", "path"}, {"depth", "depth"}}));
}

JSONValue listDisplaysTool(MacCaller& mac, const JSONValue&) { return callPlain(mac, "screen.list", JSONValue::Object{}); }

JSONValue clipboardReadTool(MacCaller& mac, const JSONValue&) {
    CallResult outcome = mac.call("clip.get", JSONValue::Object{});
    if (auto* error = std::get_if<AgentError>(&outcome)) return errorResult(*error);
    const JSONValue* text = std::get<JSONValue>(outcome)["text"];
    return textResult(text ? text->stringValue().value_or("") : "", false);
}

JSONValue clipboardWriteTool(MacCaller& mac, const JSONValue& arguments) {
    if (!stringArgument(arguments, "text")) return missing("text");
    return callPlain(mac, "clip.set", params(arguments, {{"text", "text"}}));
}

JSONValue openTool(MacCaller& mac, const JSONValue& arguments) {
    if (!stringArgument(arguments, "target")) return missing("target");
    return callPlain(mac, "open", params(arguments, {{"target", "target"}}));
}

JSONValue notifyTool(MacCaller& mac, const JSONValue& arguments) {
    return callPlain(mac, "notify", params(arguments, {{"title", "title"}, {"body", "body"}}));
}

JSONValue systemInfoTool(MacCaller& mac, const JSONValue&) { return callPlain(mac, "sys.info", JSONValue::Object{}); }

JSONValue policyTool(MacCaller& mac, const JSONValue&) { return callPlain(mac, "policy.get", JSONValue::Object{}); }

constexpr std::string_view kNoArguments = R"j({"type":"object","properties":{}})j";

const std::array<Tool, 12> kTools{{
    {"run",
     "Run a shell command line on the user's computer (in the user's own login shell: bash, zsh, sh, "
     "dash, ksh or mksh, else bash; system_info names it) and return its standard output, "
     "standard error and exit code (124 when it ran out of time). The user may have to approve it.",
     R"j({"type":"object","properties":{)j"
     R"j("command":{"type":"string","description":"the command line, as typed into a shell"},)j"
     R"j("cwd":{"type":"string","description":"working directory; the home folder when absent; ~ is expanded"},)j"
     R"j("timeout":{"type":"number","description":"seconds before the command is stopped (default 600)"},)j"
     R"j("env":{"type":"object","additionalProperties":{"type":"string"},"description":"extra environment variables"}},)j"
     R"j("required":["command"]})j",
     runTool},
    {"read_file",
     "Read a whole file from the computer: text as text, images as images, other files as Base64.",
     R"j({"type":"object","properties":{"path":{"type":"string","description":"the file; ~ is expanded"}},"required":["path"]})j",
     readFileTool},
    {"write_file", "Write (or append to) a file on the computer, creating missing folders.",
     R"j({"type":"object","properties":{)j"
     R"j("path":{"type":"string","description":"the file; ~ is expanded"},)j"
     R"j("content":{"type":"string","description":"the text to write, or Base64 with encoding base64"},)j"
     R"j("encoding":{"type":"string","enum":["utf-8","base64"],"description":"how content is given (default utf-8)"},)j"
     R"j("append":{"type":"boolean","description":"add to the end instead of replacing the file"}},)j"
     R"j("required":["path","content"]})j",
     writeFileTool},
    {"list_files",
     "List a folder on the computer: name, type (file, dir, link), size and modification time (ms since 1970).",
     R"j({"type":"object","properties":{"path":{"type":"string","description":"the folder; ~ is expanded"},)j"
     R"j("depth":{"type":"integer","minimum":1,"maximum":5,"description":"levels to list (default 1)"}},"required":["path"]})j",
     listFilesTool},
    {"screenshot", "Take a screenshot of one of the computer's displays.",
     R"j({"type":"object","properties":{)j"
     R"j("display":{"type":"integer","description":"display index from list_displays (default 0)"},)j"
     R"j("format":{"type":"string","enum":["png","jpg"],"description":"image format (default png)"},)j"
     R"j("scale":{"type":"number","description":"0.05 to 1, the fraction of the full size (default 1)"},)j"
     R"j("quality":{"type":"integer","description":"JPEG quality in percent (default 80)"}}})j",
     screenshotTool},
    {"list_displays", "List the computer's displays: index, size and which one is the main display.", kNoArguments,
     listDisplaysTool},
    {"clipboard_read", "Read the text on the computer's clipboard.", kNoArguments, clipboardReadTool},
    {"clipboard_write", "Put text on the computer's clipboard.",
     R"j({"type":"object","properties":{"text":{"type":"string"}},"required":["text"]})j", clipboardWriteTool},
    {"open", "Open a file, folder or URL on the computer with its default application.",
     R"j({"type":"object","properties":{"target":{"type":"string","description":"a path (~ is expanded) or a URL"}},"required":["target"]})j",
     openTool},
    {"notify", "Show the user a notification on the computer.",
     R"j({"type":"object","properties":{"title":{"type":"string"},"body":{"type":"string"}}})j", notifyTool},
    {"system_info", "Describe the computer: name, system, architecture, user, home folder, shell, uptime and tools.",
     kNoArguments, systemInfoTool},
    {"get_policy", "Show the rules the computer's user set for this agent: approval mode, allowed and denied commands.",
     kNoArguments, policyTool},
}};

const Tool* find(std::string_view name) {
    const auto found = std::find_if(kTools.begin(), kTools.end(), [name](const Tool& tool) { return tool.name == name; });
    return found == kTools.end() ? nullptr : &*found;
}

}  // namespace

JSONValue::Array list() {
    JSONValue::Array tools;
    for (const Tool& tool : kTools) {
        JSONValue::Object entry;
        entry.emplace("name", JSONValue(tool.name));
        entry.emplace("description", JSONValue(tool.description));
        // The schemas are this file's own constants; a test parses every one.
        std::optional<JSONValue> schema = JSONValue::parse(tool.inputSchema);
        entry.emplace("inputSchema", schema ? std::move(*schema) : JSONValue(JSONValue::Object{}));
        tools.emplace_back(std::move(entry));
    }
    return tools;
}

bool exists(std::string_view name) { return find(name) != nullptr; }

JSONValue call(MacCaller& mac, std::string_view name, const JSONValue& arguments) { return find(name)->run(mac, arguments); }

JSONValue textResult(std::string text, bool isError) { return result({textContent(std::move(text))}, isError); }

}  // namespace quillory::McpTools
