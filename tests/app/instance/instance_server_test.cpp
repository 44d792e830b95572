// The running instance's socket with real connections: a request of the owner is answered, one
// that is not a request gets a usage answer, and a peer of another uid is refused before
// anything is read.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QLocalSocket>
#include <QTest>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/instance/command_line.h"
#include "app/instance/instance_client.h"
#include "app/instance/instance_server.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

constexpr int kWaitMilliseconds = 20000;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("instance_server_test"));

class InstanceServerTest : public ::testing::Test {
protected:
    // A server that serves owner, answering every request with its command.
    void listen(uid_t owner) {
        InstanceServer::Options options;
        options.owner = owner;
        options.log = [this](const std::string& line) { logged_.push_back(line); };
        server_ = std::make_unique<InstanceServer>(
            [this](const InstanceRequest& request) {
                handled_.push_back(request);
                return InstanceReply{0, "did " + request.command + "\n", ""};
            },
            std::move(options));
        std::string error;
        ASSERT_TRUE(server_->listen(socket(), error)) << error;
    }
    fs::path socket() const { return folder_.path() / "quillory.socket"; }

    // Sends on a thread of its own, since the server answers on this one.
    std::optional<InstanceReply> send(const InstanceRequest& request, std::string& error) {
        std::optional<InstanceReply> reply;
        std::atomic<bool> done{false};
        std::thread client([&] {
            reply = InstanceClient::send(socket(), request, error);
            done = true;
        });
        const bool finished = QTest::qWaitFor([&] { return done.load(); }, kWaitMilliseconds);
        client.join();
        EXPECT_TRUE(finished);
        return reply;
    }
    // Raw bytes in, everything that comes back until the server closes.
    std::string exchange(const std::string& bytes) {
        std::string received;
        std::atomic<bool> done{false};
        std::thread client([&] {
            QLocalSocket raw;
            raw.connectToServer(QString::fromStdString(socket().string()));
            if (raw.waitForConnected(kWaitMilliseconds)) {
                raw.write(bytes.data(), static_cast<qint64>(bytes.size()));
                while (raw.waitForReadyRead(kWaitMilliseconds)) received += raw.readAll().toStdString();
                received += raw.readAll().toStdString();
            }
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done.load(); }, kWaitMilliseconds));
        client.join();
        return received;
    }

    testing::TemporaryDirectory folder_{"instance_server_test"};
    std::unique_ptr<InstanceServer> server_;
    std::vector<InstanceRequest> handled_;
    std::vector<std::string> logged_;
};

TEST(InstanceServerPeerTest, OnlyTheOwnerIsServed) {
    struct Case {
        std::optional<uid_t> peer;
        uid_t owner;
        bool allowed;
    };
    const Case cases[] = {{1000, 1000, true}, {0, 0, true},        {0, 1000, false},
                          {1001, 1000, false}, {1000, 0, false}, {std::nullopt, 1000, false}};
    for (const Case& c : cases) EXPECT_EQ(InstanceServer::peerAllowed(c.peer, c.owner), c.allowed);
}

TEST(InstanceServerPeerTest, TheKernelNamesThePeersUid) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    EXPECT_EQ(InstanceServer::peerUid(ends[0]), ::getuid());
    ::close(ends[0]);
    ::close(ends[1]);
    EXPECT_EQ(InstanceServer::peerUid(-1), std::nullopt);
}

TEST_F(InstanceServerTest, TheOwnersRequestIsHandledAndAnswered) {
    listen(::getuid());
    std::string error;
    const std::optional<InstanceReply> reply = send({"status", {"--json"}}, error);
    ASSERT_TRUE(reply) << error;
    EXPECT_EQ(*reply, (InstanceReply{0, "did status\n", ""}));
    EXPECT_EQ(handled_, (std::vector<InstanceRequest>{{"status", {"--json"}}}));
    // The socket is the owner's alone.
    EXPECT_EQ(fs::status(socket()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

TEST_F(InstanceServerTest, WhatIsNotAValidRequestGetsAUsageAnswerAndReachesNoHandler) {
    listen(::getuid());
    const std::string cases[] = {
        "not json\n",
        "{\"command\":\"dance\",\"args\":[]}\n",
        "{\"command\":\"answer\",\"args\":[\"x\",\"once\"]}\n",
        "{\"command\":\"help\",\"args\":[]}\n",
    };
    for (const std::string& bytes : cases) {
        SCOPED_TRACE(bytes);
        const std::string received = exchange(bytes);
        ASSERT_FALSE(received.empty());
        const std::optional<InstanceReply> reply = InstanceWire::decodeReply(received.substr(0, received.find('\n')));
        ASSERT_TRUE(reply) << received;
        EXPECT_EQ(reply->exitCode, CommandLine::kUsage);
    }
    // A line that never ends is cut off at the longest request, unanswered.
    EXPECT_EQ(exchange(std::string(InstanceWire::kMaxRequestLine + 10, 'x')), "");
    EXPECT_TRUE(handled_.empty());
}

TEST_F(InstanceServerTest, APeerOfAnotherUidIsRefusedBeforeAnythingIsRead) {
    // Served for another user, this process is the stranger: the same check a foreign peer meets.
    listen(::getuid() + 1);
    std::string error;
    EXPECT_EQ(send({"quit", {}}, error), std::nullopt);
    EXPECT_TRUE(handled_.empty());
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "command socket: refused a connection from uid " + std::to_string(::getuid()));
}

TEST_F(InstanceServerTest, AProcessRunningAsAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    listen(::getuid());
    // The folder is the test's own; let the other user reach the socket so only the uid check
    // stands between it and the server.
    fs::permissions(folder_.path(), fs::perms::all);
    fs::permissions(socket(), fs::perms::all);
    constexpr uid_t kNobody = 65534;
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    socket().string().copy(address.sun_path, sizeof address.sun_path - 1);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only async-signal-safe calls here: a bare socket, no Qt.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
        const char request[] = "{\"command\":\"quit\",\"args\":[]}\n";
        (void)::write(fd, request, sizeof request - 1);
        char reply[64];
        ::_exit(::read(fd, reply, sizeof reply) > 0 ? 4 : 0);  // nothing read: refused
    }
    int status = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, kWaitMilliseconds));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(handled_.empty());
    ASSERT_EQ(logged_.size(), 1u);
    EXPECT_EQ(logged_[0], "command socket: refused a connection from uid 65534");
}

}  // namespace
}  // namespace quillory
