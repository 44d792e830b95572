#include "app/instance/instance_client.h"

#include <QElapsedTimer>
#include <QLocalSocket>
#include <QThread>

namespace quillory {

namespace {

bool connectWithin(QLocalSocket& socket, const QString& name, std::chrono::milliseconds limit) {
    constexpr std::chrono::milliseconds kPause{50};
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        socket.connectToServer(name);
        if (socket.waitForConnected(static_cast<int>(limit.count()))) return true;
        if (elapsed.elapsed() >= limit.count()) return false;
        QThread::msleep(static_cast<unsigned long>(kPause.count()));
    }
}

}  // namespace

std::optional<InstanceReply> InstanceClient::send(const std::filesystem::path& path, const InstanceRequest& request,
                                                  std::string& error, std::chrono::milliseconds connectTime,
                                                  bool* reached) {
    QLocalSocket socket;
    const bool connected = connectWithin(socket, QString::fromStdString(path.string()), connectTime);
    if (reached != nullptr) *reached = connected;
    if (!connected) {
        error = "cannot reach the running Quillory at " + path.string() + ": " + socket.errorString().toStdString();
        return std::nullopt;
    }
    const std::string line = InstanceWire::encode(request);
    socket.write(line.data(), static_cast<qint64>(line.size()));
    QByteArray received;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!received.contains('\n')) {
        if (received.size() > static_cast<qsizetype>(InstanceWire::kMaxReplyLine)) break;
        const qint64 left = kReplyTime.count() - elapsed.elapsed();
        if (left <= 0) break;
        if (!socket.waitForReadyRead(static_cast<int>(left))) {
            received += socket.readAll();
            break;
        }
        received += socket.readAll();
    }
    const qsizetype end = received.indexOf('\n');
    if (end < 0) {
        error = "the running Quillory gave no answer";
        return std::nullopt;
    }
    std::optional<InstanceReply> reply = InstanceWire::decodeReply(received.left(end).toStdString());
    if (!reply) error = "the running Quillory gave an answer that cannot be read";
    return reply;
}

}  // namespace quillory
