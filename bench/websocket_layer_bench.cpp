// What QtWebSockets costs per byte of a file piece, apart from everything of ours.
//
// A piece of a file read travels as one text message of about 930 KB (512 KiB of data, Base64
// inside the sealed reply, Base64URL around it). Both ends of each case run on this thread over
// loopback, so wall time is close to the CPU time of sender, receiver and kernel together:
//   - client → server text: what the Mac's relay socket and the relay do with each piece
//     (UTF-16 → UTF-8, masking, the socket; unmasking, UTF-8 → UTF-16 on the other side);
//   - server → client text: the same without masking (what the relay sends on to an agent);
//   - raw TCP: the same bytes through two QTcpSockets, the baseline: the transport alone.
// Each iteration sends a batch of messages and waits until all have arrived. The QString a
// message is made from is built once, before the timing: the figures are QtWebSockets' own work.

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocket>
#include <QWebSocketServer>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "bench/support/ratio_report.h"
#include "bench/support/sample_text.h"

namespace {

using namespace quillory;

constexpr std::size_t kMessageBytes = 930 * 1000;  // one 512 KiB piece of a file on the wire
constexpr int kBatch = 8;                           // messages sent together per iteration

// Handles events until done() holds (false after a minute), sleeping while nothing happens.
bool runUntil(const std::function<bool()>& done) {
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    bool expired = false;
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&expired] { expired = true; });
    deadline.start(std::chrono::minutes(1));
    while (!done() && !expired) loop.processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// A client and a server QWebSocket connected over loopback, counting what each receives.
struct WebSocketPair {
    QWebSocketServer server{"bench", QWebSocketServer::NonSecureMode};
    QWebSocket client;
    std::unique_ptr<QWebSocket> accepted;
    std::size_t receivedByServer = 0;
    std::size_t receivedByClient = 0;

    WebSocketPair() {
        if (!server.listen(QHostAddress::LocalHost, 0)) std::abort();
        QObject::connect(&server, &QWebSocketServer::newConnection, &server, [this] {
            accepted.reset(server.nextPendingConnection());
            accepted->setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
            QObject::connect(accepted.get(), &QWebSocket::textMessageReceived, accepted.get(),
                             [this](const QString& text) { receivedByServer += static_cast<std::size_t>(text.size()); });
        });
        client.setMaxAllowedIncomingMessageSize(4 * 1024 * 1024);
        QObject::connect(&client, &QWebSocket::textMessageReceived, &client,
                         [this](const QString& text) { receivedByClient += static_cast<std::size_t>(text.size()); });
        client.open(QUrl("ws://127.0.0.1:" + QString::number(server.serverPort())));
        if (!runUntil([&] { return accepted != nullptr && client.state() == QAbstractSocket::ConnectedState; }))
            std::abort();
    }

    static WebSocketPair& shared() {
        static WebSocketPair pair;
        return pair;
    }
};

void sendText(benchmark::State& state, QWebSocket& from, const std::size_t& received) {
    const QString text = QString::fromStdString(bench::base64URLText(kMessageBytes));
    for (auto _ : state) {
        const std::size_t before = received;
        for (int i = 0; i < kBatch; ++i) {
            from.sendTextMessage(text);
            from.flush();
        }
        if (!runUntil([&] { return received - before == kBatch * kMessageBytes; })) {
            state.SkipWithError("messages lost");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kMessageBytes));
}

void BM_ClientToServerText(benchmark::State& state) {
    WebSocketPair& pair = WebSocketPair::shared();
    sendText(state, pair.client, pair.receivedByServer);
}
BENCHMARK(BM_ClientToServerText)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_ServerToClientText(benchmark::State& state) {
    WebSocketPair& pair = WebSocketPair::shared();
    sendText(state, *pair.accepted, pair.receivedByClient);
}
BENCHMARK(BM_ServerToClientText)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same bytes through two plain TCP sockets: what the transport itself costs.
void BM_RawTcp(benchmark::State& state) {
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) std::abort();
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, server.serverPort());
    if (!runUntil([&] { return server.hasPendingConnections(); })) std::abort();
    std::unique_ptr<QTcpSocket> accepted(server.nextPendingConnection());
    std::size_t received = 0;
    QObject::connect(accepted.get(), &QTcpSocket::readyRead, accepted.get(),
                     [&] { received += static_cast<std::size_t>(accepted->readAll().size()); });
    const std::string text = bench::base64URLText(kMessageBytes);
    for (auto _ : state) {
        const std::size_t before = received;
        for (int i = 0; i < kBatch; ++i) {
            client.write(text.data(), static_cast<qint64>(text.size()));
            client.flush();
        }
        if (!runUntil([&] { return received - before == kBatch * kMessageBytes; })) {
            state.SkipWithError("bytes lost");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kMessageBytes));
}
BENCHMARK(BM_RawTcp)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    bench::FigureReporter reporter(bench::Figure::bytesPerSecond);
    if (!bench::runBenchmarks(argc, argv, reporter)) return 1;
    const double masked = reporter.figure("BM_ClientToServerText/min_time:2.000/real_time");
    const double unmasked = reporter.figure("BM_ServerToClientText/min_time:2.000/real_time");
    const double raw = reporter.figure("BM_RawTcp/min_time:2.000/real_time");
    if (masked > 0 && unmasked > 0 && raw > 0) {
        const auto usPerMessage = [](double bytesPerSecond) { return kMessageBytes / bytesPerSecond * 1e6; };
        std::printf("\n930 KB text messages, both ends on one thread (time per message: sender + receiver + kernel):\n");
        std::printf("  client -> server (masked)   %7.0f us  %6.0f MB/s  %.2fx of raw TCP\n", usPerMessage(masked),
                    masked / 1e6, masked / raw);
        std::printf("  server -> client            %7.0f us  %6.0f MB/s  %.2fx of raw TCP\n", usPerMessage(unmasked),
                    unmasked / 1e6, unmasked / raw);
        std::printf("  raw TCP, the same bytes     %7.0f us  %6.0f MB/s\n", usPerMessage(raw), raw / 1e6);
        std::printf("  masking and unmasking alone %7.0f us per message\n", usPerMessage(masked) - usPerMessage(unmasked));
    }
    return 0;
}
