#pragma once
// A TCP proxy on 127.0.0.1 for fault tests: forwards every connection to a target port until told
// to cut the network, then stops reading and writing both ways while keeping the connections open
// (a link that went silent, not one that closed). Lives on the test's thread.

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>
#include <vector>

namespace quillory::testing {

class TcpProxy {
public:
    explicit TcpProxy(quint16 targetPort) : targetPort_(targetPort) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] { accept(); });
    }
    ~TcpProxy() { dropAll(); }
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    quint16 port() const { return server_.serverPort(); }
    std::size_t connections() const { return accepted_; }

    // While cut, nothing moves; bytes wait in the kernel's buffers, then back-pressure stops the
    // senders. Undone by heal; a cut also holds connections made meanwhile.
    void cut() { cut_ = true; }
    void heal() {
        cut_ = false;
        for (const auto& link : links_) {
            pump(*link->client, *link->upstream);
            pump(*link->upstream, *link->client);
        }
        closeHalfOpen();
    }
    // Closes every connection at once, as a network that drops them.
    void dropAll() {
        // The sockets report their own end as they go: nothing to pass on any more.
        dropping_ = true;
        for (const auto& link : links_) {
            link->client->abort();
            link->upstream->abort();
        }
        links_.clear();
        dropping_ = false;
    }

private:
    struct Link {
        std::unique_ptr<QTcpSocket> client;
        std::unique_ptr<QTcpSocket> upstream;
    };

    void accept() {
        while (QTcpSocket* raw = server_.nextPendingConnection()) {
            ++accepted_;
            auto link = std::make_shared<Link>();
            link->client.reset(raw);
            link->client->setParent(nullptr);
            link->upstream = std::make_unique<QTcpSocket>();
            QTcpSocket* client = link->client.get();
            QTcpSocket* upstream = link->upstream.get();
            QObject::connect(client, &QTcpSocket::readyRead, client, [this, client, upstream] { pump(*client, *upstream); });
            QObject::connect(upstream, &QTcpSocket::readyRead, upstream, [this, client, upstream] { pump(*upstream, *client); });
            QObject::connect(upstream, &QTcpSocket::connected, upstream, [this, client, upstream] { pump(*client, *upstream); });
            // Either end closing closes the other, once what it sent has been passed on; while
            // the network is cut, the other end hears nothing of it until heal().
            QObject::connect(client, &QTcpSocket::disconnected, upstream, [this] { closeHalfOpen(); });
            QObject::connect(upstream, &QTcpSocket::disconnected, client, [this] { closeHalfOpen(); });
            QObject::connect(upstream, &QTcpSocket::errorOccurred, client, [this] { closeHalfOpen(); });
            upstream->connectToHost(QHostAddress::LocalHost, targetPort_);
            links_.push_back(std::move(link));
        }
    }
    void closeHalfOpen() {
        if (cut_ || dropping_) return;
        // Links are kept until dropAll: a socket must not be deleted inside its own signal.
        for (const auto& link : links_) {
            const bool clientGone = link->client->state() == QAbstractSocket::UnconnectedState;
            const bool upstreamGone = link->upstream->state() == QAbstractSocket::UnconnectedState;
            if (!clientGone && !upstreamGone) continue;
            pump(*link->upstream, *link->client);
            pump(*link->client, *link->upstream);
            link->client->disconnectFromHost();
            link->upstream->disconnectFromHost();
        }
    }
    void pump(QTcpSocket& from, QTcpSocket& to) {
        if (cut_ || to.state() != QAbstractSocket::ConnectedState) return;
        const QByteArray bytes = from.readAll();
        if (!bytes.isEmpty()) to.write(bytes);
    }

    const quint16 targetPort_;
    QTcpServer server_;
    std::vector<std::shared_ptr<Link>> links_;
    std::size_t accepted_ = 0;
    bool cut_ = false;
    bool dropping_ = false;
};

}  // namespace quillory::testing
