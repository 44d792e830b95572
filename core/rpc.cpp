#include "core/rpc.h"

#include <array>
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

JSONValue::Object idObject(const std::string& id) {
    JSONValue::Object object;
    object.emplace(std::string(kId), JSONValue(id));
    return object;
}

}  // namespace

// ---- RPCRequest ----

std::optional<RPCRequest> RPCRequest::decode(std::string_view bytes) {
    std::optional<JSONValue> value = JSONValue::parse(bytes);
    if (!value || value->objectValue() == nullptr) return std::nullopt;
    std::optional<std::string> id = stringMember(*value, kId);
    if (!id) return std::nullopt;
    std::optional<std::string> method = stringMember(*value, kMethod);
    if (!method) return std::nullopt;
    RPCRequest request{std::move(*id), std::move(*method)};
    if (const JSONValue* params = (*value)[kParams]) request.params = *params;
    return request;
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

const std::string& RPCOutbound::id() const {
    return std::visit([](const auto& c) -> const std::string& { return c.id; }, value_);
}

JSONValue RPCOutbound::json() const {
    JSONValue::Object object = idObject(id());
    if (const auto* s = std::get_if<Stream>(&value_)) {
        object.emplace(std::string(kStream), s->body);
    } else if (const auto* r = std::get_if<Response>(&value_)) {
        object.emplace(std::string(kResponse), r->body);
    } else if (const auto* f = std::get_if<Failure>(&value_)) {
        JSONValue::Object error;
        error.emplace(std::string(kCode), JSONValue(f->code));
        error.emplace(std::string(kMessage), JSONValue(f->message));
        object.emplace(std::string(kError), JSONValue(std::move(error)));
    }
    return JSONValue(std::move(object));
}

std::string RPCOutbound::encoded() const { return CanonicalJSON::data(json()); }

}  // namespace quillory
