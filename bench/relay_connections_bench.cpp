// Memory per idle connected Mac: the resident set growth of quillory-relay (a child process) over
// 1000 authenticated Mac connections that then stay idle, against a plain QWebSocketServer (this
// program run again as a child with --plain-server) holding 1000 idle connections.

#include <QCoreApplication>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/support/relay_peers.h"
#include "core/identity.h"

namespace {

using namespace quillory;
using namespace std::chrono_literals;

constexpr int kConnections = 1000;
constexpr const char* kPlainServerFlag = "--plain-server";

// The baseline server: accepts WebSockets and keeps them, nothing more.
int runPlainServer() {
    QWebSocketServer server("plain", QWebSocketServer::NonSecureMode);
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    QObject::connect(&server, &QWebSocketServer::newConnection, &server, [&] {
        while (QWebSocket* socket = server.nextPendingConnection()) sockets.emplace_back(socket);
    });
    if (!server.listen(QHostAddress::LocalHost, 0)) return 1;
    std::fprintf(stderr, "listen ws://127.0.0.1:%d\n", server.serverPort());
    return QCoreApplication::exec();
}

// Resident KiB of pid after things settle (the kernel accounts pages lazily).
long settledKiB(qint64 pid) {
    bench::spinUntil([] { return false; }, 2s);
    return bench::residentKiB(pid);
}

struct Growth {
    long before = 0;
    long after = 0;
    double perConnection() const { return static_cast<double>(after - before) * 1024 / kConnections; }
};

Growth relayGrowth() {
    bench::RelayProcess relay({"--max-connections", QString::number(kConnections * 2)});
    Growth growth;
    growth.before = settledKiB(relay.pid());
    std::vector<std::unique_ptr<bench::BenchPeer>> macs;
    for (int i = 0; i < kConnections; ++i) {
        macs.push_back(std::make_unique<bench::BenchPeer>(relay.url(), true, Identity::newMacId()));
        // A few at a time, as Macs arrive, so the handshakes do not time out in the backlog.
        if (i % 50 == 49) bench::spinUntil([&] { return macs.back()->authenticated(); });
    }
    int online = 0;
    bench::spinUntil([&] {
        online = 0;
        for (const auto& mac : macs) online += mac->authenticated() ? 1 : 0;
        return online == kConnections;
    });
    if (online != kConnections) std::fprintf(stderr, "only %d of %d Macs authenticated\n", online, kConnections);
    growth.after = settledKiB(relay.pid());
    return growth;
}

Growth plainGrowth(const QString& self) {
    bench::ListeningProcess server(self, {kPlainServerFlag});
    Growth growth;
    growth.before = settledKiB(server.pid());
    std::vector<std::unique_ptr<QWebSocket>> sockets;
    int open = 0;
    for (int i = 0; i < kConnections; ++i) {
        auto socket = std::make_unique<QWebSocket>();
        QObject::connect(socket.get(), &QWebSocket::connected, socket.get(), [&open] { ++open; });
        socket->open(QUrl(QString::fromStdString(server.url())));
        sockets.push_back(std::move(socket));
        if (i % 50 == 49) bench::spinUntil([&] { return open == i + 1; });
    }
    bench::spinUntil([&] { return open == kConnections; });
    growth.after = settledKiB(server.pid());
    return growth;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], kPlainServerFlag) == 0) return runPlainServer();
    bench::raiseDescriptorLimit();

    const Growth relay = relayGrowth();
    const Growth plain = plainGrowth(QCoreApplication::applicationFilePath());
    std::printf("%d idle connections, resident set of the server:\n", kConnections);
    std::printf("  quillory-relay (authenticated Macs): %ld KiB -> %ld KiB, %.1f KiB per Mac\n", relay.before,
                relay.after, relay.perConnection() / 1024);
    std::printf("  plain QWebSocketServer (baseline):   %ld KiB -> %ld KiB, %.1f KiB per connection\n", plain.before,
                plain.after, plain.perConnection() / 1024);
    if (plain.perConnection() > 0) std::printf("  ratio %.2f\n", relay.perConnection() / plain.perConnection());
    return 0;
}
