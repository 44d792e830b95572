#include "app/instance/instance_server.h"

#include <sys/socket.h>

#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>

#include "app/instance/command_line.h"

namespace quillory {

InstanceServer::InstanceServer(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)), server_(new QLocalServer(this)) {
    if (!options_.log) options_.log = [](const std::string&) {};
    // The folder keeps other users out; the socket itself is for the owner alone too.
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server_, &QLocalServer::newConnection, this, [this] { accept(); });
}

InstanceServer::~InstanceServer() { server_->close(); }

bool InstanceServer::listen(const std::filesystem::path& socket, std::string& error) {
    const QString name = QString::fromStdString(socket.string());
    QLocalServer::removeServer(name);
    if (server_->listen(name)) return true;
    error = "cannot listen on " + socket.string() + ": " + server_->errorString().toStdString();
    return false;
}

std::optional<uid_t> InstanceServer::peerUid(int socketDescriptor) {
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socketDescriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials)
        return std::nullopt;
    return credentials.uid;
}

bool InstanceServer::peerAllowed(std::optional<uid_t> peer, uid_t owner) { return peer && *peer == owner; }

void InstanceServer::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const std::optional<uid_t> peer = peerUid(static_cast<int>(socket->socketDescriptor()));
        if (!peerAllowed(peer, options_.owner)) {
            options_.log("command socket: refused a connection from uid " +
                         (peer ? std::to_string(*peer) : std::string("unknown")));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A client that connects and never finishes its line does not keep the socket forever.
        QTimer::singleShot(options_.idleLimit, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket] { serve(socket); });
        if (socket->bytesAvailable() > 0) serve(socket);
    }
}

void InstanceServer::serve(QLocalSocket* socket) {
    if (!socket->canReadLine()) {
        // Longer than any request can be, and still no line feed: not one of ours.
        if (socket->bytesAvailable() >= static_cast<qint64>(InstanceWire::kMaxRequestLine)) socket->abort();
        return;
    }
    disconnect(socket, &QLocalSocket::readyRead, socket, nullptr);
    const QByteArray line = socket->readLine(static_cast<qint64>(InstanceWire::kMaxRequestLine) + 1);
    if (!line.endsWith('\n')) {
        socket->abort();
        return;
    }
    const std::optional<InstanceRequest> request = InstanceWire::decodeRequest(line.chopped(1).toStdString());
    if (!request) {
        reply(socket, InstanceReply{CommandLine::kUsage, "", "quillory: the running Quillory cannot read that request\n"});
        return;
    }
    if (const std::optional<std::string> error = CommandLine::validate(*request)) {
        reply(socket, InstanceReply{CommandLine::kUsage, "", *error + "\n"});
        return;
    }
    reply(socket, handler_(*request));
}

void InstanceServer::reply(QLocalSocket* socket, const InstanceReply& answer) {
    const std::string line = InstanceWire::encode(answer);
    socket->write(line.data(), static_cast<qint64>(line.size()));
    socket->flush();
    socket->disconnectFromServer();
}

}  // namespace quillory
