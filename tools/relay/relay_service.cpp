#include "tools/relay/relay_service.h"

#include <algorithm>
#include <optional>
#include <span>
#include <variant>

#include "core/base64url.h"
#include "core/relay_messages.h"
#include "tools/relay/relay_key_file.h"

namespace quillory {

namespace {

namespace Codes = RelayErrorCodes;

constexpr std::size_t kNonceBytes = 16;
constexpr std::size_t kKeyBytes = 32;
// Ids travel in logs and are keys of the state file, where a JSON object would merge two ids
// that are the same Unicode text spelled differently: plain ASCII only.
constexpr std::size_t kMaxIdLength = 128;
constexpr std::string_view kIdCharacters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._:-";
// Names are shown to the user when an agent pairs.
constexpr std::size_t kMaxNameBytes = 256;
constexpr std::size_t kMaxTokenLength = 256;

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

constexpr std::string_view sideName(PeerSide side) { return side == PeerSide::mac ? "mac" : "agent"; }

PeerAddress macAddress(std::string id) { return PeerAddress{PeerSide::mac, std::move(id)}; }
PeerAddress agentAddress(std::string id) { return PeerAddress{PeerSide::agent, std::move(id)}; }

bool isValidId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxIdLength && id.find_first_not_of(kIdCharacters) == std::string_view::npos;
}

bool isKey(std::string_view text) {
    const std::optional<Bytes> bytes = Base64URL::decode(text);
    return bytes && bytes->size() == kKeyBytes;
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The recv message that carries a frame from the peer with id from on; none when it cannot be
// written.
std::optional<std::string> recvOf(const std::string& from, const SendMessage& send) {
    return RelayCodec::encode(RecvMessage{from, send.body, send.n});
}

}  // namespace

// One connection and what the relay knows of it. Once authenticated it is the router's
// endpoint for its address.
class RelayService::Peer final : public RelayRouter::Endpoint {
public:
    Peer(RelayService& service, RelayConnection& connection, PeerSide side, std::uint64_t serial, std::string from,
         std::optional<std::string> group)
        : service(service),
          connection(connection),
          side(side),
          serial(serial),
          from(std::move(from)),
          group(std::move(group)) {}

    void deliver(const std::string& text) override {
        if (!closing) connection.sendText(text);
    }
    void replaced() override {
        service.log("replace " + std::string(sideName(side)) + " " + address.id + " " + from);
        service.close(*this, QWebSocketProtocol::CloseCodeNormal, "replaced by a newer connection");
    }

    RelayService& service;
    RelayConnection& connection;
    const PeerSide side;
    const std::uint64_t serial;  // names the connection to tasks that may outlive it
    const std::string from;
    const std::optional<std::string> group;  // counted in the address limits; none for loopback
    std::string nonce;
    std::optional<Place> place;  // from the login on (the id is bound from then on)
    bool authenticated = false;  // from ok on
    bool closing = false;
    PeerAddress address;  // from the login on
    std::string edPub, xPub, name;
    int pairMessages = 0;
    std::chrono::steady_clock::time_point lastInbound;
    std::unique_ptr<ServerTimers::Timer> authDeadline;
};

RelayService::RelayService(Ed25519PrivateKey key, RelayStateStore& state, RelayRouter& router,
                           std::shared_ptr<ServerTimers> timers, LogLine log, Limits limits)
    : key_(std::move(key)),
      publicKey_(RelayKeyFile::publicKeyText(key_)),
      state_(state),
      router_(router),
      timers_(std::move(timers)),
      log_(std::move(log)),
      limits_(limits),
      addressLimits_(limits.maxConnectionsPerAddress, limits.maxLoginsPerMinute),
      unpaired_(limits.unpairedIdLifetime) {
    holdUnpairedAgentsOfTheFile();
    pings_ = timers_->schedule(limits_.pingInterval, limits_.pingInterval, [this] { pingAll(); });
    sweeps_ = timers_->schedule(AddressLimits::kLoginWindow, AddressLimits::kLoginWindow, [this] { sweep(); });
}

RelayService::~RelayService() {
    pings_.reset();
    sweeps_.reset();
    for (auto& [connection, peer] : peers_) {
        if (peer->authenticated) router_.detach(peer->address, *peer);
    }
}

// A file written by a relay that bound every agent id for good: the agents no Mac accepted are
// held as any unpaired agent is, from now on.
void RelayService::holdUnpairedAgentsOfTheFile() {
    const std::map<std::string, std::string> unpaired = state_.takeUnpairedAgents();
    if (unpaired.empty()) return;
    for (const auto& [id, key] : unpaired) unpaired_.keep(id, key, timers_->now());
    log("state: " + std::to_string(unpaired.size()) + " agent ids no Mac accepted are held for " +
        std::to_string(limits_.unpairedIdLifetime.count()) + " s and no longer kept in the file");
}

// ---- connections ----------------------------------------------------------------------------

void RelayService::open(RelayConnection& connection) {
    const std::string path = connection.path();
    std::optional<PeerSide> side;
    if (path == RelayMessages::macPath) side = PeerSide::mac;
    if (path == RelayMessages::agentPath) side = PeerSide::agent;
    if (!side) {
        log("refuse endpoint " + connection.peerAddress());
        connection.close(QWebSocketProtocol::CloseCodePolicyViolated, "unknown endpoint");
        return;
    }
    std::string from = connection.peerAddress();
    std::optional<std::string> group = AddressLimits::groupOf(from);
    if (group && !addressLimits_.connect(*group)) {
        log("refuse " + std::string(sideName(*side)) + " " + from + " " + std::string(Codes::busy) +
            ": connections from the address");
        return refuseConnection(connection, "too many connections from this address");
    }
    auto peer = std::make_unique<Peer>(*this, connection, *side, ++lastSerial_, std::move(from), std::move(group));
    Peer& added = *peer;
    peers_[&connection] = std::move(peer);
    added.lastInbound = timers_->now();
    added.authDeadline = timers_->schedule(limits_.authLimit, {}, [this, &added] {
        log("timeout " + std::string(sideName(added.side)) + " " + added.from + " not authenticated");
        close(added, QWebSocketProtocol::CloseCodePolicyViolated, "not authenticated in time");
    });
    log("connect " + std::string(sideName(added.side)) + " " + added.from);
    greet(added);
}

void RelayService::receive(RelayConnection& connection, std::string_view text) {
    const auto found = peers_.find(&connection);
    if (found == peers_.end() || found->second->closing) return;
    Peer& peer = *found->second;
    peer.lastInbound = timers_->now();
    // Frames are nearly all the traffic: those in the form their senders write are forwarded
    // without reading them into a record.
    if (peer.authenticated) {
        if (const std::optional<SendView> send = RelayCodec::decodeSendInPlace(text)) {
            return forward(peer, send->to, RelayCodec::encodeRecv(peer.address.id, *send));
        }
    }
    if (peer.side == PeerSide::mac) {
        receiveFromMac(peer, text);
    } else {
        receiveFromAgent(peer, text);
    }
}

void RelayService::closed(RelayConnection& connection) {
    const auto found = peers_.find(&connection);
    if (found == peers_.end()) return;
    std::unique_ptr<Peer> peer = std::move(found->second);
    peers_.erase(found);
    if (peer->group) addressLimits_.disconnect(*peer->group);
    if (peer->place) releasePlace(*peer);
    if (!peer->authenticated) {
        log("close " + std::string(sideName(peer->side)) + " " + peer->from + " unauthenticated");
        return;
    }
    log("close " + std::string(sideName(peer->side)) + " " + peer->address.id + " " + peer->from);
    // A connection that was replaced leaves its address to the newer one, which stays online.
    if (router_.detach(peer->address, *peer)) announcePresence(*peer, false);
}

void RelayService::closeAll() {
    for (auto& [connection, peer] : peers_) close(*peer, QWebSocketProtocol::CloseCodeGoingAway, "relay stopping");
}

void RelayService::greet(Peer& peer) {
    peer.nonce = Base64URL::encode(Identity::randomBytes(kNonceBytes));
    HelloMessage hello;
    hello.relayPub = publicKey_;
    hello.nonce = peer.nonce;
    hello.ts = static_cast<double>(RelayCodec::nowMilliseconds(timers_->wallNow()));
    hello.ver = RelayMessages::protocolVersion;
    const std::string payload = CanonicalJSON::string(RelayCodec::helloPayload(publicKey_, hello.nonce, hello.ts));
    const Signature signature = key_.sign(bytesOf(payload));
    hello.sig = Base64URL::encode(signature.data(), signature.size());
    send(peer, hello);
}

void RelayService::pingAll() {
    const auto now = timers_->now();
    for (auto& [connection, peer] : peers_) {
        if (!peer->authenticated || peer->closing) continue;
        if (now - peer->lastInbound > limits_.silenceLimit) {
            log("silent " + std::string(sideName(peer->side)) + " " + peer->address.id + " " + peer->from);
            close(*peer, QWebSocketProtocol::CloseCodeGoingAway, "no traffic");
            continue;
        }
        send(*peer, PingMessage{});
    }
}

void RelayService::sweep() {
    const auto now = timers_->now();
    addressLimits_.forgetOldLogins(now);
    unpaired_.dropLapsed(now);
}

// ---- what arrives ----------------------------------------------------------------------------

void RelayService::receiveFromMac(Peer& peer, std::string_view text) {
    const std::optional<RelayOutbound> message = RelayCodec::decodeOutbound(text);
    if (!message) return refuse(peer, Codes::badMessage, "unreadable message");
    if (!peer.authenticated) {
        if (const auto* auth = std::get_if<AuthMessage>(&*message)) {
            return authenticate(peer, auth->id, auth->edPub, auth->xPub, auth->name, auth->sig, auth->ts);
        }
        // A ping can cross the handshake; its answer needs none.
        if (!std::holds_alternative<PongMessage>(*message)) refuse(peer, Codes::notAuthed, "authenticate first");
        return;
    }
    std::visit(Overloaded{
                   [&](const AuthMessage&) { refuse(peer, Codes::badMessage, "already authenticated"); },
                   [](const PongMessage&) {},
                   [&](const PairOpenMessage& m) { openPairing(peer, m.token, m.ttl); },
                   [&](const PairDecideMessage& m) { decidePairing(peer, m.agentId, m.allow); },
                   [&](const PairRevokeMessage& m) { revokePairing(peer, m.agentId); },
                   [&](const SendMessage& m) { macSend(peer, m.to, recvOf(peer.address.id, m)); },
               },
               *message);
}

void RelayService::receiveFromAgent(Peer& peer, std::string_view text) {
    const std::optional<AgentOutbound> message = RelayCodec::decodeFromAgent(text);
    if (!message) return refuse(peer, Codes::badMessage, "unreadable message");
    if (!peer.authenticated) {
        if (const auto* auth = std::get_if<AgentAuthMessage>(&*message)) {
            return authenticate(peer, auth->id, auth->edPub, auth->xPub, auth->name, auth->sig, auth->ts);
        }
        if (!std::holds_alternative<PongMessage>(*message)) refuse(peer, Codes::notAuthed, "authenticate first");
        return;
    }
    std::visit(Overloaded{
                   [&](const AgentAuthMessage&) { refuse(peer, Codes::badMessage, "already authenticated"); },
                   [](const PongMessage&) {},
                   [&](const PairMessage& m) { requestPairing(peer, m.token, m.macId); },
                   [&](const SendMessage& m) { agentSend(peer, m.to, recvOf(peer.address.id, m)); },
               },
               *message);
}

// ---- authentication ----------------------------------------------------------------------------

std::string RelayService::badAuthMembers(const Peer& peer, const std::string& id, const std::string& xPub,
                                         const std::string& name) const {
    if (!isValidId(id)) return "the id must be 1 to 128 characters of A-Z a-z 0-9 . _ : -";
    if (!isKey(xPub)) return "xPub is not a 32-byte key";
    if (peer.side == PeerSide::agent && name.size() > kMaxNameBytes) return "the name is too long";
    return {};
}

void RelayService::authenticate(Peer& peer, const std::string& id, const std::string& edPub,
                                const std::string& xPub, const std::string& name, const std::string& sig,
                                std::int64_t ts) {
    const std::string side(sideName(peer.side));
    if (peer.place) return refuse(peer, Codes::badMessage, "already authenticated");
    // Counted before the signature is checked: checking costs the relay more than sending costs
    // the peer.
    if (peer.group && !addressLimits_.login(*peer.group, timers_->now())) {
        log("refuse " + side + " " + peer.from + " " + std::string(Codes::busy) + ": logins from the address");
        return refuseAndClose(peer, Codes::busy, "too many logins from this address; try again in a minute");
    }
    if (const std::string why = badAuthMembers(peer, id, xPub, name); !why.empty()) {
        log("refuse " + side + " " + peer.from + " " + std::string(Codes::badMessage));
        return refuseAndClose(peer, Codes::badMessage, why);
    }
    // The nonce is ours and fresh for this connection, so the signature cannot be a replay.
    if (!Identity::verify(RelayCodec::authPayload(id, peer.nonce, static_cast<double>(ts)), sig, edPub)) {
        log("refuse " + side + " " + id + " " + peer.from + " " + std::string(Codes::badSig));
        return refuseAndClose(peer, Codes::badSig, "signature refused");
    }
    const PeerAddress address{peer.side, id};
    const Place place = placeOf(address);
    if (std::string why = noRoom(place, address); !why.empty()) {
        log("refuse " + side + " " + id + " " + peer.from + " " + std::string(Codes::busy));
        return refuseAndClose(peer, Codes::busy, std::move(why));
    }
    std::string error;
    if (bindId(address, edPub, error) == RelayStateStore::Binding::taken) {
        const std::string_view code = peer.side == PeerSide::mac ? Codes::banned : Codes::idTaken;
        log("refuse " + side + " " + id + " " + peer.from + " " + std::string(code));
        return refuseAndClose(peer, code, "this id belongs to another key");
    }
    logStateError(error);

    takePlace(peer, place);
    peer.address = address;
    peer.edPub = edPub;
    peer.xPub = xPub;
    peer.name = name;
    if (peer.side == PeerSide::agent) return admit(peer);
    // A Mac hears ok only once its key is on disk: after a crash no other key can have the id it
    // was told is its own. (An accepted agent's key was written when it was accepted; any other
    // agent's id is only ever held in memory.)
    state_.whenSaved([this, alive = std::weak_ptr<char>(alive_), serial = peer.serial] {
        if (alive.expired()) return;
        if (Peer* waiting = findPeer(serial)) admit(*waiting);
    });
}

void RelayService::admit(Peer& peer) {
    if (peer.closing) return;
    peer.authenticated = true;
    peer.authDeadline.reset();
    log("auth " + std::string(sideName(peer.side)) + " " + peer.address.id + " " + peer.from);
    router_.attach(peer.address, peer);
    send(peer, OkMessage{peer.address.id, std::nullopt});
    announcePresence(peer, true);
}

RelayService::Peer* RelayService::findPeer(std::uint64_t serial) {
    for (auto& [connection, peer] : peers_) {
        if (peer->serial == serial) return peer.get();
    }
    return nullptr;
}

RelayService::Place RelayService::placeOf(const PeerAddress& address) const {
    if (address.side == PeerSide::mac) return Place::mac;
    return state_.macsOf(address.id).empty() ? Place::unpairedAgent : Place::pairedAgent;
}

std::string RelayService::noRoom(Place place, const PeerAddress& address) const {
    // A Mac coming back replaces its own connection and takes no new place; each of an agent's
    // connections (one per command it runs at once) takes one.
    if (address.side == PeerSide::mac && router_.isOnline(address)) return {};
    if (places_ >= limits_.maxConnections) return "the relay is at its connection limit";
    if (place == Place::unpairedAgent && unpairedPlaces_ >= limits_.maxUnpairedAgents()) {
        return "the relay is at its limit for agents that no Mac has accepted";
    }
    return {};
}

void RelayService::takePlace(Peer& peer, Place place) {
    peer.place = place;
    places_ += 1;
    if (place == Place::unpairedAgent) unpairedPlaces_ += 1;
}

void RelayService::releasePlace(const Peer& peer) {
    places_ -= 1;
    if (peer.place == Place::unpairedAgent) unpairedPlaces_ -= 1;
    if (peer.side == PeerSide::agent) unpaired_.disconnect(peer.address.id, timers_->now());
}

// Macs, and agents that a Mac has accepted, are bound for good; any other agent in memory, for a
// while after its last connection.
RelayStateStore::Binding RelayService::bindId(const PeerAddress& address, const std::string& edPub,
                                              std::string& error) {
    error.clear();
    if (address.side == PeerSide::mac || state_.keyOf(address) != nullptr) return state_.bind(address, edPub, error);
    return unpaired_.connect(address.id, edPub, timers_->now());
}

const std::string* RelayService::boundKey(const PeerAddress& address) const {
    if (const std::string* key = state_.keyOf(address)) return key;
    return address.side == PeerSide::agent ? unpaired_.keyOf(address.id, timers_->now()) : nullptr;
}

// Tells peer's counterparts that are online that it came or went, and (when it came) tells
// peer which of them are online.
void RelayService::announcePresence(Peer& peer, bool online) {
    const bool isMac = peer.side == PeerSide::mac;
    const std::vector<std::string> others = isMac ? state_.agentsOf(peer.address.id) : state_.macsOf(peer.address.id);
    for (const std::string& other : others) {
        const PeerAddress otherAddress = isMac ? agentAddress(other) : macAddress(other);
        if (!deliver(otherAddress, PresenceMessage{peer.address.id, online})) continue;
        // To this connection only: an agent's other connections were told when they came.
        if (online) send(peer, PresenceMessage{other, true});
    }
}

// ---- the Mac's side ---------------------------------------------------------------------------

void RelayService::openPairing(Peer& mac, const std::string& token, std::int64_t ttl) {
    if (token.empty() || token.size() > kMaxTokenLength || ttl <= 0) {
        return refuse(mac, Codes::badMessage, "pair.open needs a token and a positive ttl");
    }
    const auto lifetime = std::min<std::chrono::seconds>(std::chrono::seconds(ttl), limits_.maxTokenLifetime);
    const auto now = timers_->now();
    tokens_.offer(mac.address.id, token, now + lifetime, now);
    log("open mac " + mac.address.id + " pairing for " + std::to_string(lifetime.count()) + " s");
}

void RelayService::decidePairing(Peer& mac, const std::string& agentId, bool allow) {
    const auto found = pending_.find({mac.address.id, agentId});
    if (found == pending_.end()) {
        log("ignore mac " + mac.address.id + " decision on " + (isValidId(agentId) ? agentId : "?") + ": nothing asked");
        return;
    }
    const PendingPairing pending = std::move(found->second);
    pending_.erase(found);
    const PeerAddress agent = agentAddress(agentId);
    // An agent that left while the Mac decided may have let its id lapse, and another key taken it.
    const std::string* key = boundKey(agent);
    if (key == nullptr || *key != pending.agentEdPub) {
        log("ignore mac " + mac.address.id + " decision on " + agentId + ": its id has lapsed since it asked");
        return;
    }
    log("pair mac " + mac.address.id + " agent " + agentId + (allow ? " accepted" : " refused"));
    if (!allow) {
        deliver(agent, PairedMessage{mac.address.id, false});
        return;
    }
    logStateError(state_.addPairing(
        RelayStateStore::Pairing{mac.address.id, agentId, pending.agentEdPub, pending.agentXPub, pending.agentName}));
    unpaired_.forget(agentId);
    // The agent hears it was accepted only once the pairing is on disk: its id is bound for good
    // from then on, and a crash cannot give it to another key.
    state_.whenSaved([this, alive = std::weak_ptr<char>(alive_), macId = mac.address.id, agentId] {
        if (!alive.expired()) announcePairing(macId, agentId);
    });
}

void RelayService::announcePairing(const std::string& macId, const std::string& agentId) {
    const PeerAddress agent = agentAddress(agentId);
    if (!deliver(agent, PairedMessage{macId, true})) return;
    if (deliver(macAddress(macId), PresenceMessage{agentId, true})) deliver(agent, PresenceMessage{macId, true});
}

void RelayService::revokePairing(Peer& mac, const std::string& agentId) {
    pending_.erase({mac.address.id, agentId});
    std::string error;
    if (!state_.removePairing(mac.address.id, agentId, error)) return;
    log("revoke mac " + mac.address.id + " agent " + agentId);
    logStateError(error);
    deliver(agentAddress(agentId), RevokedMessage{mac.address.id});
}

// ---- frames -------------------------------------------------------------------------------------

void RelayService::forward(Peer& sender, std::string_view to, const std::optional<std::string>& recv) {
    if (sender.side == PeerSide::mac) return macSend(sender, std::string(to), recv);
    agentSend(sender, std::string(to), recv);
}

void RelayService::macSend(Peer& mac, const std::string& to, const std::optional<std::string>& recv) {
    // Frames for agents this Mac has not accepted, or that are away, are dropped unannounced.
    if (!state_.isPaired(mac.address.id, to) || !recv) return;
    router_.deliver(agentAddress(to), *recv);
}

// ---- the agent's side --------------------------------------------------------------------------

void RelayService::requestPairing(Peer& agent, const std::string& token, const std::string& macId) {
    agent.pairMessages += 1;
    if (agent.pairMessages > limits_.maxPairMessages) {
        log("refuse agent " + agent.address.id + " " + agent.from + " " + std::string(Codes::tooMany));
        return refuseAndClose(agent, Codes::tooMany, "too many pairing attempts");
    }
    // Ids are echoed in answers and logs: only ones a Mac could have.
    if (!isValidId(macId)) return refuse(agent, Codes::badMessage, "no such Mac id");
    const auto now = timers_->now();
    if (!tokens_.isLive(macId, token, now)) {
        log("refuse agent " + agent.address.id + " pairing " + std::string(Codes::badToken));
        return refuse(agent, Codes::badToken, "no such pairing token, or it has expired or been used", macId);
    }
    const PeerAddress mac = macAddress(macId);
    if (!router_.isOnline(mac)) return refuse(agent, Codes::offline, "the Mac is not connected", macId);
    tokens_.spend(macId, token, now);
    pending_[{macId, agent.address.id}] = PendingPairing{agent.edPub, agent.xPub, agent.name};
    log("pair agent " + agent.address.id + " asks mac " + macId);
    deliver(mac, PairRequestMessage{agent.address.id, agent.edPub, agent.xPub, agent.name, agent.from});
}

void RelayService::agentSend(Peer& agent, const std::string& to, const std::optional<std::string>& recv) {
    if (!isValidId(to)) return refuse(agent, Codes::badMessage, "no such Mac id");
    if (!state_.isPaired(to, agent.address.id)) {
        return refuse(agent, Codes::notPaired, "this Mac has not accepted the agent", to);
    }
    // The Mac takes no message above the limit, and would drop the connection over it.
    if (!recv || recv->size() > kMaxMessageBytes) return refuse(agent, Codes::badMessage, "frame too large", to);
    if (!router_.deliver(macAddress(to), *recv)) refuse(agent, Codes::offline, "the Mac is not connected", to);
}

// ---- sending -------------------------------------------------------------------------------------

template <typename Message>
void RelayService::send(Peer& peer, const Message& message) {
    if (peer.closing) return;
    if (const std::optional<std::string> text = RelayCodec::encode(message)) peer.connection.sendText(*text);
}

template <typename Message>
bool RelayService::deliver(const PeerAddress& address, const Message& message) {
    const std::optional<std::string> text = RelayCodec::encode(message);
    return text && router_.deliver(address, *text);
}

void RelayService::refuse(Peer& peer, std::string_view code, std::string msg, std::string to) {
    send(peer, ErrMessage{std::string(code), std::move(msg), to.empty() ? std::nullopt : std::optional(std::move(to))});
}

void RelayService::refuseAndClose(Peer& peer, std::string_view code, std::string msg) {
    refuse(peer, code, msg);
    close(peer, QWebSocketProtocol::CloseCodePolicyViolated, std::string(code));
}

void RelayService::refuseConnection(RelayConnection& connection, std::string msg) {
    const ErrMessage err{std::string(Codes::busy), std::move(msg), std::nullopt};
    if (const std::optional<std::string> text = RelayCodec::encode(err)) connection.sendText(*text);
    connection.close(QWebSocketProtocol::CloseCodePolicyViolated, std::string(Codes::busy));
}

void RelayService::close(Peer& peer, QWebSocketProtocol::CloseCode code, const std::string& reason) {
    if (peer.closing) return;
    // The deadline stays: this may be its own task running, and it does nothing once closing.
    peer.closing = true;
    peer.connection.close(code, reason);
}

void RelayService::log(const std::string& line) const {
    if (log_) log_(line);
}

void RelayService::logStateError(const std::string& error) const {
    if (!error.empty()) log("state not saved: " + error);
}

}  // namespace quillory
