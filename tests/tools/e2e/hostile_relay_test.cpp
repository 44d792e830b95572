// Attacks from the relay's place, with real processes on 127.0.0.1: quillory-relay, the machine's
// side (quillory-test-host) and quillory-agent, each with a home of its own, the host and the
// agent reaching the relay through a hostile relay in this process that records what passes and
// replays, holds back and swaps messages on command. And replies that must belong to the request
// and the agent process that asked, with the relay honest.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/replay_floors.h"
#include "tests/support/file_text.h"
#include "tests/support/hostile_relay.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/tools/e2e/chain_processes.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::HostileRelay;
using Direction = HostileRelay::Direction;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("hostile_relay_test"));

constexpr int kWaitMilliseconds = testing::kProcessWaitMilliseconds;
constexpr std::string_view kMacPath = "/v1/mac";
constexpr std::string_view kAgentPath = "/v1/agent";

struct Finished {
    int exitCode = -1;
    std::string out;
    std::string err;
};

std::ostream& operator<<(std::ostream& stream, const Finished& finished) {
    return stream << "exit " << finished.exitCode << "\nout: " << finished.out
                  << "\nerr: " << finished.err;
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// A command line that first leaves started behind, so that the test knows the command runs.
QString startedThen(const fs::path& started, const std::string& command) {
    return QString::fromStdString("touch '" + started.string() + "'; " + command);
}

class HostileRelayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root_.path().empty());
        for (const char* folder : {"relay", "host", "agent", "work"}) fs::create_directories(root_.path() / folder);
        relayPort_ = testing::freePort();
        relay_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ASSERT_TRUE(testing::startRelayProcess(relay_, root_.path() / "relay", relayPort_));
        hostile_ = std::make_unique<HostileRelay>(relayPort_);
        ASSERT_NO_FATAL_FAILURE(startHost());
    }
    void TearDown() override {
        for (const auto& agent : agents_) {
            if (agent->state() == QProcess::NotRunning) continue;
            agent->kill();
            agent->waitForFinished(kWaitMilliseconds);
        }
        if (host_ && host_->state() != QProcess::NotRunning) {
            tell("quit");
            if (!waitUntilFinished(*host_)) host_->kill();
            host_->waitForFinished(kWaitMilliseconds);
        }
        hostile_.reset();
        relay_.terminate();
        relay_.waitForFinished(kWaitMilliseconds);
    }

    // ---- the machine's side ----

    // Starts the host (again, after a restart, with the same home) and waits until it is online.
    void startHost() {
        host_ = std::make_unique<QProcess>();
        host_->setProcessEnvironment(testing::homeEnvironment(root_.path() / "host"));
        host_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        host_->start(QUILLORY_TEST_HOST_PROGRAM,
                     {"--relay", QString::fromStdString(hostile_->url())});
        ASSERT_TRUE(host_->waitForStarted(kWaitMilliseconds));
        ASSERT_TRUE(hostSays("ready"));
        tell("start");
        ASSERT_TRUE(hostSays("state online"));
    }
    // Quits as the user would; the host finishes the requests it took in before it exits.
    void quitHost() {
        tell("quit");
        ASSERT_TRUE(waitUntilFinished(*host_));
        ASSERT_EQ(host_->exitStatus(), QProcess::NormalExit);
    }
    void killHost() {
        host_->kill();
        ASSERT_TRUE(waitUntilFinished(*host_));
    }
    // The mode lives in the host's memory only. Lines are obeyed in order, and "stats" is
    // answered only when asked: once it is, the mode is set.
    void setMode(const std::string& mode) {
        tell("mode " + mode);
        tell("stats");
        ASSERT_TRUE(hostSays("stats "));
    }

    void tell(const std::string& line) {
        host_->write((line + "\n").c_str());
        host_->waitForBytesWritten(kWaitMilliseconds);
    }
    // Waits, with events running, for a line from the host that starts with prefix; the whole
    // line.
    std::optional<std::string> hostSays(const std::string& prefix) {
        std::optional<std::string> found;
        (void)QTest::qWaitFor(
            [&] {
                while (std::optional<std::string> line = hostLine()) {
                    if (line->rfind(prefix, 0) == 0) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            kWaitMilliseconds);
        return found;
    }
    // The next line the host printed, if one is there. Every "ask" line is noted on the way: in
    // auto mode nothing should ask.
    std::optional<std::string> hostLine() {
        if (!host_->canReadLine()) return std::nullopt;
        const std::string line = host_->readLine().trimmed().toStdString();
        if (line.rfind("ask ", 0) == 0) asked_.push_back(line);
        return line;
    }
    // Takes in what the host printed after the last wait, its asks among it.
    void readHostToEnd() {
        while (hostLine()) continue;
    }

    // ---- the agent ----

    // Every agent process shares the one agent home: the same agent, started again.
    QProcess& startAgent(const QStringList& arguments) {
        agents_.push_back(std::make_unique<QProcess>());
        QProcess& agent = *agents_.back();
        agent.setProcessEnvironment(testing::homeEnvironment(root_.path() / "agent"));
        agent.start(QUILLORY_AGENT_PROGRAM, arguments);
        return agent;
    }
    // Waited for with events running: the hostile relay between it and the relay lives on them.
    static bool waitUntilFinished(QProcess& process) {
        return QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; },
                               kWaitMilliseconds);
    }
    static Finished finish(QProcess& process) {
        Finished finished;
        if (waitUntilFinished(process) && process.exitStatus() == QProcess::NormalExit) {
            finished.exitCode = process.exitCode();
        }
        finished.out = process.readAllStandardOutput().toStdString();
        finished.err = process.readAllStandardError().toStdString();
        return finished;
    }
    Finished runAgent(const QStringList& arguments) { return finish(startAgent(arguments)); }

    // Pairs through the hostile relay (the code names it, from the host's relay address) and
    // lets the host run everything without asking.
    void pairAgent() {
        tell("pair");
        const std::optional<std::string> line = hostSays("code ");
        ASSERT_TRUE(line);
        const Finished paired =
            runAgent({"--plain", "pair", QString::fromStdString(line->substr(5))});
        ASSERT_EQ(paired.exitCode, 0) << paired;
        ASSERT_TRUE(hostSays("agents "));
        ASSERT_NO_FATAL_FAILURE(setMode("auto"));
    }
    void put(const std::string& content, const fs::path& remote) {
        const fs::path local = root_.path() / "agent" / "upload.txt";
        writeFile(local, content);
        const Finished put = runAgent({"put", text(local), text(remote)});
        ASSERT_EQ(put.exitCode, 0) << put;
    }

    fs::path work(const std::string& name) const { return root_.path() / "work" / name; }
    fs::path local(const std::string& name) const { return root_.path() / "agent" / name; }

    testing::TemporaryDirectory root_{"quillory-hostile"};
    quint16 relayPort_ = 0;
    QProcess relay_;
    std::unique_ptr<HostileRelay> hostile_;
    std::unique_ptr<QProcess> host_;
    std::vector<std::unique_ptr<QProcess>> agents_;
    std::vector<std::string> asked_;
};

// ---- replays across a restart of the machine's side ----

enum class Restart { quit, kill };

struct RestartCase {
    const char* name;
    Restart restart;
};

void PrintTo(const RestartCase& restart, std::ostream* stream) {
    *stream << restart.name;
}

class ReplayAfterRestartTest : public HostileRelayTest,
                               public ::testing::WithParamInterface<RestartCase> {};

// The relay keeps the first write of a file, the agent writes the file again, the host restarts
// (quits, or is killed right after the second write) and the relay plays the first write to it
// once more: the file keeps its newer content.
TEST_P(ReplayAfterRestartTest, AWriteRecordedBeforeTheRestartIsRefused) {
    ASSERT_NO_FATAL_FAILURE(pairAgent());
    const fs::path file = work("file.txt");
    const std::size_t mark = hostile_->recorded().size();
    ASSERT_NO_FATAL_FAILURE(put("old", file));
    const std::vector<HostileRelay::Message> firstPut =
        hostile_->find("recv", Direction::toClient, kMacPath, mark);
    ASSERT_FALSE(firstPut.empty());
    ASSERT_NO_FATAL_FAILURE(put("new", file));
    ASSERT_EQ(testing::fileText(file), "new");
    const auto lastSent = std::chrono::system_clock::now();

    if (GetParam().restart == Restart::quit) {
        ASSERT_NO_FATAL_FAILURE(quitHost());
    } else {
        ASSERT_NO_FATAL_FAILURE(killHost());
    }
    ASSERT_NO_FATAL_FAILURE(startHost());
    ASSERT_NO_FATAL_FAILURE(setMode("auto"));
    if (GetParam().restart == Restart::kill) {
        // After a crash the host refuses the agent's frames up to the margin it wrote ahead,
        // about a second of the agent's clock past its last frame: a request sent sooner would
        // never be answered. That second is the known cost of a crash; wait it out.
        std::this_thread::sleep_until(lastSent + std::chrono::microseconds(ReplayFloors::kMargin) +
                                      std::chrono::milliseconds(2));
    }
    const std::optional<std::size_t> mac = hostile_->newest(kMacPath);
    ASSERT_TRUE(mac);
    for (const HostileRelay::Message& message : firstPut) hostile_->replay(message, *mac);
    // A request behind the replay on the same connection: once it is answered, the host has
    // taken the replayed frame in; once the host has quit, it has finished what it accepted.
    const Finished call = runAgent({"call", "policy.get"});
    ASSERT_EQ(call.exitCode, 0) << call;
    ASSERT_NO_FATAL_FAILURE(quitHost());
    readHostToEnd();

    EXPECT_EQ(testing::fileText(file), "new") << "the replayed write was carried out";
    EXPECT_EQ(asked_, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Restarts, ReplayAfterRestartTest,
                         ::testing::Values(RestartCase{"Quit", Restart::quit},
                                           RestartCase{"Kill", Restart::kill}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- replies played to a later agent process ----

// The relay keeps the host's reply to one agent process's read of a file; the file changes; a
// later process reads it and the relay hands it the old reply instead of the real one. The
// later process must not take it: it never writes the old content and never reports success
// with it. The relay closes the connection once it has swapped: an agent that rightly dropped the
// old reply would otherwise wait for the real one until its own limit.
TEST_F(HostileRelayTest, AReplyRecordedForAnEarlierAgentProcessIsNotTakenByALaterOne) {
    ASSERT_NO_FATAL_FAILURE(pairAgent());
    const fs::path file = work("file.txt");
    writeFile(file, "v1");
    const std::size_t mark = hostile_->recorded().size();
    const Finished first = runAgent({"get", text(file), text(local("first.txt"))});
    ASSERT_EQ(first.exitCode, 0) << first;
    ASSERT_EQ(testing::fileText(local("first.txt")), "v1");
    const std::vector<HostileRelay::Message> oldReplies =
        hostile_->find("recv", Direction::toClient, kAgentPath, mark);
    ASSERT_FALSE(oldReplies.empty());

    writeFile(file, "v2");
    const std::size_t later = hostile_->connections();
    hostile_->swap(
        [later](const HostileRelay::Message& message) {
            return message.connection >= later && message.path == kAgentPath &&
                   message.direction == Direction::toClient && message.type() == "recv";
        },
        oldReplies);
    QProcess& second = startAgent({"get", text(file), text(local("second.txt"))});
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return hostile_->rulesSpent() || second.state() == QProcess::NotRunning; },
        kWaitMilliseconds));
    if (const std::optional<std::size_t> agent = hostile_->newest(kAgentPath);
        agent && *agent >= later) {
        hostile_->close(*agent);
    }
    const Finished outcome = finish(second);
    const std::string written = testing::fileText(local("second.txt"));
    EXPECT_NE(written, "v1") << outcome;
    EXPECT_TRUE(outcome.exitCode != 0 || written == "v2")
        << "reported success with \"" << written << "\"\n"
        << outcome;
}

// ---- replies that belong to their request ----

// A run stopped with Ctrl-C goes on on the machine; its answer must not become the next run's.
TEST_F(HostileRelayTest, ARunStoppedWithCtrlCDoesNotAnswerTheNextRun) {
    ASSERT_NO_FATAL_FAILURE(pairAgent());
    const fs::path started = work("started");
    QProcess& stopped = startAgent({"run", "--", startedThen(started, "sleep 3; echo A; exit 7")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, kWaitMilliseconds));
    ASSERT_EQ(::kill(static_cast<pid_t>(stopped.processId()), SIGINT), 0);
    ASSERT_TRUE(waitUntilFinished(stopped));

    const Finished next = runAgent({"run", "--", "sleep 4; echo B"});
    EXPECT_EQ(next.out, "B\n") << next;
    EXPECT_EQ(next.exitCode, 0) << next;
}

// Two agent processes with runs in flight at once: each prints its own command's output. The
// second starts once the first's command runs, and the first's ends first.
TEST_F(HostileRelayTest, TwoRunsAtOnceEachGetTheirOwnOutput) {
    ASSERT_NO_FATAL_FAILURE(pairAgent());
    const fs::path started = work("started");
    QProcess& one = startAgent({"run", "--", startedThen(started, "sleep 2; echo one")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return fs::exists(started); }, kWaitMilliseconds));
    QProcess& two = startAgent({"run", "--", "sleep 3; echo two"});

    const Finished first = finish(one);
    const Finished second = finish(two);
    EXPECT_EQ(first.out, "one\n") << first;
    EXPECT_EQ(first.exitCode, 0) << first;
    EXPECT_EQ(second.out, "two\n") << second;
    EXPECT_EQ(second.exitCode, 0) << second;
}

}  // namespace
}  // namespace quillory
