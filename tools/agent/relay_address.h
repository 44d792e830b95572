#pragma once
// The relay endpoint a pairing code names ("host:port", no scheme), and the WebSocket URLs an
// agent may reach it at.

#include <QUrl>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory {

// wss:// or ws://. A plain connection shows the pairing token and the frames' envelopes to
// anyone on the path, and lets them add or drop relay messages (a forged "revoked", a stolen
// token used first), so it is only ever chosen for loopback or when the user asks for it.
enum class RelayTransport { secure, plain };

std::string_view transportScheme(RelayTransport transport);
std::optional<RelayTransport> transportFromScheme(std::string_view scheme);

struct RelayAddress {
    static constexpr int defaultPort = 8443;

    std::string host;  // a name, an IPv4 address or a bare IPv6 address (no brackets)
    int port = defaultPort;

    // "host", "host:port", "[v6]" or "[v6]:port"; a bare IPv6 address takes the default port.
    // No value for an empty host or a port outside 1 ... 65535.
    static std::optional<RelayAddress> parse(std::string_view endpoint);

    // localhost or an address of the loopback interface.
    bool isLoopback() const;
    // scheme://host:port/v1/agent
    QUrl agentUrl(RelayTransport transport) const;
    // host:port, as a pairing code writes it.
    std::string text() const;

    bool operator==(const RelayAddress&) const = default;
};

// The transports to try at once: the one that worked before; else ws alone for a loopback
// address (nobody else is on that path, and a TLS handshake with a plain relay only waits for
// it to give up); else wss, with ws beside it only when the user allowed a plain connection.
std::vector<RelayTransport> transportsToTry(const RelayAddress& address, std::optional<RelayTransport> remembered,
                                            bool plainAllowed);

}  // namespace quillory
