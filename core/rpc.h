#pragma once
// The RPC envelope between an agent and this machine: the agent's call (`RPCRequest`), the
// fixed error codes (`RPCErrorCode`) and the answers (`RPCOutbound`).
//
// Wire form of a request: {"id": text, "m": method, "p": params}. Answers carry the same id:
// stream chunks {"id","s"}, then one terminal {"id","r"} or {"id","e":{"code","msg"}}.
//
// The typed parameter accessors would be int/double/bool, which are C++ keywords; they are
// `integer`, `number` and `boolean` here, beside `param` and `string`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/json_value.h"

namespace quillory {

struct RPCRequest {
    std::string id;
    std::string method;
    // Normally an object, but held as received whatever its kind.
    JSONValue params = JSONValue(JSONValue::Object{});

    // Reads a request from JSON text: an object with string members "id" and "m", and "p"
    // (any kind; the empty object when absent). Other members are ignored. No value otherwise.
    static std::optional<RPCRequest> decode(std::string_view bytes);
    // The same, reading bytes in place: the reader's padding is appended to them (capacity
    // reserved beforehand keeps that from moving a large request).
    static std::optional<RPCRequest> decode(std::vector<std::uint8_t>&& bytes);

    // Canonical JSON text of {"id","m","p"}.
    std::string encoded() const;

    // Parameter lookups: no value unless params is an object holding name with the asked kind.
    // None converts between kinds.
    std::optional<JSONValue> param(std::string_view name) const;
    std::optional<std::string> string(std::string_view name) const;
    // A finite number within -9e18 ... 9e18, truncated toward zero.
    std::optional<std::int64_t> integer(std::string_view name) const;
    std::optional<double> number(std::string_view name) const;
    std::optional<bool> boolean(std::string_view name) const;

    friend bool operator==(const RPCRequest&, const RPCRequest&) = default;

private:
    const JSONValue* member(std::string_view name) const;
};

enum class RPCErrorCode { denied, timeout, policy, eio, enoent, ebusy, badParams };

// The wire text ("DENIED", "BAD_PARAMS", ...).
std::string_view rawValue(RPCErrorCode code);
// The code with exactly this wire text (case-sensitive); no value for any other text.
std::optional<RPCErrorCode> rpcErrorCodeFromRaw(std::string_view raw);

class RPCOutbound {
public:
    struct Stream {
        std::string id;
        JSONValue body;
        friend bool operator==(const Stream&, const Stream&) = default;
    };
    struct Response {
        std::string id;
        JSONValue body;
        friend bool operator==(const Response&, const Response&) = default;
    };
    struct Failure {
        std::string id;
        // A wire text; usually an RPCErrorCode's, but a policy refusal brings its own.
        std::string code;
        std::string message;
        friend bool operator==(const Failure&, const Failure&) = default;
    };
    // The cases, in the order of the variant's alternatives.
    enum class Kind { stream, response, failure };
    using Value = std::variant<Stream, Response, Failure>;

    static RPCOutbound stream(std::string id, JSONValue body);
    static RPCOutbound response(std::string id, JSONValue body);
    static RPCOutbound failure(std::string id, std::string code, std::string message);
    // A failure carrying the code's wire text.
    static RPCOutbound fail(std::string id, RPCErrorCode code, std::string message);
    // A response with the empty object as body.
    static RPCOutbound ok(std::string id);
    // A stream chunk or response whose canonical text the method wrote itself, the bulk of it
    // (a file piece's Base64, command output) straight into its place, so that no body is built
    // and then copied into the text. text must be byte for byte encoded() of the message it
    // stands for. Its value() is read back from the text only when asked for (tests, tools).
    static RPCOutbound written(Kind kind, std::string id, std::string text);

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const Value& value() const;
    // The value, moved out of a message that is no longer needed (a reader keeping a file
    // piece's body must not copy it).
    Value takeValue() &&;
    bool isWritten() const { return written_ != nullptr; }
    const std::string& id() const;
    // Responses and failures end a call; stream chunks do not.
    bool isTerminal() const { return kind() != Kind::stream; }

    JSONValue json() const;
    // Canonical JSON text of json().
    std::string encoded() const;
    // The same text, shared instead of copied when the message was written.
    std::shared_ptr<const std::string> sharedEncoded() const;

    friend bool operator==(const RPCOutbound& a, const RPCOutbound& b) { return a.value() == b.value(); }

private:
    class Written;
    explicit RPCOutbound(Value value) : value_(std::move(value)) {}
    // For a written message: its kind and id, with a null body.
    Value value_;
    std::shared_ptr<const Written> written_;
};

}  // namespace quillory
