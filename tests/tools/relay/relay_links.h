#pragma once
// The other ends of quillory-relay's connections, for its tests: a WebSocket driven by hand, an
// agent built from core that speaks the agent side with the codec (its own keys, its own
// end-to-end session), and the relay's timers on the tests' manual clock.
//
// Everything runs on the test's thread; the waits process its events.

#include <QTest>
#include <QUrl>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/base64url.h"
#include "core/e2e_session.h"
#include "core/identity.h"
#include "core/relay_messages.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/test_relay.h"
#include "tools/relay/server_timers.h"

namespace quillory::testing {

// The relay's timers on the same manual clock as the Mac's.
class ManualServerTimers : public ServerTimers {
public:
    explicit ManualServerTimers(std::shared_ptr<ManualRelayTimers> clock) : clock_(std::move(clock)) {}

    std::chrono::system_clock::time_point wallNow() const override { return clock_->wallNow(); }
    std::chrono::steady_clock::time_point now() const override { return clock_->now(); }
    std::unique_ptr<Timer> schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat,
                                    Task task) override {
        return std::make_unique<Handle>(clock_->schedule(delay, repeat, std::move(task)));
    }

private:
    struct Handle : Timer {
        explicit Handle(std::unique_ptr<RelayTimers::Timer> timer) : timer(std::move(timer)) {}
        std::unique_ptr<RelayTimers::Timer> timer;
    };
    std::shared_ptr<ManualRelayTimers> clock_;
};

inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string keyText(const PublicKey& key) { return Base64URL::encode(key.data(), key.size()); }

// Base64URL signature of payload's canonical text by key.
inline std::string signature(const Ed25519PrivateKey& key, const JSONValue& payload) {
    const Signature sig = key.sign(bytesOf(CanonicalJSON::string(payload)));
    return Base64URL::encode(sig.data(), sig.size());
}

// One WebSocket to the relay, read message by message.
class Link {
public:
    // url is the relay's ws:// address followed by the endpoint's path.
    explicit Link(const std::string& url) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_,
                         [this](const QString& text) { unread_.push_back(text.toStdString()); });
        socket_.open(QUrl(QString::fromStdString(url)));
    }

    QWebSocket& socket() { return socket_; }
    void sendText(const std::string& text) { socket_.sendTextMessage(QString::fromStdString(text)); }

    // The next text the relay sent; none when nothing comes in time.
    std::optional<std::string> nextText() {
        if (!QTest::qWaitFor([&] { return !unread_.empty(); }, kRelayWaitMilliseconds)) return std::nullopt;
        std::string text = std::move(unread_.front());
        unread_.pop_front();
        return text;
    }
    // Waits for the relay to close the connection; its close code, or none.
    std::optional<QWebSocketProtocol::CloseCode> waitClosed() {
        if (!QTest::qWaitFor([&] { return socket_.state() == QAbstractSocket::UnconnectedState; },
                             kRelayWaitMilliseconds)) {
            return std::nullopt;
        }
        return socket_.closeCode();
    }
    bool isOpen() const { return socket_.state() == QAbstractSocket::ConnectedState; }

private:
    QWebSocket socket_;
    std::deque<std::string> unread_;
};

// The next message on link decoded by decode; a failure when it is not a Message.
template <typename Message, typename Decode>
std::optional<Message> nextOf(Link& link, Decode decode) {
    const std::optional<std::string> text = link.nextText();
    if (!text) {
        ADD_FAILURE() << "expected a " << Message::t << " message, got nothing";
        return std::nullopt;
    }
    auto message = decode(*text);
    if (!message || !std::holds_alternative<Message>(*message)) {
        ADD_FAILURE() << "expected a " << Message::t << " message, got " << *text;
        return std::nullopt;
    }
    return std::get<Message>(*message);
}

// An agent at the relay's agent endpoint, with keys of its own.
class AgentLink {
public:
    AgentLink(const std::string& relayURL, std::string id, std::string name = "Agent")
        : AgentLink(relayURL, std::move(id), std::move(name), Ed25519PrivateKey::generate(),
                    X25519PrivateKey::generate()) {}

    // A second connection of this agent (same id, name and keys; a session of its own).
    std::unique_ptr<AgentLink> twin(const std::string& relayURL) const {
        return std::unique_ptr<AgentLink>(new AgentLink(relayURL, id_, name_, ed_, x_));
    }

    const std::string& id() const { return id_; }
    std::string edPub() const { return keyText(ed_.publicKey()); }
    std::string xPub() const { return keyText(x_.publicKey()); }
    Link& link() { return *link_; }
    // A new connection with the same keys and session (the old one is dropped).
    void reconnect(const std::string& relayURL) {
        link_ = std::make_unique<Link>(relayURL + std::string(RelayMessages::agentPath));
    }

    // Answers the relay's hello with a signed auth (signed by signer instead, to forge one) and
    // returns the hello.
    std::optional<HelloMessage> authenticate(const Ed25519PrivateKey* signer = nullptr) {
        std::optional<HelloMessage> hello = next<HelloMessage>();
        if (!hello) return std::nullopt;
        AgentAuthMessage auth{id_, edPub(), xPub(), name_, "", 1'800'000'000'000};
        auth.sig = signature(signer ? *signer : ed_, RelayCodec::authPayload(id_, hello->nonce, static_cast<double>(auth.ts)));
        send(auth);
        return hello;
    }
    // authenticate, expecting ok.
    bool goOnline() { return authenticate() && next<OkMessage>().has_value(); }

    void send(const AgentOutbound& message) { link_->sendText(*RelayCodec::encode(message)); }
    template <typename Message>
    std::optional<Message> next() {
        return nextOf<Message>(*link_, [](const std::string& text) { return RelayCodec::decodeForAgent(text); });
    }

    // Starts the end-to-end session with a Mac (once; the session keeps its counters).
    void meet(const Identity& mac) {
        session_ = std::make_unique<E2ESession>(std::move(*E2ESession::forMac(x_, id_, mac.macId(), mac.xPublicKey())));
    }
    // A send carrying request (a JSON text) sealed for the Mac.
    SendMessage frame(const std::string& macId, std::string_view request) {
        return SendMessage{macId, *session_->seal(request), ++sequence_};
    }
    std::optional<std::string> open(const std::string& body) {
        E2EResult<Bytes> plain = session_->open(std::string_view(body));
        if (!plain) return std::nullopt;
        return std::string(plain->begin(), plain->end());
    }

private:
    AgentLink(const std::string& relayURL, std::string id, std::string name, Ed25519PrivateKey ed,
              X25519PrivateKey x)
        : link_(std::make_unique<Link>(relayURL + std::string(RelayMessages::agentPath))),
          id_(std::move(id)),
          name_(std::move(name)),
          ed_(std::move(ed)),
          x_(std::move(x)) {}

    std::unique_ptr<Link> link_;
    std::string id_;
    std::string name_;
    Ed25519PrivateKey ed_;
    X25519PrivateKey x_;
    std::unique_ptr<E2ESession> session_;
    std::int64_t sequence_ = 0;
};

// A Mac at the relay's Mac endpoint driven by hand, for what the real client never sends.
class MacLink {
public:
    MacLink(const std::string& relayURL, std::string id)
        : link_(relayURL + std::string(RelayMessages::macPath)), id_(std::move(id)) {}

    // A second connection of this Mac (same id and keys).
    std::unique_ptr<MacLink> twin(const std::string& relayURL) const {
        auto other = std::make_unique<MacLink>(relayURL, id_);
        other->ed_ = ed_;
        other->x_ = x_;
        return other;
    }

    const std::string& id() const { return id_; }
    Link& link() { return link_; }
    std::string edPub() const { return keyText(ed_.publicKey()); }

    // Answers hello with an auth signed by signer (its own key when none) presenting edPub.
    std::optional<HelloMessage> authenticate(const Ed25519PrivateKey* signer = nullptr) {
        std::optional<HelloMessage> hello = next<HelloMessage>();
        if (!hello) return std::nullopt;
        AuthMessage auth{id_, edPub(), keyText(x_.publicKey()), "Mac", "", 1'800'000'000'000};
        auth.sig = signature(signer ? *signer : ed_, RelayCodec::authPayload(id_, hello->nonce, static_cast<double>(auth.ts)));
        send(auth);
        return hello;
    }
    bool goOnline() { return authenticate() && next<OkMessage>().has_value(); }

    void send(const RelayOutbound& message) { link_.sendText(*RelayCodec::encode(message)); }
    template <typename Message>
    std::optional<Message> next() {
        return nextOf<Message>(link_, [](const std::string& text) { return RelayCodec::decode(text); });
    }

private:
    Link link_;
    std::string id_;
    Ed25519PrivateKey ed_ = Ed25519PrivateKey::generate();
    X25519PrivateKey x_ = X25519PrivateKey::generate();
};

}  // namespace quillory::testing
