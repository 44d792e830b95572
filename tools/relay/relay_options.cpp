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
constexpr ValueOption kMaxConnections{"max-connections", "Authenticated connections at once; beyond it peers are told BUSY (default 1024).", "N"};
constexpr ValueOption kValueOptions[] = {kListen, kTlsCert, kTlsKey, kKey, kState, kMaxConnections};
constexpr const char* kPrintKey = "print-key";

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
    if (parser.isSet(kMaxConnections.name)) {
        bool isNumber = false;
        const qulonglong limit = parser.value(kMaxConnections.name).toULongLong(&isNumber);
        if (!isNumber || limit == 0) {
            parsed.error = "--max-connections needs a positive number";
            return parsed;
        }
        options.maxConnections = static_cast<std::size_t>(limit);
    }
    options.printKey = parser.isSet(kPrintKey);
    parsed.options = std::move(options);
    return parsed;
}

}  // namespace quillory
