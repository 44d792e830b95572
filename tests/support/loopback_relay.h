#pragma once
// A small relay for tests, on 127.0.0.1, that speaks both sides: Macs at /v1/mac and agents at
// /v1/agent. It greets with a signed hello, checks each auth signature, keeps pairing tokens,
// passes pair requests and decisions, routes frames only between a Mac and the agents it
// accepted, and tells agents when they are revoked. Enough for a real agent and a real relay
// client to meet; limits, time-outs and persistence belong to the real relay.
//
// Everything runs on the test's thread, as events of its loop.

#include <QHostAddress>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base64url.h"
#include "core/identity.h"
#include "core/relay_messages.h"

namespace quillory::testing {

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr int kLoopbackWaitMilliseconds = 20000;

class LoopbackRelay {
public:
    static constexpr int kHandshakeMilliseconds = 100;

    LoopbackRelay()
        : key_(Ed25519PrivateKey::generate()),
          impostor_(Ed25519PrivateKey::generate()),
          server_("loopback relay", QWebSocketServer::NonSecureMode) {
        // An agent told to try wss (a remembered transport, --plain) may open a TLS handshake
        // here: a connection that never says hello is let go soon.
        server_.setHandshakeTimeout(kHandshakeMilliseconds);
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0)) << server_.errorString().toStdString();
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] { accept(); });
    }

    ~LoopbackRelay() {
        // Closing sockets report their end; nothing is left to tell.
        for (const auto& peer : peers_) peer->socket->disconnect();
    }
    LoopbackRelay(const LoopbackRelay&) = delete;
    LoopbackRelay& operator=(const LoopbackRelay&) = delete;

    // The relay address a Mac's settings hold.
    std::string macUrl() const { return "ws://" + endpoint(); }
    // The relay endpoint a pairing code names.
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(server_.serverPort()); }
    std::string publicKey() const { return encodeKey(key_.publicKey()); }

    // How agents are greeted from now on: as this relay, with another relay's key (and its
    // signature), or with this relay's key but a signature made by another key.
    enum class AgentHello { genuine, otherKey, forgedSignature };
    void greetAgents(AgentHello hello) { agentHello_ = hello; }

    bool waitForMac(const std::string& macId) {
        return QTest::qWaitFor([&] { return macs_.contains(macId); }, kLoopbackWaitMilliseconds);
    }
    bool waitUntilOffline(const std::string& macId) {
        return QTest::qWaitFor([&] { return !macs_.contains(macId); }, kLoopbackWaitMilliseconds);
    }
    bool waitForToken(const std::string& token) {
        return QTest::qWaitFor([&] { return tokens_.contains(token); }, kLoopbackWaitMilliseconds);
    }
    bool waitUntilUnpaired(const std::string& macId, const std::string& agentId) {
        return QTest::qWaitFor([&] { return !pairings_.contains({macId, agentId}); }, kLoopbackWaitMilliseconds);
    }
    bool waitForAgent(const std::string& agentId) {
        return QTest::qWaitFor([&] { return agents_.contains(agentId); }, kLoopbackWaitMilliseconds);
    }
    bool paired(const std::string& macId, const std::string& agentId) const { return pairings_.contains({macId, agentId}); }
    // Frames agents sent towards Macs, whether delivered or not.
    std::size_t agentFrames() const { return agentFrames_; }
    // The name the agent gave in its last auth.
    std::optional<std::string> agentName(const std::string& agentId) const {
        const auto found = agentNames_.find(agentId);
        return found == agentNames_.end() ? std::nullopt : std::optional(found->second);
    }
    std::size_t agentConnections() const { return agentConnections_; }

private:
    enum class Role { mac, agent };
    struct Peer {
        Role role;
        std::unique_ptr<QWebSocket> socket;
        std::string nonce;
        std::string id;  // once authenticated
        std::string edPub;
        std::string xPub;
        std::string name;
    };

    static std::string encodeKey(const PublicKey& key) { return Base64URL::encode(key.data(), key.size()); }

    void accept() {
        while (QWebSocket* raw = server_.nextPendingConnection()) {
            const std::string path = raw->requestUrl().path().toStdString();
            auto peer = std::make_unique<Peer>();
            peer->socket.reset(raw);
            if (path == RelayMessages::macPath) {
                peer->role = Role::mac;
            } else if (path == RelayMessages::agentPath) {
                peer->role = Role::agent;
                ++agentConnections_;
            } else {
                raw->abort();
                continue;
            }
            peer->nonce = Base64URL::encode(Identity::randomBytes(16));
            Peer* p = peer.get();
            QObject::connect(raw, &QWebSocket::textMessageReceived, raw,
                             [this, p](const QString& text) { receive(*p, text.toStdString()); });
            QObject::connect(raw, &QWebSocket::disconnected, raw, [this, p] { gone(*p); });
            peers_.push_back(std::move(peer));
            sendHello(*p);
        }
    }

    void sendHello(Peer& peer) {
        const bool toAgent = peer.role == Role::agent;
        const Ed25519PrivateKey& holder = toAgent && agentHello_ == AgentHello::otherKey ? impostor_ : key_;
        const Ed25519PrivateKey& signer = toAgent && agentHello_ != AgentHello::genuine ? impostor_ : key_;
        HelloMessage hello;
        hello.relayPub = encodeKey(holder.publicKey());
        hello.nonce = peer.nonce;
        hello.ts = static_cast<double>(RelayCodec::nowMilliseconds());
        hello.ver = RelayMessages::protocolVersion;
        const std::string payload = CanonicalJSON::string(RelayCodec::helloPayload(*hello.relayPub, hello.nonce, hello.ts));
        const Signature signature =
            signer.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        hello.sig = Base64URL::encode(signature.data(), signature.size());
        send(peer, RelayInbound(hello));
    }

    static bool verifies(const std::string& id, const std::string& nonce, std::int64_t ts, const std::string& sig,
                         const std::string& edPub) {
        return Identity::verify(RelayCodec::authPayload(id, nonce, static_cast<double>(ts)), sig, edPub);
    }

    void receive(Peer& peer, const std::string& text) {
        if (peer.role == Role::mac) {
            if (const std::optional<RelayOutbound> message = RelayCodec::decodeOutbound(text)) fromMac(peer, *message);
        } else if (const std::optional<AgentOutbound> message = RelayCodec::decodeFromAgent(text)) {
            fromAgent(peer, *message);
        } else {
            send(peer, AgentInbound(ErrMessage{std::string(RelayErrorCodes::badMessage), std::nullopt, std::nullopt}));
        }
    }

    void fromMac(Peer& mac, const RelayOutbound& message) {
        if (const auto* auth = std::get_if<AuthMessage>(&message)) {
            if (!verifies(auth->id, mac.nonce, auth->ts, auth->sig, auth->edPub)) {
                refuse(mac, RelayErrorCodes::badSig);
                return;
            }
            mac.id = auth->id;
            macs_[mac.id] = &mac;
            send(mac, RelayInbound(OkMessage{mac.id, std::nullopt}));
            return;
        }
        if (mac.id.empty()) return;
        if (const auto* open = std::get_if<PairOpenMessage>(&message)) {
            tokens_[open->token] = mac.id;
        } else if (const auto* decide = std::get_if<PairDecideMessage>(&message)) {
            if (decide->allow) pairings_.insert({mac.id, decide->agentId});
            if (Peer* agent = agentPeer(decide->agentId)) send(*agent, AgentInbound(PairedMessage{mac.id, decide->allow}));
        } else if (const auto* revoke = std::get_if<PairRevokeMessage>(&message)) {
            pairings_.erase({mac.id, revoke->agentId});
            if (Peer* agent = agentPeer(revoke->agentId)) send(*agent, AgentInbound(RevokedMessage{mac.id}));
        } else if (const auto* frame = std::get_if<SendMessage>(&message)) {
            Peer* agent = agentPeer(frame->to);
            if (agent && pairings_.contains({mac.id, frame->to})) {
                send(*agent, AgentInbound(RecvMessage{mac.id, frame->body, frame->n}));
            }
        }
    }

    void fromAgent(Peer& agent, const AgentOutbound& message) {
        if (const auto* auth = std::get_if<AgentAuthMessage>(&message)) {
            if (!verifies(auth->id, agent.nonce, auth->ts, auth->sig, auth->edPub)) {
                refuse(agent, RelayErrorCodes::badSig);
                return;
            }
            agent.id = auth->id;
            agent.edPub = auth->edPub;
            agent.xPub = auth->xPub;
            agent.name = auth->name;
            agentNames_[agent.id] = auth->name;
            agents_[agent.id] = &agent;
            send(agent, AgentInbound(OkMessage{agent.id, std::nullopt}));
            return;
        }
        if (agent.id.empty()) {
            send(agent, AgentInbound(ErrMessage{std::string(RelayErrorCodes::notAuthed), std::nullopt, std::nullopt}));
            return;
        }
        if (const auto* pair = std::get_if<PairMessage>(&message)) {
            const auto token = tokens_.find(pair->token);
            if (token == tokens_.end() || token->second != pair->macId) {
                send(agent, AgentInbound(ErrMessage{std::string(RelayErrorCodes::badToken), std::nullopt, std::nullopt}));
                return;
            }
            Peer* mac = macPeer(pair->macId);
            if (mac == nullptr) {
                send(agent, AgentInbound(ErrMessage{std::string(RelayErrorCodes::offline), std::nullopt, std::nullopt}));
                return;
            }
            tokens_.erase(token);
            send(*mac, RelayInbound(PairRequestMessage{agent.id, agent.edPub, agent.xPub, agent.name,
                                                       std::string("127.0.0.1")}));
        } else if (const auto* frame = std::get_if<SendMessage>(&message)) {
            ++agentFrames_;
            Peer* mac = macPeer(frame->to);
            if (!pairings_.contains({frame->to, agent.id})) {
                send(agent, AgentInbound(ErrMessage{std::string(RelayErrorCodes::notPaired), std::nullopt, frame->to}));
            } else if (mac == nullptr) {
                send(agent, AgentInbound(ErrMessage{std::string(RelayErrorCodes::offline), std::nullopt, frame->to}));
            } else {
                send(*mac, RelayInbound(RecvMessage{agent.id, frame->body, frame->n}));
            }
        }
    }

    void refuse(Peer& peer, std::string_view code) {
        send(peer, RelayInbound(ErrMessage{std::string(code), std::nullopt, std::nullopt}));
        peer.socket->close();
    }

    void gone(Peer& peer) {
        auto& byId = peer.role == Role::mac ? macs_ : agents_;
        if (const auto found = byId.find(peer.id); found != byId.end() && found->second == &peer) byId.erase(found);
    }

    Peer* macPeer(const std::string& id) {
        const auto found = macs_.find(id);
        return found == macs_.end() ? nullptr : found->second;
    }
    Peer* agentPeer(const std::string& id) {
        const auto found = agents_.find(id);
        return found == agents_.end() ? nullptr : found->second;
    }

    template <typename Message>
    void send(Peer& peer, const Message& message) {
        if (const std::optional<std::string> text = RelayCodec::encode(message)) {
            peer.socket->sendTextMessage(QString::fromStdString(*text));
        }
    }

    Ed25519PrivateKey key_;
    Ed25519PrivateKey impostor_;
    QWebSocketServer server_;
    AgentHello agentHello_ = AgentHello::genuine;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::map<std::string, Peer*> macs_;
    std::map<std::string, Peer*> agents_;
    std::map<std::string, std::string> agentNames_;
    std::map<std::string, std::string> tokens_;             // token → Mac id
    std::set<std::pair<std::string, std::string>> pairings_;  // (Mac id, agent id)
    std::size_t agentFrames_ = 0;
    std::size_t agentConnections_ = 0;
};

}  // namespace quillory::testing
