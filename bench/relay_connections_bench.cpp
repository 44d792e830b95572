// Memory per idle connected Mac: the resident set growth of quillory-relay (a child process) over
// 1000 authenticated Mac connections that then stay idle, against a plain QWebSocketServer (this
// program run again as a child with --plain-server) holding 1000 idle connections.
//
// And the time logins of ids the relay has never seen take, once 4000 agent ids have come and
// gone before: 500 agents (a stranger can make up any number) and 500 Macs (whose keys the relay
// writes to its state file before it answers). With --logins, only that.

#include <QCoreApplication>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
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
constexpr const char* kLoginsOnlyFlag = "--logins";
constexpr int kEarlierAgents = 4000;
constexpr int kTimedLogins = 500;
constexpr int kLoginsAtOnce = 50;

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

// Logs in count new ids of one side, kLoginsAtOnce at a time, each group closing once all have
// their ok; the milliseconds it took.
double loginMilliseconds(const std::string& url, bool isMac, const std::string& prefix, int count) {
    const auto start = std::chrono::steady_clock::now();
    for (int first = 0; first < count; first += kLoginsAtOnce) {
        std::vector<std::unique_ptr<bench::BenchPeer>> peers;
        for (int i = first; i < std::min(count, first + kLoginsAtOnce); ++i) {
            peers.push_back(std::make_unique<bench::BenchPeer>(url, isMac, prefix + std::to_string(i)));
        }
        const bool all = bench::spinUntil([&] {
            for (const auto& peer : peers) {
                if (!peer->authenticated()) return false;
            }
            return true;
        });
        if (!all) std::fprintf(stderr, "a login of %s did not complete\n", prefix.c_str());
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void measureLogins() {
    std::string folder = (std::filesystem::temp_directory_path() / "quillory-relay-logins-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return;
    const std::filesystem::path state = std::filesystem::path(folder) / "state.json";
    bench::RelayProcess relay({"--state", QString::fromStdString(state.string()), "--max-connections", "100000"});
    loginMilliseconds(relay.url(), false, "agent-earlier-", kEarlierAgents);
    const double agents = loginMilliseconds(relay.url(), false, "agent-new-", kTimedLogins);
    const double macs = loginMilliseconds(relay.url(), true, "mac-new-", kTimedLogins);
    bench::spinUntil([] { return false; }, 2s);  // the state's last write
    std::error_code ignored;
    const auto bytes = std::filesystem::file_size(state, ignored);
    std::printf("logins of new ids, %d at a time, after %d agent ids came and went:\n", kLoginsAtOnce, kEarlierAgents);
    std::printf("  %d agents: %.0f ms, %.2f ms per login\n", kTimedLogins, agents, agents / kTimedLogins);
    std::printf("  %d Macs:   %.0f ms, %.2f ms per login\n", kTimedLogins, macs, macs / kTimedLogins);
    std::printf("  state file: %.1f KiB\n", static_cast<double>(ignored ? 0 : bytes) / 1024);
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc > 1 && std::strcmp(argv[1], kPlainServerFlag) == 0) return runPlainServer();
    bench::raiseDescriptorLimit();
    measureLogins();
    if (argc > 1 && std::strcmp(argv[1], kLoginsOnlyFlag) == 0) return 0;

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
