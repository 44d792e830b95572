#pragma once
// quillory-relay's network side: a QWebSocketServer (TLS when given a certificate and key) whose
// connections are handed to the protocol, with the in-process router and the state file.
// One thread, the one that makes it, with a running event loop.

#include <QHostAddress>
#include <QStringEncoder>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/identity.h"
#include "tools/relay/flow_control.h"
#include "tools/relay/in_process_router.h"
#include "tools/relay/relay_service.h"
#include "tools/relay/relay_state_store.h"
#include "tools/relay/server_timers.h"

class QWebSocket;
class QWebSocketServer;

namespace quillory {

class RelayServer {
public:
    struct Config {
        QHostAddress host{QHostAddress::LocalHost};
        quint16 port = 8443;  // 0: any free port (see port())
        // Both or neither: wss with this certificate chain and private key (PEM files).
        std::optional<std::filesystem::path> tlsCertificate;
        std::optional<std::filesystem::path> tlsKey;
        RelayService::Limits limits;
    };

    // Listens on config's address with key, the state kept in statePath. None, with error
    // saying why, when the state, the TLS files or the address cannot be used.
    static std::unique_ptr<RelayServer> start(const Config& config, Ed25519PrivateKey key,
                                              const std::filesystem::path& statePath,
                                              std::shared_ptr<ServerTimers> timers, RelayService::LogLine log,
                                              std::string& error);
    // Drops whatever is still connected, and writes the state that is not on disk yet.
    ~RelayServer();
    RelayServer(const RelayServer&) = delete;
    RelayServer& operator=(const RelayServer&) = delete;

    quint16 port() const;
    bool isSecure() const;
    const std::string& publicKey() const { return service_->publicKey(); }
    std::size_t connectionCount() const { return connections_.size(); }
    // Bytes written to the connections that have not yet gone out, all together.
    std::int64_t unsentBytes() const;

    // Stops listening and closes every connection; done runs (from the event loop) once they
    // have all closed.
    void stop(std::function<void()> done);

private:
    class Connection;
    RelayServer(RelayStateStore state, std::unique_ptr<QWebSocketServer> server);
    void acceptPending();
    void receive(QWebSocket* socket, Connection& connection, std::string_view text);
    // The UTF-8 form of a text message, in a buffer kept from one message to the next; valid
    // until the next call.
    std::string_view utf8(const QString& text);
    void drop(QWebSocket* socket);
    void onDisconnected(QWebSocket* socket);

    RelayStateStore state_;
    InProcessRouter router_;
    std::unique_ptr<RelayService> service_;
    std::unique_ptr<FlowControl> flow_;  // made in start(), with the timers
    std::unique_ptr<QWebSocketServer> server_;
    std::map<QWebSocket*, std::unique_ptr<Connection>> connections_;
    std::function<void()> stopped_;
    QStringEncoder toUTF8_{QStringEncoder::Utf8, QStringEncoder::Flag::Stateless};
    std::unique_ptr<char[]> inbound_;
    std::size_t inboundCapacity_ = 0;
};

}  // namespace quillory
