// The whole chain with three real processes on 127.0.0.1: quillory-relay, the machine's side
// (quillory-test-host: the real relay client, executor, policy and approval broker, headless)
// and quillory-agent, each with a home of its own.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTest>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/tools/e2e/chain_processes.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("end_to_end_test"));

constexpr int kWaitMilliseconds = testing::kProcessWaitMilliseconds;

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& stream, const Finished& finished) {
    return stream << "exit " << finished.exitCode << "\nout: " << finished.out << "\nerr: " << finished.err;
}

class EndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        port_ = testing::freePort();
        for (const char* folder : {"relay", "host", "agent"}) fs::create_directories(root_.path() / folder);
        startRelay();
        startHost();
    }
    void TearDown() override {
        if (host_.state() != QProcess::NotRunning) {
            host_.write("quit\n");
            host_.waitForFinished(10000);
        }
        for (QProcess* process : {&host_, &relay_}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                process->waitForFinished(10000);
            }
        }
    }

    QProcessEnvironment homeFor(const std::string& who) const { return testing::homeEnvironment(root_.path() / who); }

    void startRelay() {
        relay_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ASSERT_TRUE(testing::startRelayProcess(relay_, root_.path() / "relay", port_));
    }

    void startHost() {
        host_.setProcessEnvironment(homeFor("host"));
        host_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host_.start(QUILLORY_TEST_HOST_PROGRAM, {"--relay", QString("ws://127.0.0.1:%1").arg(port_)});
        ASSERT_TRUE(host_.waitForStarted(kWaitMilliseconds));
        ASSERT_TRUE(hostSays("ready"));
        tell("start");
        ASSERT_TRUE(hostSays("state online"));
    }

    void tell(const std::string& line) {
        host_.write((line + "\n").c_str());
        host_.waitForBytesWritten(kWaitMilliseconds);
    }
    // Waits for a line from the host that starts with prefix; the whole line.
    std::optional<std::string> hostSays(const std::string& prefix) {
        std::optional<std::string> found;
        const bool seen = QTest::qWaitFor(
            [&] {
                while (host_.canReadLine()) {
                    const std::string line = host_.readLine().trimmed().toStdString();
                    if (line.rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                }
                host_.waitForReadyRead(50);
                return false;
            },
            kWaitMilliseconds);
        return seen ? found : std::nullopt;
    }

    QProcess* agent(const QStringList& arguments) {
        auto* process = new QProcess;
        process->setProcessEnvironment(homeFor("agent"));
        process->start(QUILLORY_AGENT_PROGRAM, arguments);
        return process;
    }
    static Finished finish(QProcess* process) {
        Finished finished;
        if (process->waitForFinished(kWaitMilliseconds)) finished.exitCode = process->exitCode();
        finished.out = process->readAllStandardOutput().toStdString();
        finished.err = process->readAllStandardError().toStdString();
        delete process;
        return finished;
    }
    Finished runAgent(const QStringList& arguments) { return finish(agent(arguments)); }

    void pairAgent() {
        tell("pair");
        const std::optional<std::string> code = hostSays("code ");
        ASSERT_TRUE(code);
        const std::string block = "Run this:\n\nquillory-agent pair \"" + code->substr(5) + "\"\n";
        const Finished paired = runAgent({"--plain", "pair", QString::fromStdString(block)});
        ASSERT_EQ(paired.exitCode, 0) << paired;
        const std::optional<std::string> agents = hostSays("agents ");
        ASSERT_TRUE(agents);
        agentId_ = agents->substr(7);
        ASSERT_FALSE(agentId_.empty());
    }

    testing::TemporaryDirectory root_;
    quint16 port_ = 0;
    QProcess relay_;
    QProcess host_;
    std::string agentId_;
};

TEST_F(EndToEndTest, PairRunCopyAskRefuseAndRevoke) {
    pairAgent();

    // A command's output streams back and its exit code becomes the agent's.
    tell("mode auto");
    Finished run = runAgent({"run", "--", "printf 'one\\ntwo\\n'; echo oops >&2; exit 3"});
    EXPECT_EQ(run.exitCode, 3) << run;
    EXPECT_EQ(run.out, "one\ntwo\n");
    EXPECT_NE(run.err.find("oops"), std::string::npos) << run;

    // A 3 MB file there and back, in pieces.
    const fs::path local = root_.path() / "agent" / "payload.bin";
    const fs::path remote = root_.path() / "host" / "received.bin";
    const fs::path back = root_.path() / "agent" / "back.bin";
    {
        std::mt19937 random(7);
        std::ofstream out(local, std::ios::binary);
        for (int i = 0; i < 3 * 1024 * 1024; ++i) out.put(static_cast<char>(random()));
    }
    Finished put = runAgent({"put", QString::fromStdString(local.string()), QString::fromStdString(remote.string())});
    ASSERT_EQ(put.exitCode, 0) << put;
    Finished get = runAgent({"get", QString::fromStdString(remote.string()), QString::fromStdString(back.string())});
    ASSERT_EQ(get.exitCode, 0) << get;
    EXPECT_EQ(testing::fileText(back), testing::fileText(local));
    EXPECT_EQ(fs::file_size(back), 3u * 1024 * 1024);

    // Refused by the policy.
    tell("mode deny");
    run = runAgent({"run", "--", "echo never"});
    EXPECT_NE(run.exitCode, 0) << run;
    EXPECT_EQ(run.out, "");

    // Asked, and answered on the machine.
    tell("mode ask");
    QProcess* asking = agent({"run", "--", "echo approved"});
    ASSERT_TRUE(hostSays("ask run echo approved"));
    tell("answer once");
    run = finish(asking);
    EXPECT_EQ(run.exitCode, 0) << run;
    EXPECT_EQ(run.out, "approved\n");

    // Asked, and nobody answers in time.
    asking = agent({"run", "--", "echo unanswered"});
    ASSERT_TRUE(hostSays("ask run echo unanswered"));
    tell("advance 121");
    run = finish(asking);
    EXPECT_NE(run.exitCode, 0) << run;
    EXPECT_EQ(run.out, "");

    // Revoked: the relay stops carrying the agent's frames and the agent says so.
    tell("revoke " + agentId_);
    ASSERT_TRUE(hostSays("agents"));
    const Finished after = runAgent({"call", "policy.get"});
    EXPECT_NE(after.exitCode, 0) << after;
}

TEST_F(EndToEndTest, BothSidesComeBackAfterTheRelayRestartsAndThePinHolds) {
    pairAgent();
    tell("mode auto");
    ASSERT_EQ(runAgent({"call", "policy.get"}).exitCode, 0);

    relay_.kill();
    relay_.waitForFinished(kWaitMilliseconds);
    ASSERT_TRUE(hostSays("state retrying"));
    startRelay();  // the same key and state files
    ASSERT_TRUE(hostSays("state online"));

    const Finished call = runAgent({"call", "policy.get"});
    EXPECT_EQ(call.exitCode, 0) << call;
    EXPECT_NE(call.out.find("\"mode\":\"auto\""), std::string::npos) << call;
    QProcess printKey;
    printKey.start(QUILLORY_RELAY_PROGRAM,
                   {"--print-key", "--key", QString::fromStdString((root_.path() / "relay" / "relay.key").string())});
    ASSERT_TRUE(printKey.waitForFinished(kWaitMilliseconds));
    const std::string relayKey = printKey.readAllStandardOutput().trimmed().toStdString();
    ASSERT_FALSE(relayKey.empty());
    const std::string settings = testing::fileText(root_.path() / "host" / "config" / "quillory" / "settings.json");
    EXPECT_NE(settings.find(R"("pinnedRelayKey": ")" + relayKey + "\""), std::string::npos) << settings;
}

}  // namespace
}  // namespace quillory
