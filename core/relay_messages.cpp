#include "core/relay_messages.h"

#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "core/unicode.h"

namespace quillory {

std::optional<std::string> HelloMessage::relayKey() const {
    if (relayPub && !relayPub->empty()) return relayPub;
    if (relayId && !relayId->empty()) return relayId;
    return std::nullopt;
}

namespace RelayCodec {
namespace {

// ---- Writing ----------------------------------------------------------------------------

// Written exactly, not through a double, so large sequence numbers survive.
void appendInteger(std::string& out, std::int64_t value) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// The fixed parts of a send message as encode writes it, around its quoted body, n and quoted to.
constexpr std::string_view kSendBodyKey = R"({"body":)";
// The fixed parts of a recv message around its body, "from" and "n".
constexpr std::string_view kRecvStart = R"({"body":")";
constexpr std::string_view kRecvFromKey = R"(","from":")";
constexpr std::string_view kRecvNKey = R"(","n":)";
constexpr std::string_view kRecvEnd = R"(,"t":"recv"})";
constexpr std::string_view kSendNKey = R"(,"n":)";
constexpr std::string_view kSendToKey = R"(,"t":"send","to":)";
constexpr std::string_view kSendEnd = "}";
// Room for the members of a send or recv message around its body.
constexpr std::size_t kEnvelopeRoom = 48;

// Collects the members of one message and writes them compactly in ascending key order.
// Integers are written exactly (not through a double) so large sequence numbers survive.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string_view type) { string("t", type); }

    void string(std::string_view key, std::string_view value) {
        if (!Unicode::isValidUTF8(value)) {
            valid_ = false;
            return;
        }
        std::string text;
        CanonicalJSON::appendQuoted(text, value);
        members_[key] = std::move(text);
    }
    void optionalString(std::string_view key, const std::optional<std::string>& value) {
        if (value) string(key, *value);
    }
    void integer(std::string_view key, std::int64_t value) {
        std::string text;
        appendInteger(text, value);
        members_[key] = std::move(text);
    }
    void optionalInteger(std::string_view key, const std::optional<std::int64_t>& value) {
        if (value) integer(key, *value);
    }
    void number(std::string_view key, double value) {
        if (!std::isfinite(value)) {
            valid_ = false;
            return;
        }
        std::string text;
        CanonicalJSON::appendNumber(text, value);
        members_[key] = std::move(text);
    }
    void optionalNumber(std::string_view key, const std::optional<double>& value) {
        if (value) number(key, *value);
    }
    void boolean(std::string_view key, bool value) { members_[key] = value ? "true" : "false"; }

    std::optional<std::string> text() const {
        if (!valid_) return std::nullopt;
        std::string out = "{";
        for (const auto& [key, value] : members_) {
            if (out.size() > 1) out += ',';
            CanonicalJSON::appendQuoted(out, key);
            out += ':';
            out += value;
        }
        out += '}';
        return out;
    }

private:
    // Keys are ASCII, so byte order is the ascending order the relay expects.
    std::map<std::string_view, std::string> members_;
    bool valid_ = true;
};

// ---- Reading ----------------------------------------------------------------------------

template <class T>
std::optional<T> valueAs(const JSONValue& value);

template <>
std::optional<std::string> valueAs<std::string>(const JSONValue& value) {
    return value.stringValue();
}
template <>
std::optional<double> valueAs<double>(const JSONValue& value) {
    return value.doubleValue();
}
template <>
std::optional<bool> valueAs<bool>(const JSONValue& value) {
    return value.boolValue();
}
// An integer member must be a whole number that fits 64 bits; 2.5 or "5" is the wrong kind.
template <>
std::optional<std::int64_t> valueAs<std::int64_t>(const JSONValue& value) {
    constexpr double limit = 9223372036854775808.0;  // 2^63
    std::optional<double> x = value.doubleValue();
    if (!x || !std::isfinite(*x) || std::trunc(*x) != *x || *x < -limit || *x >= limit) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*x);
}

// Reads the members of one message object; any failure marks the whole record unreadable.
class MemberReader {
public:
    explicit MemberReader(const JSONValue& object) : object_(object) {}

    // Absent, null or of another kind: the record fails.
    template <class T>
    T required(std::string_view key) {
        if (const JSONValue* member = object_[key]) {
            if (std::optional<T> value = valueAs<T>(*member)) return std::move(*value);
        }
        ok_ = false;
        return T{};
    }

    // Absent or null: empty. Present with another kind: the record fails.
    template <class T>
    std::optional<T> optional(std::string_view key) {
        const JSONValue* member = object_[key];
        if (!member || member->isNull()) return std::nullopt;
        std::optional<T> value = valueAs<T>(*member);
        if (!value) ok_ = false;
        return value;
    }

    bool ok() const { return ok_; }

private:
    const JSONValue& object_;
    bool ok_ = true;
};

template <class Record, class Variant>
std::optional<Variant> finish(const MemberReader& reader, Record record) {
    if (!reader.ok()) return std::nullopt;
    return Variant(std::move(record));
}

std::optional<RelayInbound> readHello(MemberReader& r) {
    HelloMessage m;
    m.relayId = r.optional<std::string>("relayId");
    m.relayPub = r.optional<std::string>("relayPub");
    m.nonce = r.required<std::string>("nonce");
    m.ts = r.required<double>("ts");
    m.ver = r.optional<std::int64_t>("ver");
    m.sig = r.optional<std::string>("sig");
    return finish<HelloMessage, RelayInbound>(r, std::move(m));
}

std::optional<RelayInbound> readOk(MemberReader& r) {
    OkMessage m;
    m.id = r.optional<std::string>("id");
    m.ts = r.optional<double>("ts");
    return finish<OkMessage, RelayInbound>(r, std::move(m));
}

std::optional<RelayInbound> readErr(MemberReader& r) {
    ErrMessage m;
    m.code = r.required<std::string>("code");
    m.msg = r.optional<std::string>("msg");
    m.to = r.optional<std::string>("to");
    return finish<ErrMessage, RelayInbound>(r, std::move(m));
}

std::optional<RelayInbound> readPing(MemberReader&) { return RelayInbound(PingMessage{}); }
std::optional<RelayInbound> readPong(MemberReader&) { return RelayInbound(PongMessage{}); }

std::optional<RelayInbound> readPairRequest(MemberReader& r) {
    PairRequestMessage m;
    m.agentId = r.required<std::string>("agentId");
    m.agentEdPub = r.required<std::string>("agentEdPub");
    m.agentXPub = r.required<std::string>("agentXPub");
    m.agentName = r.optional<std::string>("agentName");
    m.from = r.optional<std::string>("from");
    return finish<PairRequestMessage, RelayInbound>(r, std::move(m));
}

std::optional<RelayInbound> readRecv(MemberReader& r) {
    RecvMessage m;
    m.from = r.required<std::string>("from");
    m.body = r.required<std::string>("body");
    m.n = r.optional<std::int64_t>("n");
    return finish<RecvMessage, RelayInbound>(r, std::move(m));
}

std::optional<RelayInbound> readPresence(MemberReader& r) {
    PresenceMessage m;
    m.id = r.required<std::string>("id");
    m.online = r.required<bool>("online");
    return finish<PresenceMessage, RelayInbound>(r, std::move(m));
}

std::optional<RelayOutbound> readAuth(MemberReader& r) {
    AuthMessage m;
    // The record can only say "mac"; any other role is not one of our messages.
    bool isMac = r.required<std::string>("role") == AuthMessage::role;
    m.id = r.required<std::string>("id");
    m.edPub = r.required<std::string>("edPub");
    m.xPub = r.required<std::string>("xPub");
    m.name = r.required<std::string>("name");
    m.sig = r.required<std::string>("sig");
    m.ts = r.required<std::int64_t>("ts");
    if (!isMac) return std::nullopt;
    return finish<AuthMessage, RelayOutbound>(r, std::move(m));
}

std::optional<RelayOutbound> readOutboundPong(MemberReader&) { return RelayOutbound(PongMessage{}); }

std::optional<RelayOutbound> readPairOpen(MemberReader& r) {
    PairOpenMessage m;
    m.token = r.required<std::string>("token");
    m.ttl = r.required<std::int64_t>("ttl");
    return finish<PairOpenMessage, RelayOutbound>(r, std::move(m));
}

std::optional<RelayOutbound> readPairDecide(MemberReader& r) {
    PairDecideMessage m;
    m.agentId = r.required<std::string>("agentId");
    m.allow = r.required<bool>("allow");
    return finish<PairDecideMessage, RelayOutbound>(r, std::move(m));
}

std::optional<RelayOutbound> readPairRevoke(MemberReader& r) {
    PairRevokeMessage m;
    m.agentId = r.required<std::string>("agentId");
    return finish<PairRevokeMessage, RelayOutbound>(r, std::move(m));
}

std::optional<RelayOutbound> readSend(MemberReader& r) {
    SendMessage m;
    m.to = r.required<std::string>("to");
    m.body = r.required<std::string>("body");
    m.n = r.required<std::int64_t>("n");
    return finish<SendMessage, RelayOutbound>(r, std::move(m));
}

std::optional<AgentOutbound> readAgentAuth(MemberReader& r) {
    AgentAuthMessage m;
    bool isAgent = r.required<std::string>("role") == AgentAuthMessage::role;
    m.id = r.required<std::string>("id");
    m.edPub = r.required<std::string>("edPub");
    m.xPub = r.required<std::string>("xPub");
    m.name = r.required<std::string>("name");
    m.sig = r.required<std::string>("sig");
    m.ts = r.required<std::int64_t>("ts");
    if (!isAgent) return std::nullopt;
    return finish<AgentAuthMessage, AgentOutbound>(r, std::move(m));
}

std::optional<AgentOutbound> readAgentPong(MemberReader&) { return AgentOutbound(PongMessage{}); }

std::optional<AgentOutbound> readPair(MemberReader& r) {
    PairMessage m;
    m.token = r.required<std::string>("token");
    m.macId = r.required<std::string>("macId");
    return finish<PairMessage, AgentOutbound>(r, std::move(m));
}

std::optional<AgentOutbound> readAgentSend(MemberReader& r) {
    SendMessage m;
    m.to = r.required<std::string>("to");
    m.body = r.required<std::string>("body");
    m.n = r.required<std::int64_t>("n");
    return finish<SendMessage, AgentOutbound>(r, std::move(m));
}

std::optional<AgentInbound> readPaired(MemberReader& r) {
    PairedMessage m;
    m.macId = r.required<std::string>("macId");
    m.allow = r.required<bool>("allow");
    return finish<PairedMessage, AgentInbound>(r, std::move(m));
}

std::optional<AgentInbound> readRevoked(MemberReader& r) {
    RevokedMessage m;
    m.macId = r.required<std::string>("macId");
    return finish<RevokedMessage, AgentInbound>(r, std::move(m));
}

template <class Variant>
struct Reader {
    std::string_view type;
    std::optional<Variant> (*read)(MemberReader&);
};

constexpr Reader<RelayInbound> kInboundReaders[] = {
    {HelloMessage::t, readHello},
    {OkMessage::t, readOk},
    {ErrMessage::t, readErr},
    {PingMessage::t, readPing},
    {PongMessage::t, readPong},
    {PairRequestMessage::t, readPairRequest},
    {RecvMessage::t, readRecv},
    {PresenceMessage::t, readPresence},
};

constexpr Reader<RelayOutbound> kOutboundReaders[] = {
    {AuthMessage::t, readAuth},
    {PongMessage::t, readOutboundPong},
    {PairOpenMessage::t, readPairOpen},
    {PairDecideMessage::t, readPairDecide},
    {PairRevokeMessage::t, readPairRevoke},
    {SendMessage::t, readSend},
};

constexpr Reader<AgentOutbound> kFromAgentReaders[] = {
    {AgentAuthMessage::t, readAgentAuth},
    {PongMessage::t, readAgentPong},
    {PairMessage::t, readPair},
    {SendMessage::t, readAgentSend},
};

constexpr Reader<AgentInbound> kForAgentReaders[] = {
    {PairedMessage::t, readPaired},
    {RevokedMessage::t, readRevoked},
};

// The parsed object and its type, or nothing when the text is not an object with a string "t".
std::optional<std::pair<JSONValue, std::string>> typedObject(std::string_view text) {
    std::optional<JSONValue> value = JSONValue::parse(text);
    if (!value || !value->objectValue()) return std::nullopt;
    const JSONValue* type = (*value)["t"];
    if (!type || !type->stringPointer()) return std::nullopt;
    std::string name = *type->stringPointer();
    return std::pair{std::move(*value), std::move(name)};
}

// ---- Reading in place -------------------------------------------------------------------

// The largest magnitude up to which every integer is a double: the general reader reads "n" as a
// double, so a larger one may come out of it changed.
constexpr std::int64_t kLargestExactInteger = std::int64_t{1} << 53;

// Whether text stands between quotation marks in JSON as it is, as the canonical writer writes
// it, and reads back as itself: printable ASCII other than '"' and '\'. No early exit, so that
// the compiler checks many bytes at a time.
// Checked 32 bytes at a time where the processor can; frames are the bulk of a relay's work. Not
// under ThreadSanitizer: it instruments the clones' resolver, which the dynamic loader runs
// before the sanitizer is set up, and every program that links this would crash at its start.
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
bool isPlainJSONText(std::string_view text) {
    unsigned char stops = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        const auto outsidePrintable = static_cast<unsigned char>(c - 0x20) > 0x7E - 0x20;
        stops |= static_cast<unsigned char>(outsidePrintable | (c == '"') | (c == '\\'));
    }
    return stops == 0;
}

bool takePrefix(std::string_view& text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool takeSuffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    text.remove_suffix(suffix.size());
    return true;
}

// The part of text after its last c, taken off; text keeps c. Empty when there is no c.
std::string_view takeAfterLast(std::string_view& text, char c) {
    const std::size_t found = text.rfind(c);
    if (found == std::string_view::npos) return {};
    const std::string_view after = text.substr(found + 1);
    text = text.substr(0, found + 1);
    return after;
}

// An integer as appendInteger writes it (no sign but '-', no leading zero, no "-0"), within
// ±kLargestExactInteger.
std::optional<std::int64_t> exactInteger(std::string_view text) {
    std::int64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc{} || n > kLargestExactInteger || n < -kLargestExactInteger) return std::nullopt;
    std::string canonical;
    appendInteger(canonical, n);
    if (canonical != text) return std::nullopt;
    return n;
}

}  // namespace

// ---- Encoding ---------------------------------------------------------------------------

std::optional<std::string> encode(const AuthMessage& message) {
    ObjectWriter w(AuthMessage::t);
    w.string("role", AuthMessage::role);
    w.string("id", message.id);
    w.string("edPub", message.edPub);
    w.string("xPub", message.xPub);
    w.string("name", message.name);
    w.string("sig", message.sig);
    w.integer("ts", message.ts);
    return w.text();
}

std::optional<std::string> encode(const PongMessage&) { return ObjectWriter(PongMessage::t).text(); }

std::optional<std::string> encode(const PairOpenMessage& message) {
    ObjectWriter w(PairOpenMessage::t);
    w.string("token", message.token);
    w.integer("ttl", message.ttl);
    return w.text();
}

std::optional<std::string> encode(const PairDecideMessage& message) {
    ObjectWriter w(PairDecideMessage::t);
    w.string("agentId", message.agentId);
    w.boolean("allow", message.allow);
    return w.text();
}

std::optional<std::string> encode(const PairRevokeMessage& message) {
    ObjectWriter w(PairRevokeMessage::t);
    w.string("agentId", message.agentId);
    return w.text();
}

// The bulk of all traffic: written in one pass into one buffer, members in the order the
// general writer would sort them (body, n, t, to).
std::optional<std::string> encode(const SendMessage& message) {
    if (!Unicode::isValidUTF8(message.body) || !Unicode::isValidUTF8(message.to)) return std::nullopt;
    std::string out;
    out.reserve(message.body.size() + message.to.size() + kEnvelopeRoom);
    out += kSendBodyKey;
    CanonicalJSON::appendQuoted(out, message.body);
    out += kSendNKey;
    appendInteger(out, message.n);
    out += kSendToKey;
    CanonicalJSON::appendQuoted(out, message.to);
    out += kSendEnd;
    return out;
}

std::optional<std::string> encode(const RelayOutbound& message) {
    return std::visit([](const auto& m) { return encode(m); }, message);
}

std::optional<std::string> encode(const HelloMessage& message) {
    ObjectWriter w(HelloMessage::t);
    w.optionalString("relayId", message.relayId);
    w.optionalString("relayPub", message.relayPub);
    w.string("nonce", message.nonce);
    w.number("ts", message.ts);
    w.optionalInteger("ver", message.ver);
    w.optionalString("sig", message.sig);
    return w.text();
}

std::optional<std::string> encode(const OkMessage& message) {
    ObjectWriter w(OkMessage::t);
    w.optionalString("id", message.id);
    w.optionalNumber("ts", message.ts);
    return w.text();
}

std::optional<std::string> encode(const ErrMessage& message) {
    ObjectWriter w(ErrMessage::t);
    w.string("code", message.code);
    w.optionalString("msg", message.msg);
    w.optionalString("to", message.to);
    return w.text();
}

std::optional<std::string> encode(const PingMessage&) { return ObjectWriter(PingMessage::t).text(); }

std::optional<std::string> encode(const PairRequestMessage& message) {
    ObjectWriter w(PairRequestMessage::t);
    w.string("agentId", message.agentId);
    w.string("agentEdPub", message.agentEdPub);
    w.string("agentXPub", message.agentXPub);
    w.optionalString("agentName", message.agentName);
    w.optionalString("from", message.from);
    return w.text();
}

std::optional<std::string> encode(const RecvMessage& message) {
    ObjectWriter w(RecvMessage::t);
    w.string("from", message.from);
    w.string("body", message.body);
    w.optionalInteger("n", message.n);
    return w.text();
}

std::optional<std::string> encode(const PresenceMessage& message) {
    ObjectWriter w(PresenceMessage::t);
    w.string("id", message.id);
    w.boolean("online", message.online);
    return w.text();
}

std::optional<std::string> encode(const UnknownMessage& message) {
    return ObjectWriter(message.type).text();
}

std::optional<std::string> encode(const RelayInbound& message) {
    return std::visit([](const auto& m) { return encode(m); }, message);
}

std::optional<std::string> encode(const AgentAuthMessage& message) {
    ObjectWriter w(AgentAuthMessage::t);
    w.string("role", AgentAuthMessage::role);
    w.string("id", message.id);
    w.string("edPub", message.edPub);
    w.string("xPub", message.xPub);
    w.string("name", message.name);
    w.string("sig", message.sig);
    w.integer("ts", message.ts);
    return w.text();
}

std::optional<std::string> encode(const PairMessage& message) {
    ObjectWriter w(PairMessage::t);
    w.string("token", message.token);
    w.string("macId", message.macId);
    return w.text();
}

std::optional<std::string> encode(const PairedMessage& message) {
    ObjectWriter w(PairedMessage::t);
    w.string("macId", message.macId);
    w.boolean("allow", message.allow);
    return w.text();
}

std::optional<std::string> encode(const RevokedMessage& message) {
    ObjectWriter w(RevokedMessage::t);
    w.string("macId", message.macId);
    return w.text();
}

std::optional<std::string> encode(const AgentOutbound& message) {
    return std::visit([](const auto& m) { return encode(m); }, message);
}

std::optional<std::string> encode(const AgentInbound& message) {
    return std::visit([](const auto& m) { return encode(m); }, message);
}

// ---- Decoding ---------------------------------------------------------------------------

std::optional<RelayInbound> decode(std::string_view text) {
    if (std::optional<RecvMessage> recv = decodeRecvInPlace(text)) return RelayInbound(std::move(*recv));
    auto typed = typedObject(text);
    if (!typed) return std::nullopt;
    auto& [object, type] = *typed;
    for (const auto& reader : kInboundReaders) {
        if (reader.type == type) {
            MemberReader members(object);
            return reader.read(members);
        }
    }
    return RelayInbound(UnknownMessage{std::move(type)});
}

std::optional<RelayOutbound> decodeOutbound(std::string_view text) {
    auto typed = typedObject(text);
    if (!typed) return std::nullopt;
    const auto& [object, type] = *typed;
    for (const auto& reader : kOutboundReaders) {
        if (reader.type == type) {
            MemberReader members(object);
            return reader.read(members);
        }
    }
    return std::nullopt;
}

std::optional<AgentOutbound> decodeFromAgent(std::string_view text) {
    auto typed = typedObject(text);
    if (!typed) return std::nullopt;
    const auto& [object, type] = *typed;
    for (const auto& reader : kFromAgentReaders) {
        if (reader.type == type) {
            MemberReader members(object);
            return reader.read(members);
        }
    }
    return std::nullopt;
}

std::optional<AgentInbound> decodeForAgent(std::string_view text) {
    // Frames in bulk: read once, not parsed twice (here, then as a shared message below).
    if (std::optional<RecvMessage> recv = decodeRecvInPlace(text)) return AgentInbound(std::move(*recv));
    auto typed = typedObject(text);
    if (!typed) return std::nullopt;
    auto& [object, type] = *typed;
    for (const auto& reader : kForAgentReaders) {
        if (reader.type == type) {
            MemberReader members(object);
            return reader.read(members);
        }
    }
    // The messages both sides share read as the Mac's do; the Mac's own are unknown here.
    std::optional<RelayInbound> shared = decode(text);
    if (!shared) return std::nullopt;
    const std::string& name = typed->second;  // clang 14 cannot capture a structured binding
    return std::visit(
        [&name](auto&& message) -> std::optional<AgentInbound> {
            using M = std::decay_t<decltype(message)>;
            if constexpr (std::is_same_v<M, PongMessage> || std::is_same_v<M, PairRequestMessage>) {
                return AgentInbound(UnknownMessage{name});
            } else {
                return AgentInbound(std::move(message));
            }
        },
        std::move(*shared));
}

// ---- Frames in bulk ---------------------------------------------------------------------

// Read from both ends: everything but the body is short, and as the body holds no quotation
// mark, the last one before the end opens "to" and the parts between are fixed. The body is then
// looked at once, by the check.
std::optional<SendView> decodeSendInPlace(std::string_view text) {
    if (!takePrefix(text, kSendBodyKey) || !takePrefix(text, "\"") || !takeSuffix(text, kSendEnd) ||
        !takeSuffix(text, "\"")) {
        return std::nullopt;
    }
    const std::string_view to = takeAfterLast(text, '"');
    if (!takeSuffix(text, "\"") || !takeSuffix(text, kSendToKey)) return std::nullopt;
    const std::string_view n = takeAfterLast(text, ':');
    if (!takeSuffix(text, kSendNKey) || !takeSuffix(text, "\"")) return std::nullopt;
    const std::optional<std::int64_t> number = exactInteger(n);
    if (!number || !isPlainJSONText(to) || !isPlainJSONText(text)) return std::nullopt;
    return SendView{.to = to, .body = text, .n = *number};
}

// Members in the order the general writer sorts them: body, from, n, t.
std::optional<std::string> encodeRecv(std::string_view from, const SendView& send) {
    if (!Unicode::isValidUTF8(from)) return std::nullopt;
    std::string out;
    out.reserve(send.body.size() + from.size() + kEnvelopeRoom);
    out += R"({"body":")";
    out += send.body;
    out += R"(","from":)";
    CanonicalJSON::appendQuoted(out, from);
    out += R"(,"n":)";
    appendInteger(out, send.n);
    out += R"(,"t":"recv"})";
    return out;
}

// The recv message as encode and encodeRecv write it: {"body":"B","from":"F","n":N,"t":"recv"}.
// Read from both ends like a send: only the body is long.
std::optional<RecvMessage> decodeRecvInPlace(std::string_view text) {
    if (!takePrefix(text, kRecvStart) || !takeSuffix(text, kRecvEnd)) return std::nullopt;
    const std::string_view n = takeAfterLast(text, ':');
    if (!takeSuffix(text, kRecvNKey)) return std::nullopt;
    const std::string_view from = takeAfterLast(text, '"');
    if (!takeSuffix(text, kRecvFromKey)) return std::nullopt;
    const std::optional<std::int64_t> number = exactInteger(n);
    if (!number || !isPlainJSONText(from) || !isPlainJSONText(text)) return std::nullopt;
    return RecvMessage{.from = std::string(from), .body = std::string(text), .n = *number};
}

// ---- Time and signed payloads -----------------------------------------------------------

std::int64_t nowMilliseconds(double secondsSince1970) {
    constexpr double limit = 9223372036854775807.0;
    double ms = std::round(secondsSince1970 * 1000.0);  // std::round: halves away from zero
    if (std::isnan(ms)) return 0;
    if (ms >= limit) return INT64_MAX;
    if (ms <= -limit) return INT64_MIN;
    return static_cast<std::int64_t>(ms);
}

std::int64_t nowMilliseconds(std::chrono::system_clock::time_point time) {
    // Whole nanoseconds, so the half-millisecond boundary is decided exactly.
    using namespace std::chrono;
    const std::int64_t ns = duration_cast<nanoseconds>(time.time_since_epoch()).count();
    std::int64_t ms = ns / 1'000'000;
    const std::int64_t rest = ns % 1'000'000;
    if (rest >= 500'000) ++ms;
    if (rest <= -500'000) --ms;
    return ms;
}

std::int64_t nowMilliseconds() { return nowMilliseconds(std::chrono::system_clock::now()); }

JSONValue authPayload(std::string_view id, std::string_view nonce, double ts) {
    JSONValue::Object object;
    object.emplace("id", JSONValue(id));
    object.emplace("nonce", JSONValue(nonce));
    object.emplace("ts", JSONValue(ts));
    return JSONValue(std::move(object));
}

JSONValue helloPayload(std::string_view relayId, std::string_view nonce, double ts) {
    JSONValue::Object object;
    object.emplace("nonce", JSONValue(nonce));
    object.emplace("relayId", JSONValue(relayId));
    object.emplace("ts", JSONValue(ts));
    return JSONValue(std::move(object));
}

}  // namespace RelayCodec
}  // namespace quillory
