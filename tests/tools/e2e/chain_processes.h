#pragma once
// The pieces the tests of the whole chain share: homes of their own for each process, a free
// port, and quillory-relay started on 127.0.0.1 with its key and state in a folder.

#include <QHostAddress>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <filesystem>

namespace quillory::testing {

// Generous: a loaded machine may take seconds; a passing run never waits this long.
inline constexpr int kProcessWaitMilliseconds = 60000;

inline quint16 freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// HOME and the XDG folders under home; no display, no session bus.
inline QProcessEnvironment homeEnvironment(const std::filesystem::path& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", QString::fromStdString(home.string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
    environment.insert("XDG_DATA_HOME", QString::fromStdString((home / "data").string()));
    environment.insert("XDG_STATE_HOME", QString::fromStdString((home / "state").string()));
    environment.remove("DISPLAY");
    environment.remove("DBUS_SESSION_BUS_ADDRESS");
    // What the children leave behind at exit (OpenSSL's global state among it) is not what these
    // tests check; each component's own tests run under the leak checker. A small quarantine
    // keeps the sanitizer's own memory from hiding the process's.
    environment.insert("ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=16");
    return environment;
}

// Starts quillory-relay (its output as the caller set it up) with relay.key and state.json in
// folder; true once it accepts connections on 127.0.0.1:port.
inline bool startRelayProcess(QProcess& relay, const std::filesystem::path& folder, quint16 port) {
    relay.setProcessEnvironment(homeEnvironment(folder));
    relay.start(QUILLORY_RELAY_PROGRAM, {"--listen", QString("127.0.0.1:%1").arg(port), "--key",
                                         QString::fromStdString((folder / "relay.key").string()), "--state",
                                         QString::fromStdString((folder / "state.json").string())});
    if (!relay.waitForStarted(kProcessWaitMilliseconds)) return false;
    return QTest::qWaitFor(
        [port] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, port);
            return probe.waitForConnected(200);
        },
        kProcessWaitMilliseconds);
}

}  // namespace quillory::testing
