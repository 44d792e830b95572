#pragma once
// quillory-relay's command line.

#include <QHostAddress>
#include <QStringList>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace quillory {

struct ParsedRelayOptions;

struct RelayOptions {
    static constexpr quint16 kDefaultPort = 8443;
    static constexpr std::size_t kDefaultMaxConnections = 1024;
    static constexpr std::size_t kDefaultMaxConnectionsPerAddress = 64;
    static constexpr std::size_t kDefaultMaxLoginsPerMinute = 120;

    QHostAddress host{QHostAddress::LocalHost};
    quint16 port = kDefaultPort;
    std::optional<std::filesystem::path> tlsCertificate;
    std::optional<std::filesystem::path> tlsKey;
    std::filesystem::path keyPath;    // RelayKeyFile::defaultPath() unless given
    std::filesystem::path statePath;  // RelayStateStore::defaultPath() unless given
    bool printKey = false;
    std::size_t maxConnections = kDefaultMaxConnections;
    std::size_t maxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;  // 0: no limit
    std::size_t maxLoginsPerMinute = kDefaultMaxLoginsPerMinute;              // per address; 0: no limit

    // arguments starts with the program's name, as QCoreApplication::arguments() does. Needs a
    // QCoreApplication (for the help text's program name).
    static ParsedRelayOptions parse(const QStringList& arguments);
};

// What a command line asks for: options to run with, the help text, or an error to show.
struct ParsedRelayOptions {
    std::optional<RelayOptions> options;
    std::optional<std::string> help;
    std::string error;
};

}  // namespace quillory
