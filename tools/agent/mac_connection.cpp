#include "tools/agent/mac_connection.h"

#include <utility>

namespace quillory {

MacConnection::MacConnection(AgentStore& store, const Identity& identity, PairedMac mac, Options options)
    : store_(store),
      identity_(identity),
      mac_(std::move(mac)),
      options_(options),
      floors_(store.directory() / AgentStore::replayFloorsFile, ReplayFloors::Durability::lazy),
      sent_(store.directory() / AgentStore::sentCounterFile) {}

MacConnection::~MacConnection() {
    session_.reset();
    if (connection_) connection_->close();
}

CallResult MacConnection::call(const std::string& method, const JSONValue& params, const ReplyHandler& onReply,
                               std::chrono::milliseconds limit) {
    if (std::optional<AgentError> error = ensureOpen()) return *error;
    return session_->call(method, params, onReply, limit);
}

std::variant<RequestId, AgentError> MacConnection::start(const std::string& method, const JSONValue& params,
                                                         const ReplyHandler& onReply) {
    if (std::optional<AgentError> error = ensureOpen()) return *error;
    return session_->start(method, params, onReply);
}

// Requests started on a connection that was lost and replaced are unknown to the new session.
CallResult MacConnection::finish(const RequestId& id, std::chrono::milliseconds limit) {
    return session_ ? session_->finish(id, limit) : CallResult(unknownRequest(id));
}

void MacConnection::abandon(const RequestId& id) {
    if (session_) session_->abandon(id);
}

std::optional<AgentError> MacConnection::ensureOpen() {
    if (mac_.revoked) {
        return AgentError{AgentFailure::refused, "the computer " + mac_.name + " (" + mac_.id +
                                                     ") revoked this agent's pairing; pair again with a new code"};
    }
    if (connection_ && connection_->isOpen()) return std::nullopt;
    if (session_) ids_ = session_->ids();
    session_.reset();
    const std::optional<RelayAddress> address = RelayAddress::parse(mac_.relay);
    if (!address) return AgentError{AgentFailure::data, "the stored relay address \"" + mac_.relay + "\" is not host:port"};

    connection_ = std::make_unique<RelayConnection>(identity_, store_.agentName());
    const RelayConnection::Target target{*address, mac_.relayKey,
                                         transportsToTry(*address, mac_.transport, options_.plainAllowed)};
    auto opened = connection_->open(target, options_.openLimit);
    if (auto* error = std::get_if<AgentError>(&opened)) return *error;
    if (mac_.transport != std::get<RelayTransport>(opened)) {
        mac_.transport = std::get<RelayTransport>(opened);
        store_.keep(mac_);
    }
    auto session = RequestSession::create(*connection_, identity_, mac_, [this] { markRevoked(); }, ids_, &floors_, &sent_);
    if (auto* error = std::get_if<AgentError>(&session)) return *error;
    session_ = std::move(std::get<std::unique_ptr<RequestSession>>(session));
    return std::nullopt;
}

void MacConnection::markRevoked() {
    mac_.revoked = true;
    store_.keep(mac_);
}

}  // namespace quillory
