// Relay forwarding alone: agent → Mac frames of 96 KiB through quillory-relay (a child process)
// on loopback, against two plain QWebSockets piping the same messages directly in this process.
// Both keep a window of messages in flight and count bytes of frame text delivered, on wall time
// (the relay's work happens in another process). The relay's own CPU time per frame is printed
// too: on a shared machine it varies much less than the wall-time figures.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QHostAddress>
#include <QWebSocket>
#include <QWebSocketServer>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>

#include "bench/support/ratio_report.h"
#include "bench/support/relay_peers.h"
#include "bench/support/sample_text.h"
#include "core/relay_messages.h"

namespace {

using namespace quillory;
using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 96 * 1024;
constexpr int kWindow = 32;  // messages in flight per iteration
constexpr const char* kToken = "benchbenchbenchbenchbe";

// CPU time of a process so far (user and system), in seconds; 0 when unknown.
double cpuSeconds(qint64 pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The fields after the command name, which is in parentheses and may hold spaces.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) return 0;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string field;
    constexpr int kFieldsBeforeUserTime = 11;  // state ... cmajflt (fields 3 to 13)
    for (int i = 0; i < kFieldsBeforeUserTime; ++i) fields >> field;
    double user = 0;
    double system = 0;
    fields >> user >> system;
    return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The relay's CPU time and the frames it forwarded, over all runs of BM_RelayForward.
double relayCPU = 0;
std::int64_t relayFrames = 0;

// A Mac and an agent paired through a running relay.
struct RelayWorld {
    bench::RelayProcess relay;
    bench::BenchPeer mac{relay.url(), true, "benchmacbenchmacbenchmacbe"};
    bench::BenchPeer agent{relay.url(), false, "benchagentbenchagentbencha"};
    int received = 0;
    bool paired = false;

    RelayWorld() {
        if (!bench::spinUntil([&] { return mac.authenticated() && agent.authenticated(); })) std::abort();
        mac.onText = [this](const QString& text) {
            const std::optional<RelayInbound> message = RelayCodec::decode(text.toStdString());
            if (message && std::holds_alternative<PairRequestMessage>(*message)) {
                mac.send(*RelayCodec::encode(PairDecideMessage{agent.id(), true}));
            }
        };
        agent.onText = [this](const QString& text) {
            const std::optional<AgentInbound> message = RelayCodec::decodeForAgent(text.toStdString());
            if (message && std::holds_alternative<PairedMessage>(*message)) paired = true;
        };
        mac.send(*RelayCodec::encode(PairOpenMessage{kToken, 600}));
        bench::spinUntil([] { return false; }, 1s);  // the relay holds the token by then
        agent.send(*RelayCodec::encode(PairMessage{kToken, mac.id()}));
        if (!bench::spinUntil([&] { return paired; })) std::abort();
        // From here on the Mac only counts, as the direct socket does: the relay is what is measured.
        mac.onText = [this](const QString&) { ++received; };
    }
};

// Two QWebSockets with nothing between them.
struct DirectWorld {
    QWebSocketServer server{"bench", QWebSocketServer::NonSecureMode};
    QWebSocket client;
    std::unique_ptr<QWebSocket> accepted;
    int received = 0;

    DirectWorld() {
        if (!server.listen(QHostAddress::LocalHost, 0)) std::abort();
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            accepted.reset(server.nextPendingConnection());
            accepted->setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
            QObject::connect(accepted.get(), &QWebSocket::textMessageReceived, accepted.get(),
                             [this](const QString&) { ++received; });
        });
        client.open(QUrl("ws://127.0.0.1:" + QString::number(server.serverPort())));
        if (!bench::spinUntil([&] { return accepted != nullptr && client.state() == QAbstractSocket::ConnectedState; })) {
            std::abort();
        }
    }
};

template <typename World>
void pipeFrames(benchmark::State& state, World& world, bench::BenchPeer* sender, QWebSocket* socket,
                const std::string& to) {
    std::int64_t n = 0;
    const std::string body = bench::base64URLText(kFrameBytes);
    for (auto _ : state) {
        world.received = 0;
        for (int i = 0; i < kWindow; ++i) {
            const QString text = QString::fromStdString(*RelayCodec::encode(SendMessage{to, body, ++n}));
            if (sender != nullptr) {
                sender->socket().sendTextMessage(text);
            } else {
                socket->sendTextMessage(text);
            }
        }
        if (!bench::spinUntil([&] { return world.received == kWindow; })) {
            std::fprintf(stderr, "received %d of %d\n", world.received, kWindow);
            state.SkipWithError("frames lost");
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWindow * kFrameBytes));
}

void BM_RelayForward(benchmark::State& state) {
    static RelayWorld world;
    const double before = cpuSeconds(world.relay.pid());
    pipeFrames(state, world, &world.agent, nullptr, world.mac.id());
    relayCPU += cpuSeconds(world.relay.pid()) - before;
    relayFrames += state.iterations() * kWindow;
}
BENCHMARK(BM_RelayForward)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_DirectWebSockets(benchmark::State& state) {
    static DirectWorld world;
    pipeFrames(state, world, nullptr, &world.client, "benchmacbenchmacbenchmacbe");
}
BENCHMARK(BM_DirectWebSockets)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::raiseDescriptorLimit();
    bench::FigureReporter reporter(bench::Figure::bytesPerSecond, benchmark::ConsoleReporter::OO_Tabular);
    if (!bench::runBenchmarks(argc, argv, reporter)) return 1;
    const double relay = reporter.figure("BM_RelayForward/min_time:3.000/real_time");
    const double direct = reporter.figure("BM_DirectWebSockets/min_time:3.000/real_time");
    if (relay > 0 && direct > 0) {
        std::printf("\n96 KiB frames, agent -> Mac: relay %.0f MB/s, direct %.0f MB/s, ratio %.2f\n", relay / 1e6,
                    direct / 1e6, relay / direct);
    }
    if (relayFrames > 0) {
        std::printf("relay CPU per frame forwarded: %.1f us (%lld frames)\n",
                    relayCPU / static_cast<double>(relayFrames) * 1e6, static_cast<long long>(relayFrames));
    }
    return 0;
}
