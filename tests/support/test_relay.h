#pragma once
// The relay side of the machine's connection, for tests: a WebSocket server on 127.0.0.1 with
// an Ed25519 key of its own that greets each connection with a signed hello when asked, records
// every message the machine sends and lets the test send anything back. And an agent built from
// core, with its own keys and end-to-end session, sealing requests and opening replies.
//
// Everything runs on the test's thread: the waits process its events.

#include <QHostAddress>
#include <QTest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/storage/settings_store.h"
#include "core/base64url.h"
#include "core/e2e_session.h"
#include "core/identity.h"
#include "core/relay_messages.h"

namespace quillory::testing {

// Long enough for a loaded machine; a passing test never waits this long.
inline constexpr int kRelayWaitMilliseconds = 20000;

class TestRelay {
public:
    TestRelay() : key_(Ed25519PrivateKey::generate()), server_("test relay", QWebSocketServer::NonSecureMode) {
        EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0)) << server_.errorString().toStdString();
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] { accept(); });
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.serverPort()); }
    std::string publicKey() const { return Base64URL::encode(key_.publicKey().data(), key_.publicKey().size()); }
    // Paths the connections asked for, in order.
    const std::vector<std::string>& paths() const { return paths_; }
    std::size_t connections() const { return sockets_.size(); }
    QWebSocket* current() const { return sockets_.empty() ? nullptr : sockets_.back().get(); }
    // Connections that arrive from now on are closed at once.
    void refuseConnections(bool refuse) { refuse_ = refuse; }

    bool waitForConnections(std::size_t count) {
        return QTest::qWaitFor([&] { return sockets_.size() >= count; }, kRelayWaitMilliseconds);
    }
    bool waitForDisconnect() {
        return QTest::qWaitFor([&] { return current() == nullptr || current()->state() != QAbstractSocket::ConnectedState; },
                               kRelayWaitMilliseconds);
    }

    // A hello signed by this relay (or by signer, to forge one).
    HelloMessage hello(std::string nonce, const Ed25519PrivateKey* signer = nullptr) const {
        HelloMessage hello;
        hello.relayPub = publicKey();
        hello.nonce = std::move(nonce);
        hello.ts = 1'800'000'000'123;
        hello.ver = RelayMessages::protocolVersion;
        const std::string payload = CanonicalJSON::string(RelayCodec::helloPayload(*hello.relayPub, hello.nonce, hello.ts));
        const Signature signature = (signer ? *signer : key_).sign(
            std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        hello.sig = Base64URL::encode(signature.data(), signature.size());
        return hello;
    }

    void send(const RelayInbound& message) { sendText(*RelayCodec::encode(message)); }
    void sendText(const std::string& text) {
        ASSERT_NE(current(), nullptr);
        current()->sendTextMessage(QString::fromStdString(text));
    }
    void sendBinary(const QByteArray& bytes) {
        ASSERT_NE(current(), nullptr);
        current()->sendBinaryMessage(bytes);
    }
    void drop() {
        if (current() != nullptr) current()->abort();
    }

    // The next message the machine sent that has not been taken yet, decoded; none when
    // nothing arrives in time or it does not decode.
    std::optional<RelayOutbound> next() {
        if (!QTest::qWaitFor([&] { return !unread_.empty(); }, kRelayWaitMilliseconds)) return std::nullopt;
        const std::string text = unread_.front();
        unread_.pop_front();
        return RelayCodec::decodeOutbound(text);
    }
    template <typename Message>
    std::optional<Message> next() {
        const std::optional<RelayOutbound> message = next();
        if (!message || !std::holds_alternative<Message>(*message)) {
            ADD_FAILURE() << "expected a " << Message::t << " message";
            return std::nullopt;
        }
        return std::get<Message>(*message);
    }
    // Whether anything is waiting to be taken, after letting pending events in.
    bool hasUnread() {
        QTest::qWait(50);
        return !unread_.empty();
    }
    std::size_t unread() const { return unread_.size(); }

    // hello → auth → ok on the next connection not yet greeted; the auth message, for the test
    // to check.
    std::optional<AuthMessage> authenticate(const std::string& nonce = "nonce-1") {
        if (!waitForConnections(greeted_ + 1)) return std::nullopt;
        greeted_ = connections();
        send(hello(nonce));
        std::optional<AuthMessage> auth = next<AuthMessage>();
        if (auth) send(OkMessage{auth->id, std::nullopt});
        return auth;
    }

private:
    void accept() {
        while (QWebSocket* raw = server_.nextPendingConnection()) {
            std::unique_ptr<QWebSocket> socket(raw);
            paths_.push_back(socket->requestUrl().path().toStdString());
            QObject::connect(socket.get(), &QWebSocket::textMessageReceived, socket.get(),
                             [this](const QString& text) { unread_.push_back(text.toStdString()); });
            if (refuse_) socket->abort();
            sockets_.push_back(std::move(socket));
            if (refuse_) greeted_ = sockets_.size();
        }
    }

    Ed25519PrivateKey key_;
    QWebSocketServer server_;
    std::vector<std::unique_ptr<QWebSocket>> sockets_;
    std::vector<std::string> paths_;
    std::deque<std::string> unread_;
    std::size_t greeted_ = 0;
    bool refuse_ = false;
};

// An agent with keys of its own, as the machine knows it once paired.
class TestAgent {
public:
    explicit TestAgent(std::string id, std::string name = "Agent")
        : id_(std::move(id)), name_(std::move(name)), ed_(Ed25519PrivateKey::generate()), x_(X25519PrivateKey::generate()) {}

    const std::string& id() const { return id_; }

    AuthorizedAgent authorized() const {
        AuthorizedAgent agent;
        agent.id = id_;
        agent.name = name_;
        agent.edPub = Base64URL::encode(ed_.publicKey().data(), 32);
        agent.xPub = Base64URL::encode(x_.publicKey().data(), 32);
        agent.pairedAt = 1'800'000'000;
        return agent;
    }
    PairRequestMessage pairRequest() const {
        const AuthorizedAgent agent = authorized();
        return PairRequestMessage{agent.id, agent.edPub, agent.xPub, name_, std::string("10.1.2.3")};
    }

    // Starts talking to the machine (once; the session then keeps its counters).
    void meet(const Identity& mac) {
        session_ = std::make_unique<E2ESession>(std::move(*E2ESession::forMac(x_, id_, mac.macId(), mac.xPublicKey())));
    }
    // The same, knowing the machine only from its pairing code (it runs in another process).
    void meet(const std::string& macId, const std::string& macXPublicKey) {
        const std::optional<Bytes> key = Base64URL::decode(macXPublicKey);
        ASSERT_TRUE(key);
        session_ = std::make_unique<E2ESession>(std::move(*E2ESession::forMac(x_, id_, macId, *key)));
    }
    // A recv message carrying request (a JSON text) sealed for the machine.
    RecvMessage frame(std::string_view request) { return RecvMessage{id_, *session_->seal(request), std::nullopt}; }
    // The plaintext of a frame the machine sent; none when it does not open.
    std::optional<std::string> open(const std::string& body) {
        E2EResult<Bytes> plain = session_->open(std::string_view(body));
        if (!plain) return std::nullopt;
        return std::string(plain->begin(), plain->end());
    }

private:
    std::string id_;
    std::string name_;
    Ed25519PrivateKey ed_;
    X25519PrivateKey x_;
    std::unique_ptr<E2ESession> session_;
};

}  // namespace quillory::testing
