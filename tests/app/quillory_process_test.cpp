// The quillory program itself, run as a user runs it: a temporary home, no desktop bus, the
// offscreen platform, and a relay of the test's own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/settings_store.h"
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
    new testing::QtApplicationEnvironment<QCoreApplication>("quillory_process_test"));

class QuilloryProcessTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        SettingsStore(home_.path() / "config" / "quillory" / "settings.json").update([this](Settings& s) {
            s.relayURL = relay_.url();
        });
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY"}) environment.remove(name);
        const auto set = [&](const char* name, const fs::path& path) {
            environment.insert(name, QString::fromStdString(path.string()));
        };
        set("HOME", home_.path());
        set("XDG_CONFIG_HOME", home_.path() / "config");
        set("XDG_DATA_HOME", home_.path() / "data");
        set("XDG_STATE_HOME", home_.path() / "state");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        process_.setProcessEnvironment(environment);
        process_.setProgram(QStringLiteral(QUILLORY_BINARY));
    }
    void TearDown() override {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished();
        }
    }
    fs::path appLog() const { return home_.path() / "state" / "quillory" / "app.log"; }
    bool logged(const std::string& line) const {
        return fs::exists(appLog()) && fileText(appLog()).find(line) != std::string::npos;
    }

    testing::TemporaryDirectory home_{"quillory_process_test"};
    testing::TestRelay relay_;
    QProcess process_;
};

TEST_P(QuilloryProcessTest, QuitSignalEndsThroughTheOrderlyPath) {
    process_.start();
    ASSERT_TRUE(process_.waitForStarted());
    // Connected to the relay: the launch has run to its end.
    ASSERT_TRUE(relay_.waitForConnections(1));
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("this Mac is "); }, kRelayWaitMilliseconds));

    ASSERT_EQ(::kill(static_cast<pid_t>(process_.processId()), GetParam()), 0);
    ASSERT_TRUE(process_.waitForFinished(kRelayWaitMilliseconds));
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    EXPECT_TRUE(logged("Quillory stopped")) << fileText(appLog());
    EXPECT_TRUE(SettingsStore(home_.path() / "config" / "quillory" / "settings.json").current().seenWelcome);
}

INSTANTIATE_TEST_SUITE_P(Signals, QuilloryProcessTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
}  // namespace quillory
