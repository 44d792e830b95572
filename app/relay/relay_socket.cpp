#include "app/relay/relay_socket.h"

#include <QTimer>
#include <QWebSocket>

#include <chrono>
#include <optional>
#include <utility>

#include "app/text/strings.h"

namespace quillory {

namespace {

using namespace std::chrono_literals;

// An opening handshake that has not finished by then counts as timed out.
constexpr auto kOpenTimeout = 30s;

struct ErrorReason {
    QAbstractSocket::SocketError error;
    std::string_view key;
};

constexpr ErrorReason kErrorReasons[] = {
    {QAbstractSocket::HostNotFoundError, "fail.dns"},
    {QAbstractSocket::ConnectionRefusedError, "fail.refused"},
    {QAbstractSocket::SocketTimeoutError, "fail.refused"},
    {QAbstractSocket::NetworkError, "fail.network"},
    {QAbstractSocket::RemoteHostClosedError, "fail.network"},
};

// Shared between the socket object and the callbacks queued for it, which may run after the
// object is gone: they look at `closed` first.
struct Link {
    RelaySocket::Handlers handlers;
    bool closed = false;  // the owner let go, or the failure has been reported
    std::optional<std::string> errorReason;  // from the socket's error, which beats a bare disconnect
};

class WebSocketRelaySocket : public RelaySocket {
public:
    explicit WebSocketRelaySocket(Handlers handlers)
        : link_(std::make_shared<Link>()), socket_(new QWebSocket) {
        link_->handlers = std::move(handlers);
        socket_->setMaxAllowedIncomingMessageSize(kMaxInboundBytes);
        QWebSocket* socket = socket_;
        const std::shared_ptr<Link> link = link_;
        QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [link](const QString& text) {
            if (!link->closed) link->handlers.onMessage(text.toStdString(), false);
        });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [link](const QByteArray& bytes) {
            if (!link->closed) link->handlers.onMessage(bytes.toStdString(), true);
        });
        QObject::connect(socket, &QWebSocket::bytesWritten, socket, [link, socket] {
            if (!link->closed && link->handlers.onWritten) link->handlers.onWritten(socket->bytesToWrite());
        });
        // Without it a reply's last partial TCP segment waits for the acknowledgement of the one
        // before (Nagle's algorithm), which the relay may delay by up to 40 ms.
        QObject::connect(socket, &QWebSocket::connected, socket, [socket] {
            if (auto* tcp = socket->findChild<QAbstractSocket*>())
                tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        });
        QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
                         [link, socket](QAbstractSocket::SocketError error) {
                             if (!link->errorReason) link->errorReason = friendlyReason(error, socket->errorString());
                             reportLater(socket, link, *link->errorReason);
                         });
        // A failed connect announces the disconnect just before the error; the report is made
        // later, when the error's more precise reason is known.
        QObject::connect(socket, &QWebSocket::disconnected, socket, [link, socket] {
            reportLater(socket, link, closeReason(*socket));
        });
    }

    ~WebSocketRelaySocket() override {
        // The handlers stay: one of them may be running right now.
        link_->closed = true;
        socket_->disconnect();
        socket_->close(QWebSocketProtocol::CloseCodeGoingAway);
        // Never deleted at once: the owner may be letting go from inside one of its signals.
        socket_->deleteLater();
    }

    void open(const QUrl& url) override {
        socket_->open(url);
        QTimer::singleShot(kOpenTimeout, socket_, [link = link_, socket = socket_] {
            if (socket->state() != QAbstractSocket::ConnectedState)
                reportLater(socket, link, friendlyReason(QAbstractSocket::SocketTimeoutError, {}));
        });
    }

    void sendText(const std::string& text) override {
        if (socket_->state() != QAbstractSocket::ConnectedState) {
            reportLater(socket_, link_, "send failed: the connection is not open");
            return;
        }
        socket_->sendTextMessage(QString::fromStdString(text));
        // Out to the kernel now, not when the relay thread next returns to its event loop: the
        // relay can forward this message while the thread prepares the next one.
        socket_->flush();
    }

    std::int64_t unsentBytes() const override { return socket_->bytesToWrite(); }

private:
    static void reportLater(QWebSocket* socket, const std::shared_ptr<Link>& link, std::string reason) {
        QMetaObject::invokeMethod(
            socket,
            [link, reason = std::move(reason)] {
                if (link->closed) return;
                link->closed = true;
                link->handlers.onFailure(link->errorReason.value_or(reason));
            },
            Qt::QueuedConnection);
    }

    static std::string closeReason(const QWebSocket& socket) {
        const QWebSocketProtocol::CloseCode code = socket.closeCode();
        if (code == QWebSocketProtocol::CloseCodeAbnormalDisconnection ||
            (code == QWebSocketProtocol::CloseCodeNormal && socket.closeReason().isEmpty()))
            return Strings::shared().s("fail.network");
        std::string reason = "the relay closed the connection (" + std::to_string(socket.closeCode());
        if (!socket.closeReason().isEmpty()) reason += ": " + socket.closeReason().toStdString();
        return reason + ")";
    }

    const std::shared_ptr<Link> link_;
    QWebSocket* const socket_;
};

}  // namespace

RelaySocket::Factory RelaySocket::webSocket() {
    return [](Handlers handlers) { return std::make_unique<WebSocketRelaySocket>(std::move(handlers)); };
}

std::string friendlyReason(QAbstractSocket::SocketError error, const QString& description) {
    for (const ErrorReason& entry : kErrorReasons) {
        if (entry.error == error) return Strings::shared().s(entry.key);
    }
    return description.toStdString();
}

}  // namespace quillory
