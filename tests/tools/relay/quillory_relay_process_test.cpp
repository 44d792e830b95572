// The quillory-relay program itself, run as a process: its key on first run, its command line,
// a signed hello on a real port, and a clean stop on SIGTERM.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <signal.h>

#include <optional>
#include <string>

#include "core/identity.h"
#include "core/relay_messages.h"
#include "tests/support/permission_bits.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/relay/relay_links.h"
#include "core/private_file.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("quillory_relay_process_test"));

constexpr int kWaitMilliseconds = 30000;

class RelayProcessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("XDG_DATA_HOME", QString::fromStdString((root_.path() / "data").string()));
        process_.setProcessEnvironment(environment);
    }
    void TearDown() override {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(kWaitMilliseconds);
        }
    }

    // Runs the relay to its end; its exit code.
    int run(const QStringList& arguments) {
        process_.start(QUILLORY_RELAY_PATH, arguments);
        EXPECT_TRUE(process_.waitForFinished(kWaitMilliseconds));
        out_ = process_.readAllStandardOutput().toStdString();
        err_ = process_.readAllStandardError().toStdString();
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // Starts the relay on a free port; the port and key its first log line announces.
    std::optional<std::pair<int, std::string>> serve(const QStringList& arguments) {
        process_.start(QUILLORY_RELAY_PATH, QStringList{"--listen", "127.0.0.1:0"} + arguments);
        const QRegularExpression listening(R"(^listen ws://127\.0\.0\.1:(\d+) key (\S+)$)",
                                           QRegularExpression::MultilineOption);
        QRegularExpressionMatch match;
        const bool found = QTest::qWaitFor(
            [&] {
                process_.waitForReadyRead(10);
                err_ += process_.readAllStandardError().toStdString();
                match = listening.match(QString::fromStdString(err_));
                return match.hasMatch();
            },
            kWaitMilliseconds);
        if (!found) return std::nullopt;
        return std::pair{match.captured(1).toInt(), match.captured(2).toStdString()};
    }
    // Waits for the running relay to log line.
    bool waitForLog(const std::string& line) {
        return QTest::qWaitFor(
            [&] {
                process_.waitForReadyRead(10);
                err_ += process_.readAllStandardError().toStdString();
                return err_.find(line + "\n") != std::string::npos;
            },
            kWaitMilliseconds);
    }

    testing::TemporaryDirectory root_;
    QProcess process_;
    std::string out_;
    std::string err_;
};

TEST_F(RelayProcessTest, PrintKeyMakesThePrivateKeyOnceAndShowsItsPublicHalf) {
    ASSERT_EQ(run({"--print-key"}), 0) << err_;
    const std::string key = out_;
    EXPECT_EQ(key.size(), 44u) << key;  // 43 characters and a line feed
    const auto path = root_.path() / "data" / "quillory-relay" / "relay.key";
    EXPECT_EQ(testing::permissionBits(path), 0600u);
    EXPECT_EQ(testing::permissionBits(path.parent_path()), 0700u);
    ASSERT_EQ(run({"--print-key"}), 0) << err_;
    EXPECT_EQ(out_, key);
}

TEST_F(RelayProcessTest, HelpAndMistakes) {
    EXPECT_EQ(run({"--help"}), 0);
    EXPECT_NE(out_.find("--max-connections"), std::string::npos) << out_;
    EXPECT_EQ(run({"--listen", "nowhere"}), 2);
    EXPECT_NE(err_.find("--listen"), std::string::npos) << err_;

    const auto state = root_.path() / "state.json";
    ASSERT_EQ(PrivateFile::write(state, "garbage"), "");
    EXPECT_EQ(run({"--listen", "127.0.0.1:0", "--state", QString::fromStdString(state.string())}), 1);
    EXPECT_NE(err_.find("cannot be understood"), std::string::npos) << err_;
}

TEST_F(RelayProcessTest, ServesASignedHelloAndStopsCleanlyOnSigterm) {
    const auto served = serve({});
    ASSERT_TRUE(served) << err_;
    const auto& [port, key] = *served;

    testing::MacLink mac("ws://127.0.0.1:" + std::to_string(port), Identity::newMacId());
    const std::optional<HelloMessage> hello = mac.next<HelloMessage>();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->relayPub, key);
    EXPECT_TRUE(Identity::verify(RelayCodec::helloPayload(key, hello->nonce, hello->ts), *hello->sig, key));

    ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
    EXPECT_EQ(mac.link().waitClosed(), QWebSocketProtocol::CloseCodeGoingAway);
    // The relay may already have ended while the close arrived (waitForFinished is false then).
    ASSERT_TRUE(process_.state() == QProcess::NotRunning || process_.waitForFinished(kWaitMilliseconds));
    EXPECT_EQ(process_.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process_.exitCode(), 0);
    err_ += process_.readAllStandardError().toStdString();
    EXPECT_NE(err_.find("stop on signal 15\n"), std::string::npos) << err_;
    EXPECT_TRUE(err_.ends_with("stopped\n")) << err_;
}

// A relay that is killed keeps what it told its peers about their ids: a Mac's key, and the key of
// an agent a Mac accepted. An agent that no Mac accepted was never written down.
TEST_F(RelayProcessTest, AKilledRelayKeepsTheIdsItToldItsPeersAbout) {
    const QString state = QString::fromStdString((root_.path() / "state.json").string());
    auto served = serve({"--state", state});
    ASSERT_TRUE(served) << err_;
    std::string url = "ws://127.0.0.1:" + std::to_string(served->first);
    testing::MacLink mac(url, Identity::newMacId());
    ASSERT_TRUE(mac.goOnline());
    mac.send(PairOpenMessage{"token-before-the-crash", 600});
    ASSERT_TRUE(waitForLog("open mac " + mac.id() + " pairing for 600 s"));
    testing::AgentLink accepted(url, "agent-accepted");
    testing::AgentLink passing(url, "agent-passing");
    ASSERT_TRUE(accepted.goOnline());
    ASSERT_TRUE(passing.goOnline());
    accepted.send(PairMessage{"token-before-the-crash", mac.id()});
    ASSERT_TRUE(mac.next<PairRequestMessage>());
    mac.send(PairDecideMessage{accepted.id(), true});
    ASSERT_EQ(accepted.next<PairedMessage>(), (PairedMessage{mac.id(), true}));

    ::kill(static_cast<pid_t>(process_.processId()), SIGKILL);
    ASSERT_TRUE(process_.waitForFinished(kWaitMilliseconds));
    err_.clear();
    served = serve({"--state", state});
    ASSERT_TRUE(served) << err_;
    url = "ws://127.0.0.1:" + std::to_string(served->first);

    testing::MacLink macImpostor(url, mac.id());
    ASSERT_TRUE(macImpostor.authenticate());
    EXPECT_EQ(macImpostor.next<ErrMessage>()->code, RelayErrorCodes::banned);
    testing::AgentLink agentImpostor(url, accepted.id());
    ASSERT_TRUE(agentImpostor.authenticate());
    EXPECT_EQ(agentImpostor.next<ErrMessage>()->code, RelayErrorCodes::idTaken);
    testing::AgentLink newcomer(url, passing.id());
    EXPECT_TRUE(newcomer.goOnline());
}

}  // namespace
}  // namespace quillory
