// This build installed into a temporary prefix, as `cmake --install` does for a user or for the
// package: every part where it belongs, and the installed quillory counting itself as installed
// and running headless from there (temporary HOME, no display, no desktop bus).

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/storage/settings_store.h"
#include "tests/support/file_text.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_relay.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using testing::kRelayWaitMilliseconds;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("installed_layout_test"));

// Copying the sanitizer build's programs takes a while on a loaded machine.
constexpr int kInstallWaitMilliseconds = 120000;

bool isExecutable(const fs::path& path) { return fs::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0; }

class InstalledLayoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(QUILLORY_CMAKE),
                      {"--install", QStringLiteral(QUILLORY_BUILD_DIR), "--prefix", QString::fromStdString(prefix().string())});
        ASSERT_TRUE(install.waitForFinished(kInstallWaitMilliseconds));
        ASSERT_EQ(install.exitStatus(), QProcess::NormalExit);
        ASSERT_EQ(install.exitCode(), 0) << install.readAll().toStdString();
    }

    // The log hides any run of 60 path-like characters as a possible secret; the dot keeps the
    // paths it logs from this prefix readable.
    fs::path prefix() const { return root_.path() / "install.prefix"; }

    testing::TemporaryDirectory root_{"installed_layout_test"};
};

TEST_F(InstalledLayoutTest, EveryPartIsWhereItBelongs) {
    std::vector<fs::path> programs = {prefix() / "bin" / "quillory"};
#ifdef HAS_QUILLORY_SCREENCAPTURE
    // Off PATH, where the installed app looks first after its own folder.
    programs.push_back(prefix() / "libexec" / "quillory" / "quillory-screencapture");
    EXPECT_FALSE(fs::exists(prefix() / "bin" / "quillory-screencapture"));
#endif
#ifdef HAS_QUILLORY_AGENT
    programs.push_back(prefix() / "bin" / "quillory-agent");
#endif
#ifdef HAS_QUILLORY_RELAY
    programs.push_back(prefix() / "bin" / "quillory-relay");
#endif
    for (const fs::path& program : programs) EXPECT_TRUE(isExecutable(program)) << program;

    std::vector<fs::path> files = {
        prefix() / "share" / "applications" / "quillory.desktop",
        prefix() / "share" / "metainfo" / "io.quillory.Quillory.metainfo.xml",
        prefix() / "share" / "icons" / "hicolor" / "scalable" / "apps" / "quillory.svg",
        prefix() / "share" / "man" / "man1" / "quillory.1.gz",
    };
    for (const char* state : {"agent-present", "agents-away", "commands-paused", "no-agents", "relay-failed"}) {
        for (const char* variant : {"light", "dark"}) {
            files.push_back(prefix() / "share" / "icons" / "hicolor" / "scalable" / "apps" /
                            (std::string("quillory-tray-") + state + "-" + variant + ".svg"));
        }
    }
#ifdef HAS_QUILLORY_AGENT
    files.push_back(prefix() / "share" / "man" / "man1" / "quillory-agent.1.gz");
#endif
#ifdef HAS_QUILLORY_RELAY
    files.push_back(prefix() / "share" / "man" / "man1" / "quillory-relay.1.gz");
    files.push_back(prefix() / "lib" / "systemd" / "system" / "quillory-relay.service");
#endif
    for (const fs::path& file : files) EXPECT_TRUE(fs::is_regular_file(file)) << file;

    // The desktop finds the icon by the name the entry gives, and starts the program on PATH.
    const std::string entry = fileText(prefix() / "share" / "applications" / "quillory.desktop");
    EXPECT_NE(entry.find("\nIcon=quillory\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("\nExec=quillory\n"), std::string::npos) << entry;

#ifdef HAS_QUILLORY_RELAY
    // The unit starts the relay this install put in place, not one of another prefix.
    const std::string unit = fileText(prefix() / "lib" / "systemd" / "system" / "quillory-relay.service");
    EXPECT_NE(unit.find("\nExecStart=" + (prefix() / "bin" / "quillory-relay").string() + " "), std::string::npos)
        << unit;
#endif
}

TEST_F(InstalledLayoutTest, InstalledQuilloryKnowsItIsInstalledAndRunsHeadless) {
    testing::TemporaryDirectory home("installed_layout_home");
    testing::TestRelay relay;
    ASSERT_FALSE(home.path().empty());
    const fs::path config = home.path() / "config";
    SettingsStore(config / "quillory" / "settings.json").update([&relay](Settings& s) { s.relayURL = relay.url(); });

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(name);
    const auto set = [&](const char* name, const fs::path& path) {
        environment.insert(name, QString::fromStdString(path.string()));
    };
    set("HOME", home.path());
    set("XDG_CONFIG_HOME", config);
    set("XDG_DATA_HOME", home.path() / "data");
    set("XDG_STATE_HOME", home.path() / "state");
    // A PATH without the build tree or another install, so the helper found is this install's.
    environment.insert("PATH", "/usr/bin:/bin");
    environment.insert("QT_QPA_PLATFORM", "offscreen");

    const fs::path installed = prefix() / "bin" / "quillory";
    QProcess quillory;
    quillory.setProcessEnvironment(environment);
    quillory.setProgram(QString::fromStdString(installed.string()));
    quillory.start();
    ASSERT_TRUE(quillory.waitForStarted());

    const fs::path appLog = home.path() / "state" / "quillory" / "app.log";
    const auto logged = [&appLog](const std::string& line) {
        return fs::exists(appLog) && fileText(appLog).find(line) != std::string::npos;
    };
    // Connected to the relay: the launch has run to its end.
    ASSERT_TRUE(relay.waitForConnections(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("capture helper: "); }, kRelayWaitMilliseconds));

    EXPECT_TRUE(logged("Quillory starting (bundle=yes)")) << fileText(appLog);
    // Launch at login is on by default: the installed copy registers itself, by its own path.
    EXPECT_TRUE(logged("login item: enabled")) << fileText(appLog);
    const fs::path autostart = config / "autostart" / "quillory.desktop";
    ASSERT_TRUE(fs::is_regular_file(autostart));
    EXPECT_NE(fileText(autostart).find("\nExec=\"" + installed.string() + "\"\n"), std::string::npos)
        << fileText(autostart);
#ifdef HAS_QUILLORY_SCREENCAPTURE
    EXPECT_TRUE(logged("capture helper: " + (prefix() / "libexec" / "quillory" / "quillory-screencapture").string()))
        << fileText(appLog);
#endif

    ASSERT_EQ(::kill(static_cast<pid_t>(quillory.processId()), SIGTERM), 0);
    ASSERT_TRUE(quillory.waitForFinished(kRelayWaitMilliseconds));
    EXPECT_EQ(quillory.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(quillory.exitCode(), 0);
    EXPECT_TRUE(logged("Quillory stopped")) << fileText(appLog);
}

}  // namespace
}  // namespace quillory
