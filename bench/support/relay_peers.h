#pragma once
// What the relay benchmarks share: quillory-relay from the build tree run as a child process in a
// scratch folder, its resident memory, and Macs and agents that authenticate to it with keys of
// their own, over plain QWebSockets on the benchmark's thread.

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>
#include <QWebSocket>

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base64url.h"
#include "core/identity.h"
#include "core/relay_messages.h"

namespace quillory::bench {

// Runs the event loop until done() holds; false after timeout. The loop sleeps between events
// (done() is checked every millisecond), so waiting costs no CPU that the relay could use.
inline bool spinUntil(const std::function<bool()>& done, std::chrono::seconds timeout = std::chrono::seconds(60)) {
    if (done()) return true;
    const auto end = std::chrono::steady_clock::now() + timeout;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || std::chrono::steady_clock::now() > end) loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

// Every connection is a descriptor, and the benchmarks hold a thousand.
inline void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Resident set size of a process, in KiB (VmRSS); 0 when unknown.
inline long residentKiB(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return 0;
}

// A child process that announces "listen ws://127.0.0.1:PORT" on standard error.
class ListeningProcess {
public:
    ListeningProcess(const QString& program, const QStringList& arguments) {
        process_.start(program, arguments);
        const QRegularExpression listening(R"(listen ws://127\.0\.0\.1:(\d+))");
        QString seen;
        spinUntil([&] {
            process_.waitForReadyRead(10);
            seen += QString::fromUtf8(process_.readAllStandardError());
            const QRegularExpressionMatch match = listening.match(seen);
            if (match.hasMatch()) port_ = match.captured(1).toInt();
            return port_ != 0 || process_.state() == QProcess::NotRunning;
        });
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    }
    ~ListeningProcess() {
        process_.terminate();
        process_.waitForFinished(10000);
    }
    int port() const { return port_; }
    qint64 pid() const { return process_.processId(); }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }

private:
    QProcess process_;
    int port_ = 0;
};

// quillory-relay with a key and state in a fresh scratch folder.
class RelayProcess : public ListeningProcess {
public:
    explicit RelayProcess(const QStringList& extra = {})
        : ListeningProcess(QUILLORY_RELAY_PATH, arguments(extra)) {}

private:
    static QStringList arguments(const QStringList& extra) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillory-relay-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        const QString folder = QString::fromStdString(pattern);
        return QStringList{"--listen", "127.0.0.1:0", "--key", folder + "/relay.key", "--state", folder + "/state.json"} +
               extra;
    }
};

// A Mac or an agent that answers hello with a signed auth and then hands each message to onText.
class BenchPeer {
public:
    BenchPeer(const std::string& relayURL, bool isMac, std::string id) : isMac_(isMac), id_(std::move(id)) {
        QObject::connect(&socket_, &QWebSocket::textMessageReceived, &socket_, [this](const QString& text) {
            if (!authenticated_) return handshake(text.toStdString());
            if (onText) onText(text);
        });
        const std::string path(isMac ? RelayMessages::macPath : RelayMessages::agentPath);
        socket_.open(QUrl(QString::fromStdString(relayURL + path)));
    }

    bool authenticated() const { return authenticated_; }
    const std::string& id() const { return id_; }
    std::string xPub() const { return Base64URL::encode(x_.publicKey().data(), 32); }
    void send(const std::string& text) { socket_.sendTextMessage(QString::fromStdString(text)); }
    QWebSocket& socket() { return socket_; }

    std::function<void(const QString&)> onText;

private:
    void handshake(const std::string& text) {
        const std::optional<RelayInbound> message = RelayCodec::decode(text);
        if (!message) return;
        if (const auto* hello = std::get_if<HelloMessage>(&*message)) {
            const std::int64_t ts = RelayCodec::nowMilliseconds();
            const std::string payload =
                CanonicalJSON::string(RelayCodec::authPayload(id_, hello->nonce, static_cast<double>(ts)));
            const Signature sig =
                ed_.sign(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
            const std::string edPub = Base64URL::encode(ed_.publicKey().data(), 32);
            const std::string sigText = Base64URL::encode(sig.data(), sig.size());
            send(isMac_ ? *RelayCodec::encode(AuthMessage{id_, edPub, xPub(), "bench", sigText, ts})
                        : *RelayCodec::encode(AgentAuthMessage{id_, edPub, xPub(), "bench", sigText, ts}));
        }
        if (std::holds_alternative<OkMessage>(*message)) authenticated_ = true;
    }

    QWebSocket socket_;
    const bool isMac_;
    const std::string id_;
    Ed25519PrivateKey ed_ = Ed25519PrivateKey::generate();
    X25519PrivateKey x_ = X25519PrivateKey::generate();
    bool authenticated_ = false;
};

}  // namespace quillory::bench
