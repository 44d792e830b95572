#include "tools/relay/relay_options.h"

#include <QCommandLineParser>

#include <limits>

#include "tools/relay/relay_key_file.h"
#include "tools/relay/relay_state_store.h"

namespace quillory {

namespace {

constexpr const char* kDescription =
    "Quillory's relay: carries end-to-end sealed requests between agents and Quillory desktops.\n"
    "Macs connect at /v1/mac, agents at /v1/agent. Logs one line per event to standard error.";

// Every option that takes a value, as the parser knows it.
struct ValueOption {
    const char* name;
    const char* description;
    const char* valueName;
};
constexpr ValueOption kListen{"listen", "Address and port to listen on (default 127.0.0.1:8443; [::1]:8443 for IPv6; port 0 picks a free one).", "HOST:PORT"};
constexpr ValueOption kTlsCert{"tls-cert", "PEM certificate chain: serve wss:// (needs --tls-key).", "PATH"};
constexpr ValueOption kTlsKey{"tls-key", "PEM private key of the certificate (unencrypted).", "PATH"};
constexpr ValueOption kKey{"key", "The relay's Ed25519 key file, made on first run (default $XDG_DATA_HOME/quillory-relay/relay.key).", "PATH"};
constexpr ValueOption kState{"state", "Pairings and bound ids (default $XDG_DATA_HOME/quillory-relay/state.json).", "PATH"};
constexpr ValueOption kMaxConnections{"max-connections", "Authenticated connections at once; beyond it peers are told BUSY (default 1024). Agents that no Mac has accepted get at most half.", "N"};
constexpr ValueOption kMaxPerAddress{"max-connections-per-address", "Connections open at once from one address (an IPv6 /64 counts as one); beyond it BUSY (default 64, 0: no limit). Loopback peers, such as a proxy on this machine, are not limited.", "N"};
constexpr ValueOption kMaxLogins{"max-logins-per-minute", "Logins from one address in any minute (an IPv6 /64 counts as one); beyond it BUSY (default 120, 0: no limit). Loopback peers are not limited.", "N"};
constexpr ValueOption kValueOptions[] = {kListen, kTlsCert, kTlsKey, kKey, kState, kMaxConnections, kMaxPerAddress, kMaxLogins};
constexpr const char* kPrintKey = "print-key";

// The options that take a count, where they go, and whether 0 (no limit) is allowed.
struct CountOption {
    const ValueOption& option;
    std::size_t RelayOptions::*field;
    bool zeroMeansNone;
};
const CountOption kCountOptions[] = {
    {kMaxConnections, &RelayOptions::maxConnections, false},
    {kMaxPerAddress, &RelayOptions::maxConnectionsPerAddress, true},
    {kMaxLogins, &RelayOptions::maxLoginsPerMinute, true},
};

std::optional<QHostAddress> hostAddress(QString host) {
    if (host.startsWith('[') && host.endsWith(']')) host = host.mid(1, host.size() - 2);
    if (host == "localhost") return QHostAddress(QHostAddress::LocalHost);
    QHostAddress address;
    if (host.isEmpty() || !address.setAddress(host)) return std::nullopt;
    return address;
}

// HOST:PORT into options; false when it is not one.
bool readListen(const QString& text, RelayOptions& options) {
    const qsizetype colon = text.lastIndexOf(':');
    if (colon < 0) return false;
    std::optional<QHostAddress> host = hostAddress(text.left(colon));
    bool isNumber = false;
    const uint port = text.mid(colon + 1).toUInt(&isNumber);
    if (!host || !isNumber || port > std::numeric_limits<quint16>::max()) return false;
    options.host = *host;
    options.port = static_cast<quint16>(port);
    return true;
}

std::filesystem::path pathOf(const QString& text) { return std::filesystem::path(text.toStdString()); }

// Reads count's option into options when it is given; empty, or why its value cannot be used.
std::string readCount(const QCommandLineParser& parser, const CountOption& count, RelayOptions& options) {
    const QString name = count.option.name;
    if (!parser.isSet(name)) return {};
    bool isNumber = false;
    const qulonglong value = parser.value(name).toULongLong(&isNumber);
    if (!isNumber || (value == 0 && !count.zeroMeansNone)) {
        const char* needs = count.zeroMeansNone ? " needs a number (0: no limit)" : " needs a positive number";
        return "--" + name.toStdString() + needs;
    }
    options.*count.field = static_cast<std::size_t>(value);
    return {};
}

}  // namespace

ParsedRelayOptions RelayOptions::parse(const QStringList& arguments) {
    QCommandLineParser parser;
    parser.setApplicationDescription(kDescription);
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.addHelpOption();
    for (const ValueOption& option : kValueOptions) {
        parser.addOption(QCommandLineOption(option.name, option.description, option.valueName));
    }
    parser.addOption(QCommandLineOption(kPrintKey, "Print the relay's public key (making the key file if needed) and exit."));

    ParsedRelayOptions parsed;
    if (!parser.parse(arguments)) {
        parsed.error = parser.errorText().toStdString();
        return parsed;
    }
    if (parser.isSet("help")) {
        parsed.help = parser.helpText().toStdString();
        return parsed;
    }
    if (!parser.positionalArguments().isEmpty()) {
        parsed.error = "unexpected argument: " + parser.positionalArguments().constFirst().toStdString();
        return parsed;
    }

    RelayOptions options;
    options.keyPath = RelayKeyFile::defaultPath();
    options.statePath = RelayStateStore::defaultPath();
    if (parser.isSet(kListen.name) && !readListen(parser.value(kListen.name), options)) {
        parsed.error = "--listen needs HOST:PORT with an IP address or localhost, not " +
                       parser.value(kListen.name).toStdString();
        return parsed;
    }
    if (parser.isSet(kTlsCert.name) != parser.isSet(kTlsKey.name)) {
        parsed.error = "--tls-cert and --tls-key go together";
        return parsed;
    }
    if (parser.isSet(kTlsCert.name)) {
        options.tlsCertificate = pathOf(parser.value(kTlsCert.name));
        options.tlsKey = pathOf(parser.value(kTlsKey.name));
    }
    if (parser.isSet(kKey.name)) options.keyPath = pathOf(parser.value(kKey.name));
    if (parser.isSet(kState.name)) options.statePath = pathOf(parser.value(kState.name));
    for (const CountOption& count : kCountOptions) {
        parsed.error = readCount(parser, count, options);
        if (!parsed.error.empty()) return parsed;
    }
    options.printKey = parser.isSet(kPrintKey);
    parsed.options = std::move(options);
    return parsed;
}

}  // namespace quillory
