#include "tools/relay/relay_server.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include "tools/relay/flow_control.h"
#include "tools/relay/relay_connection.h"
#include "tools/relay/state_file_writer.h"

namespace quillory {

namespace {

constexpr const char* kServerName = "quillory-relay";
// Private key formats tried in turn on a PEM file.
constexpr QSsl::KeyAlgorithm kKeyAlgorithms[] = {QSsl::Rsa, QSsl::Ec};

std::optional<QSslConfiguration> tlsConfiguration(const std::filesystem::path& certificate,
                                                  const std::filesystem::path& keyPath, std::string& error) {
    if (!QSslSocket::supportsSsl()) {
        error = "this build of Qt has no TLS backend";
        return std::nullopt;
    }
    const QList<QSslCertificate> chain =
        QSslCertificate::fromPath(QString::fromStdString(certificate.string()), QSsl::Pem);
    if (chain.isEmpty()) {
        error = "no PEM certificate in " + certificate.string();
        return std::nullopt;
    }
    QFile file(QString::fromStdString(keyPath.string()));
    if (!file.open(QIODevice::ReadOnly)) {
        error = "cannot read " + keyPath.string() + ": " + file.errorString().toStdString();
        return std::nullopt;
    }
    const QByteArray pem = file.readAll();
    QSslKey key;
    for (QSsl::KeyAlgorithm algorithm : kKeyAlgorithms) {
        if (key.isNull()) key = QSslKey(pem, algorithm, QSsl::Pem);
    }
    if (key.isNull()) {
        error = "no unencrypted PEM private key (RSA or EC) in " + keyPath.string();
        return std::nullopt;
    }
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setLocalCertificateChain(chain);
    configuration.setPrivateKey(key);
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);  // peers prove themselves with signatures
    return configuration;
}

std::string addressText(const QHostAddress& address) {
    // An IPv4 peer on a dual-stack socket reads as ::ffff:a.b.c.d; show it as IPv4.
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return (isV4 ? QHostAddress(v4) : address).toString().toStdString();
}

// QWebSocket does not give out its TCP connection; an accepted one stays a child of the server's
// listener, and is the one with the same peer.
QAbstractSocket* tcpSocketOf(const QWebSocketServer& server, const QWebSocket& socket) {
    for (QAbstractSocket* tcp : server.findChildren<QAbstractSocket*>()) {
        if (tcp->peerPort() == socket.peerPort() && tcp->peerAddress() == socket.peerAddress()) return tcp;
    }
    return nullptr;
}

}  // namespace

// A QWebSocket as the protocol sees it.
class RelayServer::Connection final : public RelayConnection {
public:
    Connection(QWebSocket* socket, FlowControl& flow)
        : socket_(socket), flow_(flow), from_(addressText(socket->peerAddress())) {}
    // Sockets go from the event loop: this may run inside one of the socket's own signals.
    ~Connection() override { socket_->deleteLater(); }

    std::string path() const override { return socket_->requestUrl().path().toStdString(); }
    std::string peerAddress() const override { return from_; }
    void sendText(const std::string& text) override {
        socket_->sendTextMessage(QString::fromStdString(text));
        // Out to the kernel now: the peer reads this message while the next one is forwarded.
        socket_->flush();
        flow_.sent(socket_);
    }
    void close(QWebSocketProtocol::CloseCode code, const std::string& reason) override {
        socket_->close(code, QString::fromStdString(reason));
    }

private:
    QWebSocket* socket_;
    FlowControl& flow_;
    const std::string from_;
};

std::unique_ptr<RelayServer> RelayServer::start(const Config& config, Ed25519PrivateKey key,
                                                const std::filesystem::path& statePath,
                                                std::shared_ptr<ServerTimers> timers, RelayService::LogLine log,
                                                std::string& error) {
    std::optional<RelayStateStore> state = RelayStateStore::load(statePath, error);
    if (!state) return nullptr;
    if (config.tlsCertificate.has_value() != config.tlsKey.has_value()) {
        error = "TLS needs both a certificate and a key";
        return nullptr;
    }
    const bool secure = config.tlsCertificate.has_value();
    auto server = std::make_unique<QWebSocketServer>(
        kServerName, secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode);
    if (secure) {
        std::optional<QSslConfiguration> tls = tlsConfiguration(*config.tlsCertificate, *config.tlsKey, error);
        if (!tls) return nullptr;
        server->setSslConfiguration(*tls);
    }
    if (!server->listen(config.host, config.port)) {
        error = "cannot listen on " + config.host.toString().toStdString() + ":" + std::to_string(config.port) + ": " +
                server->errorString().toStdString();
        return nullptr;
    }
    std::unique_ptr<RelayServer> relay(new RelayServer(std::move(*state), std::move(server)));
    relay->state_.saveInBackground(std::make_unique<StateFileWriter>(statePath), timers, log);
    RelayServer* self = relay.get();
    relay->flow_ = std::make_unique<FlowControl>(timers, [self](QWebSocket* socket) { self->drop(socket); });
    relay->service_ = std::make_unique<RelayService>(std::move(key), relay->state_, relay->router_, std::move(timers),
                                                     std::move(log), config.limits);
    return relay;
}

RelayServer::RelayServer(RelayStateStore state, std::unique_ptr<QWebSocketServer> server)
    : state_(std::move(state)), server_(std::move(server)) {
    QObject::connect(server_.get(), &QWebSocketServer::newConnection, server_.get(), [this] { acceptPending(); });
}

RelayServer::~RelayServer() {
    // The sockets are the server's children: they go before it, without telling the protocol.
    for (auto& [socket, connection] : connections_) {
        QObject::disconnect(socket, nullptr, server_.get(), nullptr);
        socket->abort();
    }
    service_.reset();
    connections_.clear();
    flow_.reset();
    server_.reset();
    state_.flush();
}

quint16 RelayServer::port() const { return server_->serverPort(); }

std::int64_t RelayServer::unsentBytes() const {
    std::int64_t unsent = 0;
    for (const auto& [socket, connection] : connections_) unsent += socket->bytesToWrite();
    return unsent;
}

bool RelayServer::isSecure() const { return server_->secureMode() == QWebSocketServer::SecureMode; }

void RelayServer::stop(std::function<void()> done) {
    server_->close();
    stopped_ = std::move(done);
    service_->closeAll();
    if (connections_.empty()) QTimer::singleShot(0, server_.get(), std::exchange(stopped_, {}));
}

void RelayServer::acceptPending() {
    while (QWebSocket* socket = server_->nextPendingConnection()) {
        socket->setMaxAllowedIncomingMessageSize(kMaxMessageBytes);
        socket->setMaxAllowedIncomingFrameSize(kMaxMessageBytes);
        // Forwarding is a relay of messages: without it the last partial TCP segment of each one
        // waits for the acknowledgement of the one before (Nagle's algorithm), up to 40 ms a hop.
        QAbstractSocket* tcp = tcpSocketOf(*server_, *socket);
        if (tcp != nullptr) tcp->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        flow_->add(socket, tcp);
        auto connection = std::make_unique<Connection>(socket, *flow_);
        Connection& added = *connection;
        connections_[socket] = std::move(connection);
        QObject::connect(socket, &QWebSocket::textMessageReceived, server_.get(),
                         [this, socket, &added](const QString& text) { receive(socket, added, utf8(text)); });
        QObject::connect(socket, &QWebSocket::binaryMessageReceived, server_.get(),
                         [this, socket, &added](const QByteArray& bytes) {
                             receive(socket, added, std::string_view(bytes.constData(), bytes.size()));
                         });
        // Queued, so that the protocol hears of a close only between its own steps.
        QObject::connect(socket, &QWebSocket::disconnected, server_.get(), [this, socket] { onDisconnected(socket); },
                         Qt::QueuedConnection);
        service_->open(added);
    }
}

void RelayServer::receive(QWebSocket* socket, Connection& connection, std::string_view text) {
    flow_->setSource(socket);
    service_->receive(connection, text);
    flow_->setSource(nullptr);
}

// One pass over the text, into storage that is neither allocated nor cleared per message. The
// text was decoded from a frame of valid UTF-8, so it holds no lone surrogate (the one thing the
// encoder writes otherwise than QString::toUtf8: as U+FFFD instead of '?').
std::string_view RelayServer::utf8(const QString& text) {
    const auto needed = static_cast<std::size_t>(toUTF8_.requiredSpace(text.size()));
    if (needed > inboundCapacity_) {
        inbound_ = std::make_unique_for_overwrite<char[]>(needed);
        inboundCapacity_ = needed;
    }
    const char* end = toUTF8_.appendToBuffer(inbound_.get(), text);
    return {inbound_.get(), static_cast<std::size_t>(end - inbound_.get())};
}

// Ends a connection without waiting for its peer: a close would wait for the unsent data.
void RelayServer::drop(QWebSocket* socket) {
    flow_->remove(socket);
    socket->abort();
    onDisconnected(socket);
}

void RelayServer::onDisconnected(QWebSocket* socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    flow_->remove(socket);
    service_->closed(*found->second);
    connections_.erase(found);
    if (connections_.empty() && stopped_) std::exchange(stopped_, {})();
}

}  // namespace quillory
