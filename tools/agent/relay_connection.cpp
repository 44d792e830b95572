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
    dropSocket();
    expectedKey_ = target.relayKey;
    endpoint_ = target.address.text();
    error_.reset();
    socketError_.reset();
    if (target.transports.empty()) return AgentError{AgentFailure::usage, "no way to reach the relay at " + endpoint_};

    phase_ = Phase::connecting;
    race_.emplace(target.transports);
    for (const RelayTransport transport : target.transports) attempts_.emplace_back(transport, connectSocket(transport));
    // Looked up one by one: a socket that fails as it opens leaves the race at once.
    for (const RelayTransport transport : target.transports) {
        if (Attempt* attempt = attemptOf(transport)) attempt->socket->open(target.address.agentUrl(transport));
    }

    const bool settled = waitUntil([this] { return phase_ == Phase::open || phase_ == Phase::failed || phase_ == Phase::closed; }, limit);
    if (phase_ == Phase::open) return *transport_;
    if (!settled) {
        dropSocket();
        phase_ = Phase::failed;
        return AgentError{AgentFailure::timedOut, "no answer from the relay at " + endpoint_ + " within " +
                                                      std::to_string(limit.count() / 1000) + " s"};
    }
    if (error_) return *error_;
    return AgentError{AgentFailure::unavailable, "cannot reach the relay at " + endpoint_};
}

RelayConnection::Socket RelayConnection::connectSocket(RelayTransport transport) {
    Socket owned(new QWebSocket, deleteLater);
    QWebSocket* socket = owned.get();
    socket->setMaxAllowedIncomingMessageSize(kMaxInboundBytes);
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                     [this, transport](const QString& text) {
                         // Read in place: a file piece is close to a megabyte, and a std::string
                         // of it would be one more copy.
                         const QByteArray utf8 = text.toUtf8();
                         receive(transport, std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
                     });
    // Without it a request's last partial TCP segment waits for the acknowledgement of the one
    // before (Nagle's algorithm), which the relay may delay by up to 40 ms.
    QObject::connect(socket, &QWebSocket::connected, socket, [socket] {
        if (auto* tcp = socket->findChild<QAbstractSocket*>()) tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                     [this, transport, socket](QAbstractSocket::SocketError) {
                         std::optional<std::string>* error = socketErrorOf(transport);
                         if (error == nullptr) return;
                         if (!*error) *error = socket->errorString().toStdString();
                         socketGone(transport, **error);
                     });
    // A failed connect reports the disconnect before the error: the reason is read a moment later.
    QObject::connect(socket, &QWebSocket::disconnected, socket, [this, transport, socket] {
        QMetaObject::invokeMethod(
            socket,
            [this, transport, socket, alive = std::weak_ptr<char>(alive_)] {
                if (alive.expired()) return;
                const Attempt* attempt = attemptOf(transport);
                const bool current = attempt ? attempt->socket.get() == socket
                                             : transport_ == transport && socket_.get() == socket;
                if (!current) return;
                socketGone(transport, socketErrorOf(transport)->value_or(socket->closeReason().toStdString()));
            },
            Qt::QueuedConnection);
    });
    return owned;
}

RelayConnection::Attempt* RelayConnection::attemptOf(RelayTransport transport) {
    const auto found = std::find_if(attempts_.begin(), attempts_.end(),
                                    [transport](const Attempt& attempt) { return attempt.transport == transport; });
    return found == attempts_.end() ? nullptr : &*found;
}

std::optional<std::string>* RelayConnection::socketErrorOf(RelayTransport transport) {
    if (Attempt* attempt = attemptOf(transport)) return &attempt->socketError;
    return transport_ == transport ? &socketError_ : nullptr;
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
    if (transport_) receive(*transport_, text);
}

void RelayConnection::receive(RelayTransport from, std::string_view text) {
    const std::optional<AgentInbound> message = RelayCodec::decodeForAgent(text);
    if (!message) return;  // not ours to read; the relay answers nothing that needs it
    // Before a transport won, only a hello or a refusal means anything, and only to its own attempt.
    const bool inUse = transport_ == from;
    std::visit(Overloaded{
                   [this, from](const HelloMessage& hello) { handleHello(from, hello); },
                   [this, inUse](const OkMessage&) {
                       if (inUse && phase_ == Phase::awaitingOk) phase_ = Phase::open;
                   },
                   [this, from](const ErrMessage& err) { handleErr(from, err); },
                   [this, inUse](const PingMessage&) {
                       if (inUse && (phase_ == Phase::open || phase_ == Phase::awaitingOk)) {
                           sendText(RelayCodec::encode(PongMessage{}));
                       }
                   },
                   [this, inUse, &message](const auto&) {
                       if (inUse && phase_ == Phase::open && handlers_.onMessage) handlers_.onMessage(*message);
                   },
               },
               *message);
}

// The relay must be the one the pairing code names: its key, and a signature by that key over
// this connection's fresh nonce. Anything else may be someone in the middle: that transport is
// given up, and the others go on.
void RelayConnection::handleHello(RelayTransport from, const HelloMessage& hello) {
    Attempt* attempt = attemptOf(from);
    if (phase_ != Phase::connecting || attempt == nullptr || attempt->greeted) return;
    attempt->greeted = true;
    const std::optional<std::string> key = hello.relayKey();
    if (!key || *key != expectedKey_) {
        attemptFailed(from, {AgentFailure::protocol, "the relay at " + endpoint_ +
                                                         " is not the one in the pairing code: its key is " +
                                                         key.value_or("missing") + ", expected " + expectedKey_});
        return;
    }
    if (!hello.sig || !Identity::verify(RelayCodec::helloPayload(*key, hello.nonce, hello.ts), *hello.sig, *key)) {
        attemptFailed(from, {AgentFailure::protocol,
                             "the relay at " + endpoint_ + " sent a hello whose signature does not verify"});
        return;
    }
    if (!race_->authenticated(from)) return;
    win(from);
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

// The relay's refusals of our auth, or of a connection before its hello (BUSY, BANNED).
void RelayConnection::handleErr(RelayTransport from, const ErrMessage& err) {
    const auto refusal = [&err] {
        for (const RelayRefusal& known : kRefusals) {
            if (known.code == err.code) return AgentError{known.kind, std::string(known.message)};
        }
        return AgentError{AgentFailure::unavailable,
                          "the relay refused the connection: " + err.code + (err.msg ? " " + *err.msg : std::string())};
    };
    if (transport_ != from) {
        if (phase_ == Phase::connecting && attemptOf(from)) attemptFailed(from, refusal());
        return;
    }
    if (phase_ == Phase::open) {
        if (handlers_.onMessage) handlers_.onMessage(AgentInbound(err));
    } else if (phase_ == Phase::awaitingOk) {
        fail(refusal());
    }
}

// One transport is out of the race; the connection fails only when none is left.
void RelayConnection::attemptFailed(RelayTransport transport, AgentError error) {
    Attempt* attempt = attemptOf(transport);
    if (attempt == nullptr) return;
    race_->failed(transport, std::move(error), attempt->greeted);
    std::erase_if(attempts_, [transport](const Attempt& a) { return a.transport == transport; });
    if (std::optional<AgentError> outcome = race_->error()) fail(std::move(*outcome));
}

// The winner's socket becomes the connection's; the others are closed.
void RelayConnection::win(RelayTransport transport) {
    Attempt* attempt = attemptOf(transport);
    transport_ = transport;
    socket_ = std::move(attempt->socket);
    socketError_ = std::move(attempt->socketError);
    attempts_.clear();
}

void RelayConnection::fail(AgentError error) {
    error_ = std::move(error);
    phase_ = Phase::failed;
    dropSocket();
}

void RelayConnection::socketGone(RelayTransport transport, const std::string& reason) {
    if (transport_ != transport) {
        if (phase_ == Phase::connecting) {
            attemptFailed(transport, {AgentFailure::unavailable, "cannot reach the relay at " +
                                                                     std::string(transportScheme(transport)) + "://" +
                                                                     endpoint_ + (reason.empty() ? "" : ": " + reason)});
        }
        return;
    }
    if (phase_ == Phase::open) {
        phase_ = Phase::closed;
        dropSocket();
        if (handlers_.onClosed) handlers_.onClosed(reason.empty() ? "the relay closed the connection" : reason);
        return;
    }
    if (phase_ != Phase::awaitingOk) return;
    fail({AgentFailure::unavailable,
          "cannot reach the relay at " + endpoint_ + (reason.empty() ? std::string() : ": " + reason)});
}

void RelayConnection::dropSocket() {
    attempts_.clear();
    race_.reset();
    transport_.reset();
    socket_.reset();
}

bool RelayConnection::sendText(const std::optional<std::string>& text) {
    if (!text || !socket_) return false;
    socket_->sendTextMessage(QString::fromStdString(*text));
    // Out to the socket now rather than when the event loop next turns: the caller may have
    // work to do (the next piece of a file) before it waits for the answer.
    socket_->flush();
    return true;
}

}  // namespace quillory
