#include "tools/agent/request_session.h"

#include <utility>

#include "core/base64url.h"
#include "tools/agent/event_wait.h"

namespace quillory {

namespace {

// The request's members in their canonical order, around the id, method and parameters.
constexpr std::string_view kRequestHead = R"({"id":)";
constexpr std::string_view kRequestMethod = R"(,"m":)";
constexpr std::string_view kRequestParams = R"(,"p":)";

AgentError revokedError(const std::string& macId) {
    return {AgentFailure::refused, "the computer " + macId + " revoked this agent's pairing; pair again with a new code"};
}

}  // namespace

std::variant<std::unique_ptr<RequestSession>, AgentError> RequestSession::create(RelayConnection& connection,
                                                                                const Identity& identity,
                                                                                const PairedMac& mac,
                                                                                OnRevoked onRevoked,
                                                                                RequestIds ids,
                                                                                ReplayFloors* floors,
                                                                                SentCounter* sent) {
    const std::optional<Bytes> macKey = Base64URL::decode(mac.xPub);
    if (!macKey) return AgentError{AgentFailure::data, "the stored key of the computer " + mac.id + " is not Base64URL"};
    E2EResult<E2ESession> e2e = E2ESession::forMac(identity.agreement(), identity.macId(), mac.id, *macKey);
    if (!e2e) {
        return AgentError{AgentFailure::data,
                          "cannot make an end-to-end key with the computer " + mac.id + ": " + e2e.error().text()};
    }
    if (floors != nullptr) e2e->refuseUpTo(floors->floor(mac.id, mac.xPub));
    if (sent != nullptr) e2e->setCounterClaim([sent](std::uint64_t proposed) { return sent->claim(proposed); });
    return std::unique_ptr<RequestSession>(
        new RequestSession(connection, std::move(*e2e), mac, std::move(onRevoked), std::move(ids), floors));
}

RequestSession::RequestSession(RelayConnection& connection, E2ESession e2e, const PairedMac& mac,
                               OnRevoked onRevoked, RequestIds ids, ReplayFloors* floors)
    : connection_(connection),
      e2e_(std::move(e2e)),
      macId_(mac.id),
      macKey_(mac.xPub),
      floors_(floors),
      onRevoked_(std::move(onRevoked)),
      ids_(std::move(ids)) {
    connection_.setHandlers({
        [this](const AgentInbound& message) { receive(message); },
        [this](const std::string& reason) {
            endAll({AgentFailure::unavailable, "lost the connection to the relay: " + reason});
        },
    });
}

RequestSession::~RequestSession() { connection_.setHandlers({}); }

std::string RequestSession::requestText(const RequestId& id, const std::string& method, const JSONValue& params) {
    std::string text(kRequestHead);
    CanonicalJSON::appendQuoted(text, id);
    text += kRequestMethod;
    CanonicalJSON::appendQuoted(text, method);
    text += kRequestParams;
    CanonicalJSON::append(text, params);
    text += '}';
    return text;
}

CallResult RequestSession::call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                                std::chrono::milliseconds limit) {
    std::variant<RequestId, AgentError> started = start(method, params, onReply);
    if (auto* error = std::get_if<AgentError>(&started)) return *error;
    return finish(std::get<RequestId>(started), limit);
}

std::variant<RequestId, AgentError> RequestSession::start(const std::string& method, const JSONValue& params,
                                                          const ReplyHandler& onReply) {
    if (ended_) return *ended_;
    RequestId id = ids_.next();
    E2EResult<std::string> frame = e2e_.seal(requestText(id, method, params));
    if (!frame) {
        return AgentError{AgentFailure::data, "the request is too large for one frame (at most " +
                                                  std::to_string(E2ESession::maxPlaintext) + " bytes)"};
    }
    if (!connection_.send(SendMessage{macId_, std::move(*frame), ++sequence_})) {
        return AgentError{AgentFailure::unavailable, "the connection to the relay is not open"};
    }
    pending_[id] = Pending{onReply, std::nullopt, method};
    return id;
}

CallResult RequestSession::finish(const RequestId& id, std::chrono::milliseconds limit) {
    const auto found = pending_.find(id);
    if (found == pending_.end()) return unknownRequest(id);
    Pending& pending = found->second;
    const bool answered = waitUntil([&pending] { return pending.outcome.has_value(); }, limit);
    CallResult outcome = answered ? std::move(*pending.outcome)
                                  : CallResult(AgentError{AgentFailure::timedOut,
                                                          pending.method + ": no answer from the computer within " +
                                                              std::to_string(limit.count() / 1000) + " s"});
    pending_.erase(id);
    return outcome;
}

void RequestSession::abandon(const RequestId& id) { pending_.erase(id); }

namespace {

// The reply in a parsed frame; its body is moved out, not copied (a file piece is most of it).
std::optional<RPCOutbound> replyFrom(std::optional<JSONValue> value) {
    JSONValue::Object* members = value ? value->objectValue() : nullptr;
    if (members == nullptr) return std::nullopt;
    const JSONValue* id = (*value)["id"];
    if (id == nullptr || !id->stringPointer()) return std::nullopt;
    if (const auto body = members->find("s"); body != members->end()) {
        return RPCOutbound::stream(*id->stringPointer(), std::move(body->second));
    }
    if (const auto body = members->find("r"); body != members->end()) {
        return RPCOutbound::response(*id->stringPointer(), std::move(body->second));
    }
    const JSONValue* failure = (*value)["e"];
    if (failure == nullptr) return std::nullopt;
    const JSONValue* code = (*failure)["code"];
    const JSONValue* message = (*failure)["msg"];
    if (code == nullptr || !code->stringPointer()) return std::nullopt;
    return RPCOutbound::failure(*id->stringPointer(), *code->stringPointer(),
                                message && message->stringPointer() ? *message->stringPointer() : std::string());
}

}  // namespace

std::optional<RPCOutbound> RequestSession::readReply(std::string_view plaintext) {
    return replyFrom(JSONValue::parse(plaintext));
}

std::optional<RPCOutbound> RequestSession::readReply(Bytes&& plaintext) {
    const std::size_t size = plaintext.size();
    plaintext.resize(size + JSONValue::kParsePadding, ' ');
    return replyFrom(JSONValue::parsePadded(std::string_view(reinterpret_cast<const char*>(plaintext.data()), size)));
}

void RequestSession::receive(const AgentInbound& message) {
    if (const auto* recv = std::get_if<RecvMessage>(&message)) {
        receiveFrame(*recv);
    } else if (const auto* err = std::get_if<ErrMessage>(&message)) {
        receiveErr(*err);
    } else if (const auto* revoked = std::get_if<RevokedMessage>(&message); revoked && revoked->macId == macId_) {
        endAll(revokedError(macId_));
        if (onRevoked_) onRevoked_();
    }
}

// Frames that do not open, or answer no request of ours, are dropped: the relay could send
// anything, and only the Mac's key makes a frame that opens. A frame that opens may still answer
// another run of this agent (same keys, same Mac): its id, which this run never sent, tells.
void RequestSession::receiveFrame(const RecvMessage& recv) {
    if (recv.from != macId_) return;
    E2EResult<Bytes> plaintext = e2e_.open(std::string_view(recv.body));
    if (!plaintext) return;
    if (floors_ != nullptr) floors_->admit(macId_, macKey_, e2e_.highestReceivedCounter());
    // Read in place: the opened frame has room for the reader's padding.
    std::optional<RPCOutbound> reply = readReply(std::move(*plaintext));
    if (!reply) return;
    const auto found = pending_.find(reply->id());
    if (found == pending_.end() || found->second.outcome) return;
    Pending& pending = found->second;
    if (pending.onReply) pending.onReply(*reply);
    // Moved, not copied: a file piece's body is most of the frame.
    RPCOutbound::Value value = std::move(*reply).takeValue();
    if (auto* response = std::get_if<RPCOutbound::Response>(&value)) {
        pending.outcome = std::move(response->body);
    } else if (const auto* failure = std::get_if<RPCOutbound::Failure>(&value)) {
        pending.outcome = AgentError::fromMac(failure->code, failure->message);
    }
}

// The relay names the Mac a refused frame was for, not the request: every waiting call ends.
void RequestSession::receiveErr(const ErrMessage& err) {
    if (err.to && *err.to != macId_) return;
    if (err.code == RelayErrorCodes::notPaired) {
        failPending({AgentFailure::refused, "the computer " + macId_ +
                                                " does not accept this agent (the pairing was revoked or never"
                                                " completed); pair again with a new code"});
    } else if (err.code == RelayErrorCodes::offline) {
        failPending({AgentFailure::unavailable, "the computer " + macId_ + " is offline"});
    } else {
        failPending({AgentFailure::protocol,
                     "the relay refused the request: " + err.code + (err.msg ? " " + *err.msg : std::string())});
    }
}

void RequestSession::failPending(const AgentError& error) {
    for (auto& [id, pending] : pending_) {
        if (!pending.outcome) pending.outcome = error;
    }
}

void RequestSession::endAll(const AgentError& error) {
    ended_ = error;
    failPending(error);
}

}  // namespace quillory
