// quillory-relay: the relay daemon. See docs/relay.md.

#include <QCoreApplication>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/core_dumps.h"
#include "tools/relay/relay_key_file.h"
#include "tools/relay/relay_options.h"
#include "tools/relay/relay_server.h"
#include "tools/relay/server_timers.h"
#include "tools/relay/signal_watcher.h"

using namespace quillory;

namespace {

constexpr const char* kProgram = "quillory-relay";
// How long a stop waits for peers to acknowledge the close before exiting anyway.
constexpr std::chrono::seconds kStopGrace{3};
constexpr int kUsageError = 2;

// One line per event on standard error, written in one call so lines never interleave.
void logLine(std::string_view line) {
    std::string out(line);
    out += '\n';
    (void)!::write(STDERR_FILENO, out.data(), out.size());
}

int fail(const std::string& error) {
    logLine(std::string(kProgram) + ": " + error);
    return 1;
}

// Every connection is a descriptor; the usual soft limit of 1024 would cap the relay below its
// connection limit, while the hard limit is ours to take.
void raiseDescriptorLimit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    CoreDumps::disable();  // the relay's signing key lives in this memory
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(kProgram);

    const ParsedRelayOptions parsed = RelayOptions::parse(QCoreApplication::arguments());
    if (parsed.help) {
        std::fputs(parsed.help->c_str(), stdout);
        return 0;
    }
    if (!parsed.options) {
        logLine(std::string(kProgram) + ": " + parsed.error + " (see --help)");
        return kUsageError;
    }
    const RelayOptions& options = *parsed.options;

    std::string error;
    std::optional<Ed25519PrivateKey> key = RelayKeyFile::loadOrCreate(options.keyPath, error);
    if (!key) return fail(error);
    if (options.printKey) {
        std::printf("%s\n", RelayKeyFile::publicKeyText(*key).c_str());
        return 0;
    }

    raiseDescriptorLimit();
    RelayServer::Config config;
    config.host = options.host;
    config.port = options.port;
    config.tlsCertificate = options.tlsCertificate;
    config.tlsKey = options.tlsKey;
    config.limits.maxConnections = options.maxConnections;
    config.limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    config.limits.maxLoginsPerMinute = options.maxLoginsPerMinute;
    std::unique_ptr<RelayServer> server =
        RelayServer::start(config, std::move(*key), options.statePath, ServerTimers::system(), logLine, error);
    if (!server) return fail(error);

    const std::string scheme = server->isSecure() ? "wss://" : "ws://";
    const QString host = options.host.protocol() == QAbstractSocket::IPv6Protocol
                             ? "[" + options.host.toString() + "]"
                             : options.host.toString();
    logLine("listen " + scheme + host.toStdString() + ":" + std::to_string(server->port()) + " key " +
            server->publicKey());
    if (!server->isSecure() && !options.host.isLoopback()) {
        logLine("warning: serving without TLS beyond this machine; pairing tokens cross the network in clear "
                "(use --tls-cert/--tls-key or a TLS proxy)");
    }

    SignalWatcher stopSignals([&](int signal) {
        logLine("stop on signal " + std::to_string(signal));
        server->stop([] { QCoreApplication::quit(); });
        QTimer::singleShot(kStopGrace, &app, [] { QCoreApplication::quit(); });
    });
    if (!stopSignals.isWatching()) logLine("warning: cannot watch for SIGTERM; a stop will not close connections cleanly");

    const int code = QCoreApplication::exec();
    server.reset();
    logLine("stopped");
    return code;
}
