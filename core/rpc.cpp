#include "core/rpc.h"

#include <array>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quillory {

namespace {

// Member names of the wire forms.
constexpr std::string_view kId = "id";
constexpr std::string_view kMethod = "m";
constexpr std::string_view kParams = "p";
constexpr std::string_view kStream = "s";
constexpr std::string_view kResponse = "r";
constexpr std::string_view kError = "e";
constexpr std::string_view kCode = "code";
constexpr std::string_view kMessage = "msg";

struct ErrorCodeName {
    RPCErrorCode code;
    std::string_view raw;
};

constexpr std::array<ErrorCodeName, 7> kErrorCodeNames = {{
    {RPCErrorCode::denied, "DENIED"},
    {RPCErrorCode::timeout, "TIMEOUT"},
    {RPCErrorCode::policy, "POLICY"},
    {RPCErrorCode::eio, "EIO"},
    {RPCErrorCode::enoent, "ENOENT"},
    {RPCErrorCode::ebusy, "EBUSY"},
    {RPCErrorCode::badParams, "BAD_PARAMS"},
}};

std::optional<std::string> stringMember(const JSONValue& object, std::string_view name) {
    const JSONValue* member = object[name];
    if (member == nullptr) return std::nullopt;
    return member->stringValue();
}

// First buffer of an encoded answer: the envelope and a small body fit in it. A large string in
// the body (a file piece, a screenshot, command output) reserves room for itself and the closing
// bytes when it is reached, so such an answer still fills one large buffer, allocated once.
constexpr std::size_t kEnvelopeRoom = 256;

// The fixed texts around the fields of the encoded answers, in canonical member order:
// {"id":…,"s":…}, {"id":…,"r":…} and {"e":{"code":…,"msg":…},"id":…}.
constexpr std::string_view kIdHead = R"({"id":)";
constexpr std::string_view kStreamMember = R"(,"s":)";
constexpr std::string_view kResponseMember = R"(,"r":)";
constexpr std::string_view kFailureHead = R"({"e":{"code":)";
constexpr std::string_view kFailureMessage = R"(,"msg":)";
constexpr std::string_view kFailureId = R"(},"id":)";
constexpr char kClose = '}';

JSONValue::Object idObject(const std::string& id) {
    JSONValue::Object object;
    object.emplace(std::string(kId), JSONValue(id));
    return object;
}

}  // namespace

// ---- RPCRequest ----

namespace {

std::optional<RPCRequest> requestFrom(std::optional<JSONValue> value) {
    if (!value || value->objectValue() == nullptr) return std::nullopt;
    std::optional<std::string> id = stringMember(*value, kId);
    if (!id) return std::nullopt;
    std::optional<std::string> method = stringMember(*value, kMethod);
    if (!method) return std::nullopt;
    RPCRequest request{std::move(*id), std::move(*method)};
    if (JSONValue::Object* members = value->objectValue(); members != nullptr) {
        // Moved, not copied: the parameters may hold a file piece of hundreds of kilobytes.
        if (const auto found = members->find(kParams); found != members->end()) request.params = std::move(found->second);
    }
    return request;
}

}  // namespace

std::optional<RPCRequest> RPCRequest::decode(std::string_view bytes) { return requestFrom(JSONValue::parse(bytes)); }

std::optional<RPCRequest> RPCRequest::decode(std::vector<std::uint8_t>&& bytes) {
    const std::size_t size = bytes.size();
    bytes.resize(size + JSONValue::kParsePadding, ' ');
    return requestFrom(JSONValue::parsePadded(std::string_view(reinterpret_cast<const char*>(bytes.data()), size)));
}

std::string RPCRequest::encoded() const {
    JSONValue::Object object = idObject(id);
    object.emplace(std::string(kMethod), JSONValue(method));
    object.emplace(std::string(kParams), params);
    return CanonicalJSON::data(JSONValue(std::move(object)));
}

const JSONValue* RPCRequest::member(std::string_view name) const { return params[name]; }

std::optional<JSONValue> RPCRequest::param(std::string_view name) const {
    const JSONValue* value = member(name);
    if (value == nullptr) return std::nullopt;
    return *value;
}

std::optional<std::string> RPCRequest::string(std::string_view name) const {
    const JSONValue* value = member(name);
    return value ? value->stringValue() : std::nullopt;
}

std::optional<std::int64_t> RPCRequest::integer(std::string_view name) const {
    const JSONValue* value = member(name);
    return value ? value->intValue() : std::nullopt;
}

std::optional<double> RPCRequest::number(std::string_view name) const {
    const JSONValue* value = member(name);
    return value ? value->doubleValue() : std::nullopt;
}

std::optional<bool> RPCRequest::boolean(std::string_view name) const {
    const JSONValue* value = member(name);
    return value ? value->boolValue() : std::nullopt;
}

// ---- RPCErrorCode ----

std::string_view rawValue(RPCErrorCode code) {
    for (const auto& entry : kErrorCodeNames) {
        if (entry.code == code) return entry.raw;
    }
    return {};
}

std::optional<RPCErrorCode> rpcErrorCodeFromRaw(std::string_view raw) {
    for (const auto& entry : kErrorCodeNames) {
        if (entry.raw == raw) return entry.code;
    }
    return std::nullopt;
}

// ---- RPCOutbound ----

// The text of a written message, and its value once someone asks for it.
class RPCOutbound::Written {
public:
    Written(Value shape, std::string text) : text_(std::make_shared<const std::string>(std::move(text))), value_(std::move(shape)) {}

    const std::shared_ptr<const std::string>& text() const { return text_; }

    const Value& value() const {
        std::call_once(read_, [this] { readBody(); });
        return value_;
    }

private:
    // The body is the member after the id ("s" or "r"); an unreadable text leaves it null.
    void readBody() const {
        const std::optional<JSONValue> parsed = JSONValue::parse(*text_);
        const JSONValue* body = parsed ? (*parsed)[std::holds_alternative<Stream>(value_) ? kStream : kResponse] : nullptr;
        if (body == nullptr) return;
        std::visit(
            [body](auto& message) {
                if constexpr (!std::is_same_v<std::decay_t<decltype(message)>, Failure>) message.body = *body;
            },
            value_);
    }

    const std::shared_ptr<const std::string> text_;
    mutable std::once_flag read_;
    mutable Value value_;
};

RPCOutbound RPCOutbound::stream(std::string id, JSONValue body) {
    return RPCOutbound(Stream{std::move(id), std::move(body)});
}

RPCOutbound RPCOutbound::response(std::string id, JSONValue body) {
    return RPCOutbound(Response{std::move(id), std::move(body)});
}

RPCOutbound RPCOutbound::failure(std::string id, std::string code, std::string message) {
    return RPCOutbound(Failure{std::move(id), std::move(code), std::move(message)});
}

RPCOutbound RPCOutbound::fail(std::string id, RPCErrorCode code, std::string message) {
    return failure(std::move(id), std::string(rawValue(code)), std::move(message));
}

RPCOutbound RPCOutbound::ok(std::string id) { return response(std::move(id), JSONValue(JSONValue::Object{})); }

RPCOutbound RPCOutbound::written(Kind kind, std::string id, std::string text) {
    Value shape = kind == Kind::stream ? Value(Stream{id, JSONValue()}) : Value(Response{id, JSONValue()});
    RPCOutbound outbound(shape);
    outbound.written_ = std::make_shared<const Written>(std::move(shape), std::move(text));
    return outbound;
}

const RPCOutbound::Value& RPCOutbound::value() const { return written_ ? written_->value() : value_; }

RPCOutbound::Value RPCOutbound::takeValue() && { return written_ ? written_->value() : std::move(value_); }

const std::string& RPCOutbound::id() const {
    return std::visit([](const auto& c) -> const std::string& { return c.id; }, value_);
}

JSONValue RPCOutbound::json() const {
    JSONValue::Object object = idObject(id());
    const Value& value = this->value();
    if (const auto* s = std::get_if<Stream>(&value)) {
        object.emplace(std::string(kStream), s->body);
    } else if (const auto* r = std::get_if<Response>(&value)) {
        object.emplace(std::string(kResponse), r->body);
    } else if (const auto* f = std::get_if<Failure>(&value)) {
        JSONValue::Object error;
        error.emplace(std::string(kCode), JSONValue(f->code));
        error.emplace(std::string(kMessage), JSONValue(f->message));
        object.emplace(std::string(kError), JSONValue(std::move(error)));
    }
    return JSONValue(std::move(object));
}

// Written straight from the fields: copying a large body into json() first would double the
// work. Byte for byte the canonical text of json().
std::string RPCOutbound::encoded() const {
    if (written_) return *written_->text();
    std::string out;
    if (const auto* f = std::get_if<Failure>(&value_)) {
        out.reserve(kEnvelopeRoom + f->id.size() + f->code.size() + f->message.size());
        out += kFailureHead;
        CanonicalJSON::appendQuoted(out, f->code);
        out += kFailureMessage;
        CanonicalJSON::appendQuoted(out, f->message);
        out += kFailureId;
        CanonicalJSON::appendQuoted(out, f->id);
        out += kClose;
        return out;
    }
    const bool isStream = kind() == Kind::stream;
    const JSONValue& body = isStream ? std::get<Stream>(value_).body : std::get<Response>(value_).body;
    out.reserve(kEnvelopeRoom + id().size());
    out += kIdHead;
    CanonicalJSON::appendQuoted(out, id());
    out += isStream ? kStreamMember : kResponseMember;
    CanonicalJSON::append(out, body);
    out += kClose;
    return out;
}

std::shared_ptr<const std::string> RPCOutbound::sharedEncoded() const {
    if (written_) return written_->text();
    return std::make_shared<const std::string>(encoded());
}

}  // namespace quillory
