#include "tools/agent/relay_connection.h"

#include <QWebSocket>

#include <algorithm>
#include <utility>

#include "core/base64url.h"
#include "tools/agent/event_wait.h"

namespace quillory {

namespace {

template <typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};
template <typename... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

struct RelayRefusal {
    std::string_view code;
    AgentFailure kind;
    std::string_view message;
};

// What the relay's refusals of our auth mean to the user.
constexpr RelayRefusal kRefusals[] = {
    {RelayErrorCodes::badSig, AgentFailure::protocol, "the relay did not accept this agent's signature"},
    {RelayErrorCodes::idTaken, AgentFailure::protocol, "the relay has this agent's id bound to another key"},
    {RelayErrorCodes::banned, AgentFailure::refused, "the relay refuses this agent"},
    {RelayErrorCodes::busy, AgentFailure::unavailable, "the relay is busy; try again later"},
};

void deleteLater(QWebSocket* socket) {
    if (socket == nullptr) return;
    socket->disconnect();
    socket->abort();
    socket->deleteLater();  // never at once: we may be inside one of its signals
}

}  // namespace

RelayConnection::RelayConnection(const Identity& identity, std::string agentName)
    : identity_(identity), agentName_(std::move(agentName)), socket_(nullptr, deleteLater) {}

RelayConnection::~RelayConnection() { dropSocket(); }

std::variant<RelayTransport, AgentError> RelayConnection::open(const Target& target, std::chrono::milliseconds limit) {
    expectedKey_ = target.relayKey;
    endpoint_ = target.address.text();
    std::optional<AgentError> lastError;
    for (std::size_t i = 0; i < target.transports.size(); ++i) {
        const bool last = i + 1 == target.transports.size();
        auto outcome = attempt(target, target.transports[i],
                               last ? limit : std::min<std::chrono::milliseconds>(limit, kFallbackLimit));
        if (std::holds_alternative<RelayTransport>(outcome) || greeted_) return outcome;
        lastError = std::get<AgentError>(std::move(outcome));
    }
    if (!lastError) return AgentError{AgentFailure::usage, "no way to reach the relay at " + endpoint_};
    return *lastError;
}

std::variant<RelayTransport, AgentError> RelayConnection::attempt(const Target& target, RelayTransport transport,
                                                                  std::chrono::milliseconds limit) {
    dropSocket();
    phase_ = Phase::connecting;
    greeted_ = false;
    error_.reset();
    socketError_.reset();

    socket_.reset(new QWebSocket);
    QWebSocket* socket = socket_.get();
    socket->setMaxAllowedIncomingMessageSize(kMaxInboundBytes);
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this](const QString& text) {
                         // Read in place: a file piece is close to a megabyte, and a std::string
                         // of it would be one more copy.
                         const QByteArray utf8 = text.toUtf8();
                         receiveText(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
                     });
    // Without it a request's last partial TCP segment waits for the acknowledgement of the one
    // before (Nagle's algorithm), which the relay may delay by up to 40 ms.
    QObject::connect(socket, &QWebSocket::connected, socket, [socket] {
        if (auto* tcp = socket->findChild<QAbstractSocket*>()) tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                     [this, socket](QAbstractSocket::SocketError) {
                         if (!socketError_) socketError_ = socket->errorString().toStdString();
                         socketGone(*socketError_);
                     });
    // A failed connect reports the disconnect before the error: the reason is read a moment later.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, socket] {
        QMetaObject::invokeMethod(
            socket,
            [this, socket, alive = std::weak_ptr<char>(alive_)] {
                if (alive.expired() || socket_.get() != socket) return;
                socketGone(socketError_.value_or(socket->closeReason().toStdString()));
            },
            Qt::QueuedConnection);
    });
    const QUrl url = target.address.agentUrl(transport);
    socket->open(url);

    const bool settled = waitUntil([this] { return phase_ == Phase::open || phase_ == Phase::failed || phase_ == Phase::closed; }, limit);
    if (phase_ == Phase::open) return transport;
    if (!settled) {
        dropSocket();
        return AgentError{AgentFailure::timedOut, "no answer from the relay at " + url.toString().toStdString() +
                                                      " within " + std::to_string(limit.count() / 1000) + " s"};
    }
    if (error_) return *error_;
    return AgentError{AgentFailure::unavailable, "cannot reach the relay at " + url.toString().toStdString()};
}

bool RelayConnection::send(const AgentOutbound& message) {
    if (phase_ != Phase::open) return false;
    return sendText(RelayCodec::encode(message));
}

void RelayConnection::close() {
    if (phase_ == Phase::open || phase_ == Phase::awaitingOk || phase_ == Phase::connecting) phase_ = Phase::closed;
    if (socket_) socket_->close(QWebSocketProtocol::CloseCodeNormal);
    dropSocket();
}

void RelayConnection::receiveText(std::string_view text) {
    const std::optional<AgentInbound> message = RelayCodec::decodeForAgent(text);
    if (!message) return;  // not ours to read; the relay answers nothing that needs it
    std::visit(Overloaded{
                   [this](const HelloMessage& hello) { handleHello(hello); },
                   [this](const OkMessage&) {
                       if (phase_ == Phase::awaitingOk) phase_ = Phase::open;
                   },
                   [this](const ErrMessage& err) { handleErr(err); },
                   [this](const PingMessage&) {
                       if (phase_ == Phase::open || phase_ == Phase::awaitingOk) sendText(RelayCodec::encode(PongMessage{}));
                   },
                   [this, &message](const auto&) {
                       if (phase_ == Phase::open && handlers_.onMessage) handlers_.onMessage(*message);
                   },
               },
               *message);
}

// The relay must be the one the pairing code names: its key, and a signature by that key over
// this connection's fresh nonce. Anything else may be someone in the middle.
void RelayConnection::handleHello(const HelloMessage& hello) {
    if (phase_ != Phase::connecting) return;
    greeted_ = true;
    const std::optional<std::string> key = hello.relayKey();
    if (!key || *key != expectedKey_) {
        fail({AgentFailure::protocol, "the relay at " + endpoint_ + " is not the one in the pairing code: its key is " +
                                          key.value_or("missing") + ", expected " + expectedKey_});
        return;
    }
    if (!hello.sig || !Identity::verify(RelayCodec::helloPayload(*key, hello.nonce, hello.ts), *hello.sig, *key)) {
        fail({AgentFailure::protocol, "the relay at " + endpoint_ + " sent a hello whose signature does not verify"});
        return;
    }
    const std::int64_t ts = RelayCodec::nowMilliseconds();
    const std::optional<std::string> signature =
        identity_.sign(RelayCodec::authPayload(identity_.macId(), hello.nonce, static_cast<double>(ts)));
    if (!signature) {
        fail({AgentFailure::failed, "cannot sign the answer to the relay"});
        return;
    }
    phase_ = Phase::awaitingOk;
    sendText(RelayCodec::encode(AgentAuthMessage{identity_.macId(), identity_.edPublicKeyB64(),
                                                 identity_.xPublicKeyB64(), agentName_, *signature, ts}));
}

void RelayConnection::handleErr(const ErrMessage& err) {
    if (phase_ == Phase::open) {
        if (handlers_.onMessage) handlers_.onMessage(AgentInbound(err));
        return;
    }
    if (phase_ != Phase::awaitingOk && phase_ != Phase::connecting) return;
    for (const RelayRefusal& refusal : kRefusals) {
        if (refusal.code == err.code) {
            fail({refusal.kind, std::string(refusal.message)});
            return;
        }
    }
    fail({AgentFailure::unavailable, "the relay refused the connection: " + err.code +
                                         (err.msg ? " " + *err.msg : std::string())});
}

void RelayConnection::fail(AgentError error) {
    error_ = std::move(error);
    phase_ = Phase::failed;
    dropSocket();
}

void RelayConnection::socketGone(const std::string& reason) {
    if (phase_ == Phase::open) {
        phase_ = Phase::closed;
        dropSocket();
        if (handlers_.onClosed) handlers_.onClosed(reason.empty() ? "the relay closed the connection" : reason);
        return;
    }
    if (phase_ != Phase::connecting && phase_ != Phase::awaitingOk) return;
    fail({AgentFailure::unavailable,
          "cannot reach the relay at " + endpoint_ + (reason.empty() ? std::string() : ": " + reason)});
}

void RelayConnection::dropSocket() { socket_.reset(); }

bool RelayConnection::sendText(const std::optional<std::string>& text) {
    if (!text || !socket_) return false;
    socket_->sendTextMessage(QString::fromStdString(*text));
    // Out to the socket now rather than when the event loop next turns: the caller may have
    // work to do (the next piece of a file) before it waits for the answer.
    socket_->flush();
    return true;
}

}  // namespace quillory
