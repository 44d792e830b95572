#pragma once
// The JSON text messages exchanged with the relay over the Mac's one WebSocket, and the
// codec that turns them into records and back.
//
// Every message is one JSON object whose string member "t" names its type. Outbound records
// carry their type as a constant of the record; inbound records hold only their members.
// Optional members are std::optional: absent (or JSON null) on input, left out on output.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json_value.h"

namespace quillory {

namespace RelayMessages {
// WebSocket path, appended to the relay address, at which Macs connect.
inline constexpr std::string_view macPath = "/v1/mac";
// WebSocket path at which agents connect.
inline constexpr std::string_view agentPath = "/v1/agent";
// The relay may announce its version in hello's "ver"; the Mac neither sends nor checks it.
inline constexpr int protocolVersion = 1;
}  // namespace RelayMessages

// ---- Messages the Mac sends -------------------------------------------------------------

// The Mac's answer to hello: its identity, keys and a signature over authPayload.
struct AuthMessage {
    static constexpr std::string_view t = "auth";
    static constexpr std::string_view role = "mac";
    std::string id{};     // macId
    std::string edPub{};  // Base64URL of the Ed25519 public key
    std::string xPub{};   // Base64URL of the X25519 public key
    std::string name{};   // the Mac's display name
    std::string sig{};    // Base64URL Ed25519 signature of authPayload(id, nonce, ts)
    std::int64_t ts = 0;  // milliseconds since 1970, as in the signed payload
    bool operator==(const AuthMessage&) const = default;
};

// Answer to the relay's ping. The relay may send one too; it decodes to this record.
struct PongMessage {
    static constexpr std::string_view t = "pong";
    bool operator==(const PongMessage&) const = default;
};

// Announces a one-time pairing token and its lifetime in seconds.
struct PairOpenMessage {
    static constexpr std::string_view t = "pair.open";
    std::string token{};
    std::int64_t ttl = 0;
    bool operator==(const PairOpenMessage&) const = default;
};

// The user's answer to a pairing request.
struct PairDecideMessage {
    static constexpr std::string_view t = "pair.decide";
    std::string agentId{};
    bool allow = false;
    bool operator==(const PairDecideMessage&) const = default;
};

// Tells the relay to stop routing for an agent.
struct PairRevokeMessage {
    static constexpr std::string_view t = "pair.revoke";
    std::string agentId{};
    bool operator==(const PairRevokeMessage&) const = default;
};

// One sealed frame for an agent.
struct SendMessage {
    static constexpr std::string_view t = "send";
    std::string to{};    // agent id
    std::string body{};  // frame text (Base64URL)
    std::int64_t n = 0;  // the sender's running sequence number
    bool operator==(const SendMessage&) const = default;
};

// A send message read where it lies (see RelayCodec::decodeSendInPlace): views into its text.
struct SendView {
    std::string_view to{};
    std::string_view body{};  // printable ASCII without '"' and '\': its JSON string as it stands
    std::int64_t n = 0;
    bool operator==(const SendView&) const = default;
};

using RelayOutbound = std::variant<AuthMessage, PongMessage, PairOpenMessage, PairDecideMessage,
                                   PairRevokeMessage, SendMessage>;

// ---- Messages the Mac receives ----------------------------------------------------------

struct HelloMessage {
    static constexpr std::string_view t = "hello";
    std::optional<std::string> relayId{};
    std::optional<std::string> relayPub{};
    std::string nonce{};
    double ts = 0;
    std::optional<std::int64_t> ver{};
    std::optional<std::string> sig{};

    // The relay's key: relayPub when present and not empty, else relayId likewise, else none.
    std::optional<std::string> relayKey() const;
    bool operator==(const HelloMessage&) const = default;
};

struct OkMessage {
    static constexpr std::string_view t = "ok";
    std::optional<std::string> id{};
    std::optional<double> ts{};
    bool operator==(const OkMessage&) const = default;
};

struct ErrMessage {
    static constexpr std::string_view t = "err";
    std::string code{};
    std::optional<std::string> msg{};
    std::optional<std::string> to{};
    bool operator==(const ErrMessage&) const = default;
};

struct PingMessage {
    static constexpr std::string_view t = "ping";
    bool operator==(const PingMessage&) const = default;
};

struct PairRequestMessage {
    static constexpr std::string_view t = "pair.request";
    std::string agentId{};
    std::string agentEdPub{};
    std::string agentXPub{};
    std::optional<std::string> agentName{};
    std::optional<std::string> from{};  // the agent's network address as the relay saw it
    bool operator==(const PairRequestMessage&) const = default;
};

struct RecvMessage {
    static constexpr std::string_view t = "recv";
    std::string from{};  // agent id
    std::string body{};  // frame text (Base64URL)
    std::optional<std::int64_t> n{};
    bool operator==(const RecvMessage&) const = default;
};

struct PresenceMessage {
    static constexpr std::string_view t = "presence";
    std::string id{};  // agent id
    bool online = false;
    bool operator==(const PresenceMessage&) const = default;
};

// A well-formed message whose type the Mac does not know; the rest of it is not read.
struct UnknownMessage {
    std::string type{};
    bool operator==(const UnknownMessage&) const = default;
};

using RelayInbound = std::variant<HelloMessage, OkMessage, ErrMessage, PingMessage, PongMessage,
                                  PairRequestMessage, RecvMessage, PresenceMessage, UnknownMessage>;

// ---- The agent's side of the relay ----------------------------------------------------------
// Agents connect at agentPath. The relay greets them with the same signed hello; an agent proves
// its Ed25519 key, presents pairing tokens and exchanges sealed frames with the Macs that
// accepted it. hello, ok, err, ping/pong, send, recv and presence have the Mac side's shapes
// (with a Mac id where the Mac side has an agent id).

// The agent's answer to hello: the Mac's fields, with role "agent".
struct AgentAuthMessage {
    static constexpr std::string_view t = "auth";
    static constexpr std::string_view role = "agent";
    std::string id{};     // the agent id, bound by the relay to edPub on first use
    std::string edPub{};  // Base64URL of the Ed25519 public key
    std::string xPub{};   // Base64URL of the X25519 public key
    std::string name{};   // the agent's display name
    std::string sig{};    // Base64URL Ed25519 signature of authPayload(id, nonce, ts)
    std::int64_t ts = 0;  // milliseconds since 1970
    bool operator==(const AgentAuthMessage&) const = default;
};

// Presents the pairing token of a pairing code to the relay, for the Mac the code names.
struct PairMessage {
    static constexpr std::string_view t = "pair";
    std::string token{};
    std::string macId{};
    bool operator==(const PairMessage&) const = default;
};

// The Mac's decision on the agent's pairing.
struct PairedMessage {
    static constexpr std::string_view t = "paired";
    std::string macId{};
    bool allow = false;
    bool operator==(const PairedMessage&) const = default;
};

// A Mac has revoked the agent: its frames are no longer carried.
struct RevokedMessage {
    static constexpr std::string_view t = "revoked";
    std::string macId{};
    bool operator==(const RevokedMessage&) const = default;
};

using AgentOutbound = std::variant<AgentAuthMessage, PongMessage, PairMessage, SendMessage>;
using AgentInbound = std::variant<HelloMessage, OkMessage, ErrMessage, PingMessage, PairedMessage, RecvMessage,
                                  PresenceMessage, RevokedMessage, UnknownMessage>;

// The codes of the relay's err messages.
namespace RelayErrorCodes {
inline constexpr std::string_view badSig = "BAD_SIG";          // the auth signature does not verify
inline constexpr std::string_view banned = "BANNED";           // this peer is refused
inline constexpr std::string_view busy = "BUSY";               // at the connection limit
inline constexpr std::string_view idTaken = "ID_TAKEN";        // the agent id belongs to another key
inline constexpr std::string_view badToken = "BAD_TOKEN";      // unknown, expired or used pairing token
inline constexpr std::string_view notPaired = "NOT_PAIRED";    // a frame for a peer that has not accepted
inline constexpr std::string_view offline = "OFFLINE";         // the addressed peer is not connected
inline constexpr std::string_view badMessage = "BAD_MESSAGE";  // not JSON, unknown type, wrong members
inline constexpr std::string_view notAuthed = "NOT_AUTHED";    // anything but auth before ok
inline constexpr std::string_view tooMany = "TOO_MANY";        // too many pairing attempts
}  // namespace RelayErrorCodes

// ---- Codec --------------------------------------------------------------------------------

namespace RelayCodec {

// Compact JSON with members in ascending key order. No value when a text is not valid UTF-8
// or a number is not finite: such a message is not sent.
std::optional<std::string> encode(const AuthMessage& message);
std::optional<std::string> encode(const PongMessage& message);
std::optional<std::string> encode(const PairOpenMessage& message);
std::optional<std::string> encode(const PairDecideMessage& message);
std::optional<std::string> encode(const PairRevokeMessage& message);
std::optional<std::string> encode(const SendMessage& message);
std::optional<std::string> encode(const RelayOutbound& message);

// The relay's side of the conversation, for relays, agents' tools and tests. An unknown
// message is written as an object holding only its "t".
std::optional<std::string> encode(const HelloMessage& message);
std::optional<std::string> encode(const OkMessage& message);
std::optional<std::string> encode(const ErrMessage& message);
std::optional<std::string> encode(const PingMessage& message);
std::optional<std::string> encode(const PairRequestMessage& message);
std::optional<std::string> encode(const RecvMessage& message);
std::optional<std::string> encode(const PresenceMessage& message);
std::optional<std::string> encode(const UnknownMessage& message);
std::optional<std::string> encode(const RelayInbound& message);

// The agent's side, in both directions.
std::optional<std::string> encode(const AgentAuthMessage& message);
std::optional<std::string> encode(const PairMessage& message);
std::optional<std::string> encode(const PairedMessage& message);
std::optional<std::string> encode(const RevokedMessage& message);
std::optional<std::string> encode(const AgentOutbound& message);
std::optional<std::string> encode(const AgentInbound& message);

// A message from the relay. No value for text that is not a JSON object with a string "t",
// and for a known type with a required member missing or any member of the wrong JSON kind.
// Unknown types decode to UnknownMessage whatever the other members hold.
std::optional<RelayInbound> decode(std::string_view text);

// A message the Mac sends, as a relay reads it; every member is required.
std::optional<RelayOutbound> decodeOutbound(std::string_view text);

// A message an agent sends, as a relay reads it; every member is required, unknown types give
// no value.
std::optional<AgentOutbound> decodeFromAgent(std::string_view text);
// A message from the relay, as an agent reads it; unknown types (and the Mac side's own
// pair.request and pong) decode to UnknownMessage.
std::optional<AgentInbound> decodeForAgent(std::string_view text);

// Frames in bulk, read and written without copying the frame text but once, into the message
// that carries it on. A send message exactly as encode writes it, whose "to" and body are
// printable ASCII other than '"' and '\' and whose "n" lies within ±2^53 (where a double holds
// it exactly): views into text. No value for any other text; decodeOutbound and
// decodeFromAgent read every send message, to the same members where this gives any.
std::optional<SendView> decodeSendInPlace(std::string_view text);
// encode(RecvMessage{from, send.body, send.n}), with the body copied as it stands.
std::optional<std::string> encodeRecv(std::string_view from, const SendView& send);
// A recv message exactly as encode writes it, under the same conditions as decodeSendInPlace
// (and "n" present): read with its body copied once. No value for any other text; decode and
// decodeForAgent try it first and read every other recv message to the same members.
std::optional<RecvMessage> decodeRecvInPlace(std::string_view text);

// Milliseconds since 1970-01-01 UTC, rounded to the nearest integer, halves away from zero.
std::int64_t nowMilliseconds(double secondsSince1970);
std::int64_t nowMilliseconds(std::chrono::system_clock::time_point time);
std::int64_t nowMilliseconds();

// The object the Mac signs in auth: {"id", "nonce", "ts"}.
JSONValue authPayload(std::string_view id, std::string_view nonce, double ts);
// The object the relay signs in hello: {"nonce", "relayId", "ts"}.
JSONValue helloPayload(std::string_view relayId, std::string_view nonce, double ts);

}  // namespace RelayCodec

}  // namespace quillory
