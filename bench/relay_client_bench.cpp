// The relay client on loopback, two figures:
//
// 1. One small request ("policy.get") through the whole chain: the agent seals it, a relay in
//    this process forwards it as recv, the client opens it, the executor answers, the client
//    seals and sends the reply, the agent opens it. p50 and p99 of the round trip in µs.
//    Baseline: the same relay socket sending a message of the same size to a WebSocket on
//    another thread that echoes it back (loopback, framing and one thread hop each way).
// 2. The send path of one 98304-byte "run" chunk, from RPCOutbound to the text a WebSocket puts
//    on the wire (canonical JSON, seal, Base64URL, relay JSON, Qt's UTF-16 and UTF-8 forms), in
//    MB/s. Baseline: the work no design can skip, ChaCha20-Poly1305 and Base64URL of the chunk.

#include <QCoreApplication>
#include <QHostAddress>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <sodium.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "core/audit_log.h"
#include "core/base64url.h"
#include "core/e2e_session.h"
#include "core/identity.h"
#include "core/json_value.h"
#include "core/relay_messages.h"

namespace {

namespace fs = std::filesystem;
using namespace quillory;
using Clock = std::chrono::steady_clock;

constexpr int kWarmUp = 300;
constexpr int kRoundTrips = 3000;
constexpr std::size_t kChunkBytes = 98304;
constexpr int kSendPathRounds = 400;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Percentiles {
    double p50;
    double p99;
};

Percentiles percentiles(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// Processes events until done() holds; false after ten seconds.
bool spinUntil(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
    return true;
}


// The relay's side: greets the machine, accepts its auth, and hands every send to the agent.
class BenchRelay {
public:
    BenchRelay() : key_(Ed25519PrivateKey::generate()), server_("bench relay", QWebSocketServer::NonSecureMode) {
        server_.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server_, &QWebSocketServer::newConnection, &server_, [this] {
            socket_.reset(server_.nextPendingConnection());
            QObject::connect(socket_.get(), &QWebSocket::textMessageReceived, socket_.get(),
                             [this](const QString& text) { onText(text.toStdString()); });
            sendHello();
        });
    }

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.serverPort()); }
    bool online() const { return online_; }
    void send(const RelayInbound& message) { socket_->sendTextMessage(QString::fromStdString(*RelayCodec::encode(message))); }
    std::function<void(const SendMessage&)> onSend;

private:
    void sendHello() {
        HelloMessage hello;
        hello.relayPub = Base64URL::encode(key_.publicKey().data(), 32);
        hello.nonce = "bench";
        hello.ts = 1;
        const std::string payload = CanonicalJSON::string(RelayCodec::helloPayload(*hello.relayPub, hello.nonce, hello.ts));
        const Signature signature =
            key_.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
        hello.sig = Base64URL::encode(signature.data(), signature.size());
        send(hello);
    }
    void onText(const std::string& text) {
        const std::optional<RelayOutbound> message = RelayCodec::decodeOutbound(text);
        if (!message) return;
        if (std::holds_alternative<AuthMessage>(*message)) {
            send(OkMessage{});
            online_ = true;
        } else if (const SendMessage* send = std::get_if<SendMessage>(&*message); send != nullptr && onSend) {
            onSend(*send);
        }
    }

    Ed25519PrivateKey key_;
    QWebSocketServer server_;
    std::unique_ptr<QWebSocket> socket_;
    bool online_ = false;
};

Percentiles chainRoundTrip(const fs::path& root) {
    BenchRelay relay;
    SettingsStore settings(root / "settings.json");
    AuditLog audit(root / "audit.log");
    ApprovalPanelController::Options brokerOptions;
    brokerOptions.ownTimer = false;
    brokerOptions.announce = [](const std::string&, const std::string&) {};
    ApprovalPanelController broker(std::make_unique<HiddenApprovalView>(), std::move(brokerOptions));
    PolicyEngine policy{PolicyState{}};
    const Identity identity(Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Bench");
    const std::shared_ptr<Executor> executor = Executor::create(policy, audit, &broker);

    const X25519PrivateKey agentKey = X25519PrivateKey::generate();
    AuthorizedAgent agent;
    agent.id = "bench-agent";
    agent.name = "Bench";
    agent.edPub = Base64URL::encode(Ed25519PrivateKey::generate().publicKey().data(), 32);
    agent.xPub = Base64URL::encode(agentKey.publicKey().data(), 32);
    settings.update([&](Settings& s) {
        s.relayURL = relay.url();
        s.agents = {agent};
    });
    E2ESession agentSession =
        std::move(*E2ESession::forMac(agentKey, agent.id, identity.macId(), identity.xPublicKey()));

    RelayClient::Options options;
    options.settings = &settings;
    options.log = [](std::string_view) {};
    options.cancelApprovals = [](std::optional<std::string>, ApprovalOutcome) {};
    options.notify = [](const std::string&, const std::string&) {};
    RelayClient client(identity, executor, policy, std::move(options));
    client.start();
    if (!spinUntil([&] { return relay.online(); })) std::abort();

    std::optional<std::string> reply;
    relay.onSend = [&](const SendMessage& send) {
        E2EResult<Bytes> plain = agentSession.open(std::string_view(send.body));
        reply = plain ? std::string(plain->begin(), plain->end()) : std::string("unreadable");
    };
    std::vector<double> samples;
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        const std::string request = R"({"id":")" + std::to_string(i) + R"(","m":"policy.get"})";
        reply.reset();
        const auto start = Clock::now();
        relay.send(RecvMessage{agent.id, *agentSession.seal(request), std::nullopt});
        if (!spinUntil([&] { return reply.has_value(); })) std::abort();
        if (i >= kWarmUp) samples.push_back(micros(Clock::now() - start));
    }
    executor->waitUntilIdle();
    return percentiles(samples);
}

// A WebSocket on its own thread that sends back whatever it receives.
Percentiles echoRoundTrip(std::size_t messageBytes) {
    QWebSocketServer server("echo", QWebSocketServer::NonSecureMode);
    server.listen(QHostAddress::LocalHost, 0);
    QThread thread;
    thread.start();
    QWebSocket* echo = new QWebSocket;
    echo->moveToThread(&thread);
    QObject::connect(echo, &QWebSocket::textMessageReceived, echo, [echo](const QString& text) {
        echo->sendTextMessage(text);
    });
    const QUrl url(QString("ws://127.0.0.1:%1").arg(server.serverPort()));
    QMetaObject::invokeMethod(echo, [echo, url] { echo->open(url); });
    std::unique_ptr<QWebSocket> near;
    if (!spinUntil([&] {
            if (server.hasPendingConnections()) near.reset(server.nextPendingConnection());
            return near != nullptr;
        }))
        std::abort();
    bool back = false;
    QObject::connect(near.get(), &QWebSocket::textMessageReceived, near.get(), [&back](const QString&) { back = true; });
    const QString message(static_cast<qsizetype>(messageBytes), QChar('x'));
    std::vector<double> samples;
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        back = false;
        const auto start = Clock::now();
        near->sendTextMessage(message);
        if (!spinUntil([&] { return back; })) std::abort();
        if (i >= kWarmUp) samples.push_back(micros(Clock::now() - start));
    }
    QMetaObject::invokeMethod(echo, [echo] { delete echo; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    return percentiles(samples);
}

std::string chunkText() {
    std::string text(kChunkBytes, ' ');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + i % 26);
    return text;
}

// MB of chunk payload per second through the relay client's send path.
double sendPathMBps() {
    const Identity identity(Identity::newMacId(), Ed25519PrivateKey::generate(), X25519PrivateKey::generate(), "Bench");
    const X25519PrivateKey agentKey = X25519PrivateKey::generate();
    E2ESession session = std::move(*E2ESession::forAgent(identity, "bench-agent", agentKey.publicKey()));
    JSONValue::Object body;
    body.emplace("stdout", JSONValue(chunkText()));
    const RPCOutbound chunk = RPCOutbound::stream("r-1", JSONValue(std::move(body)));
    std::size_t wire = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kSendPathRounds; ++i) {
        const std::string encoded = chunk.encoded();
        const std::string frame = *session.seal(encoded);
        const std::string text = *RelayCodec::encode(SendMessage{"bench-agent", frame, i + 1});
        const QByteArray onWire = QString::fromStdString(text).toUtf8();  // what sendTextMessage does
        wire += static_cast<std::size_t>(onWire.size());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (wire == 0) std::abort();
    return kSendPathRounds * kChunkBytes / seconds / 1e6;
}

double sealAndBase64MBps() {
    const std::string chunk = chunkText();
    std::vector<std::uint8_t> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 7);
    std::vector<std::uint8_t> nonce(crypto_aead_chacha20poly1305_ietf_NPUBBYTES, 1);
    std::vector<std::uint8_t> sealed(chunk.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
    std::size_t total = 0;
    const auto start = Clock::now();
    for (int i = 0; i < kSendPathRounds; ++i) {
        unsigned long long length = 0;
        crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length,
                                                  reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size(),
                                                  nullptr, 0, nullptr, nonce.data(), key.data());
        total += Base64URL::encode(sealed.data(), length).size();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (total == 0) std::abort();
    return kSendPathRounds * kChunkBytes / seconds / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    std::string pattern = (fs::temp_directory_path() / "quillory-relay-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path root = pattern;
    ::setenv("XDG_STATE_HOME", root.c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    if (sodium_init() < 0) return 1;
    QCoreApplication app(argc, argv);

    const Percentiles chain = chainRoundTrip(root);
    const Percentiles echo = echoRoundTrip(150);
    std::printf("policy.get through the relay client on loopback: p50 %.0f us, p99 %.0f us\n", chain.p50, chain.p99);
    std::printf("WebSocket echo to another thread (baseline):      p50 %.0f us, p99 %.0f us\n", echo.p50, echo.p99);
    std::printf("ratio (ours / baseline): p50 %.2fx, p99 %.2fx\n", chain.p50 / echo.p50, chain.p99 / echo.p99);

    const double ours = sendPathMBps();
    const double floor = sealAndBase64MBps();
    std::printf("send path of a 98304-byte run chunk: %.0f MB/s (%.2f ms per MB)\n", ours, 1e3 / ours);
    std::printf("ChaCha20-Poly1305 + Base64URL of the chunk (baseline): %.0f MB/s, ratio %.2fx\n", floor, ours / floor);

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return 0;
}
