#include "tools/agent/relay_address.h"

#include <QHostAddress>

#include <charconv>

#include "core/relay_messages.h"

namespace quillory {

namespace {

constexpr std::string_view kSecureScheme = "wss";
constexpr std::string_view kPlainScheme = "ws";
constexpr std::string_view kLocalhost = "localhost";
constexpr int kHighestPort = 65535;

std::optional<int> portNumber(std::string_view text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 1 || port > kHighestPort) {
        return std::nullopt;
    }
    return port;
}

}  // namespace

std::string_view transportScheme(RelayTransport transport) {
    return transport == RelayTransport::secure ? kSecureScheme : kPlainScheme;
}

std::optional<RelayTransport> transportFromScheme(std::string_view scheme) {
    if (scheme == kSecureScheme) return RelayTransport::secure;
    if (scheme == kPlainScheme) return RelayTransport::plain;
    return std::nullopt;
}

std::optional<RelayAddress> RelayAddress::parse(std::string_view endpoint) {
    std::string_view host = endpoint;
    std::string_view port;
    if (endpoint.starts_with('[')) {
        const std::size_t close = endpoint.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = endpoint.substr(1, close - 1);
        const std::string_view rest = endpoint.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
        if (!rest.empty()) port = rest.substr(1);
    } else if (const std::size_t colon = endpoint.rfind(':');
               colon != std::string_view::npos && endpoint.find(':') == colon) {
        // One colon separates the port; more than one is a bare IPv6 address.
        host = endpoint.substr(0, colon);
        port = endpoint.substr(colon + 1);
    }
    if (host.empty()) return std::nullopt;
    RelayAddress address{std::string(host), defaultPort};
    if (!port.empty() || endpoint.ends_with(':')) {
        const std::optional<int> number = portNumber(port);
        if (!number) return std::nullopt;
        address.port = *number;
    }
    return address;
}

bool RelayAddress::isLoopback() const {
    if (host == kLocalhost) return true;
    const QHostAddress address(QString::fromStdString(host));
    return !address.isNull() && address.isLoopback();
}

QUrl RelayAddress::agentUrl(RelayTransport transport) const {
    QUrl url;
    url.setScheme(QString::fromUtf8(transportScheme(transport)));
    url.setHost(QString::fromStdString(host));
    url.setPort(port);
    url.setPath(QString::fromUtf8(RelayMessages::agentPath));
    return url;
}

std::string RelayAddress::text() const {
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<RelayTransport> transportsToTry(const RelayAddress& address, std::optional<RelayTransport> remembered,
                                            bool plainAllowed) {
    if (remembered) return {*remembered};
    if (address.isLoopback()) return {RelayTransport::plain};
    if (plainAllowed) return {RelayTransport::secure, RelayTransport::plain};
    return {RelayTransport::secure};
}

}  // namespace quillory
