#include "app/methods/clipboard_methods.h"

#include <QApplication>
#include <QClipboard>
#include <QEventLoop>
#include <QTimer>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>
#include <unistd.h>

#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillory {

void PrintTo(const RPCOutbound& outbound, std::ostream* out) { *out << outbound.encoded(); }

namespace {

namespace fs = std::filesystem;

constexpr const char* kXvfb = "/usr/bin/Xvfb";
constexpr const char* kXclip = "/usr/bin/xclip";
// Guards against a hang only; the round trips take milliseconds.
constexpr int kStartupSeconds = 30;
constexpr int kChildMilliseconds = 30000;

// A private X server for the whole test program, with the Qt application on it. Started once:
// a QApplication cannot be created twice in one process.
class XSession {
public:
    static XSession& shared() {
        if (!slot()) slot().reset(new XSession);
        return *slot();
    }
    // Closes the application, then the server (which ends the xclip children still serving it).
    static void stopShared() { slot().reset(); }
    // Why the clipboard tests cannot run here; empty when they can.
    const std::string& unavailable() const { return unavailable_; }

    ~XSession() {
        application_.reset();
        if (server_ > 0) {
            ::kill(server_, SIGTERM);
            ::waitpid(server_, nullptr, 0);
        }
    }

private:
    static std::unique_ptr<XSession>& slot() {
        static std::unique_ptr<XSession> session;
        return session;
    }

    XSession() {
        for (const char* tool : {kXvfb, kXclip}) {
            if (::access(tool, X_OK) != 0) {
                unavailable_ = std::string(tool) + " is not installed";
                return;
            }
        }
        std::optional<std::string> display = startServer();
        if (!display) {
            unavailable_ = "Xvfb did not start";
            return;
        }
        ::setenv("DISPLAY", display->c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        application_ = std::make_unique<QApplication>(argc_, argv_);
    }

    // Starts Xvfb on a free display, which it reports through a pipe; the display's name.
    std::optional<std::string> startServer() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
        // The one descriptor the server inherits: not close-on-exec.
        int reportFd = ::fcntl(ends[1], F_DUPFD, 10);
        std::string fdText = std::to_string(reportFd);
        std::vector<std::string> args = {kXvfb, "-displayfd", fdText, "-screen", "0", "1280x800x24", "-noreset",
                                         "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int error = ::posix_spawn(&server_, kXvfb, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(reportFd);
        ::close(ends[1]);
        std::string number;
        pollfd wait{ends[0], POLLIN, 0};
        while (error == 0 && ::poll(&wait, 1, kStartupSeconds * 1000) > 0) {
            char c;
            if (::read(ends[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(ends[0]);
        if (error != 0) server_ = -1;
        if (number.empty()) return std::nullopt;
        return ":" + number;
    }

    int argc_ = 1;
    char name_[16] = "clipboard_test";
    char* argv_[2] = {name_, nullptr};
    pid_t server_ = -1;
    std::unique_ptr<QApplication> application_;
    std::string unavailable_;
};

// Stops the session while the test program is still running normally, not at exit.
class XSessionEnvironment : public ::testing::Environment {
public:
    void TearDown() override { XSession::stopShared(); }
};
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new XSessionEnvironment);

// A child started with posix_spawn while this application keeps turning its event loop (xclip
// talks to it through the X server meanwhile). A waiter thread drains the child's standard output
// when asked to and notices its end without reaping it, then wakes the GUI thread through
// `exited`; finish() reaps it, so a kill after a timeout can never reach a recycled process id.
class SpawnedChild {
public:
    SpawnedChild(std::vector<std::string> args, bool captureOutput, std::function<void()> exited) {
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int ends[2] = {-1, -1};
        if (captureOutput && ::pipe2(ends, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (captureOutput)
            posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        int error = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (captureOutput) ::close(ends[1]);
        if (error != 0) {
            pid_ = -1;
            if (captureOutput) ::close(ends[0]);
            return;
        }
        waiter_ = std::thread([this, outputFd = ends[0], exited = std::move(exited)] {
            if (outputFd >= 0) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::read(outputFd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
                    if (n > 0) output_.append(buffer, static_cast<std::size_t>(n));
                }
                ::close(outputFd);
            }
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            // Handled on the GUI thread; dropped if this object (and so receiver_) is gone.
            QMetaObject::invokeMethod(&receiver_, [this, exited] {
                ended_ = true;
                exited();
            }, Qt::QueuedConnection);
        });
    }
    ~SpawnedChild() { finish(); }
    SpawnedChild(const SpawnedChild&) = delete;
    SpawnedChild& operator=(const SpawnedChild&) = delete;

    bool started() const { return pid_ > 0; }

    // Kills the child unless its end has been seen, reaps it and gives its exit code (-1 when it
    // did not exit normally or never started).
    int finish() {
        if (pid_ <= 0) return exitCode_;
        if (!ended_) ::kill(pid_, SIGKILL);
        waiter_.join();
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exitCode_;
    }
    // What the child wrote to standard output; read it after finish().
    const std::string& output() const { return output_; }

private:
    pid_t pid_ = -1;
    int exitCode_ = -1;
    bool ended_ = false;  // GUI thread only
    std::string output_;  // waiter thread until it is joined
    QObject receiver_;
    std::thread waiter_;
};

// Reads the general clipboard with xclip while the event loop turns, so that this application
// can answer the selection requests xclip makes of it.
std::string xclipRead() {
    QEventLoop loop;
    SpawnedChild child({kXclip, "-selection", "clipboard", "-o"}, true, [&] { loop.quit(); });
    if (!child.started()) {
        ADD_FAILURE() << "cannot start " << kXclip;
        return {};
    }
    QTimer::singleShot(kChildMilliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(child.finish(), 0) << "xclip -o failed";
    return child.output();
}

// Lets xclip own the general clipboard with this content. xclip exits leaving a background child
// to serve the selection, which it may take only after that exit; the clipboard's change signal
// (from the X server's ownership notices) tells when it has.
void xclipOffer(const std::string& content, const std::string& type = "UTF8_STRING") {
    fs::path file = fs::temp_directory_path() / ("clip-offer-" + std::to_string(::getpid()));
    std::ofstream(file, std::ios::binary) << content;
    bool exited = false;
    bool taken = false;
    QEventLoop loop;
    auto quitWhenSet = [&] {
        if (exited && taken) loop.quit();
    };
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::changed, &loop, [&](QClipboard::Mode mode) {
        taken = taken || mode == QClipboard::Clipboard;
        quitWhenSet();
    });
    // The background child inherits /dev/null, so it holds none of our descriptors open.
    SpawnedChild child({kXclip, "-selection", "clipboard", "-t", type, "-i", file.string()}, false, [&] {
        exited = true;
        quitWhenSet();
    });
    int status = -1;
    if (child.started()) {
        QTimer::singleShot(kChildMilliseconds, &loop, &QEventLoop::quit);
        loop.exec();
        status = child.finish();
    }
    fs::remove(file);
    ASSERT_TRUE(exited && status == 0) << "xclip -i failed";
    ASSERT_TRUE(taken) << "xclip never took the clipboard";
}

// Runs call on a separate thread, as the executor's work queue does, while the GUI thread turns
// its event loop to serve the hop.
RPCOutbound onWorkThread(const std::function<RPCOutbound()>& call) {
    std::optional<RPCOutbound> reply;
    QEventLoop loop;
    std::thread worker([&] {
        reply = call();
        QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
    });
    loop.exec();
    worker.join();
    return *reply;
}

// Counts the calls queued to the application object, which is how a work thread hands the
// clipboard work to the GUI thread.
class HopCounter : public QObject {
public:
    HopCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~HopCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int hops = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) ++hops;
        return false;
    }
};

RPCRequest setRequest(const std::string& text) {
    return RPCRequest{"s1", "clip.set", JSONValue(JSONValue::Object{{"text", JSONValue(text)}})};
}
const RPCRequest kGetRequest{"g1", "clip.get", JSONValue(JSONValue::Object{})};

RPCOutbound textReply(const std::string& text) {
    return RPCOutbound::response("g1", JSONValue(JSONValue::Object{{"text", JSONValue(text)}}));
}

class ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string& reason = XSession::shared().unavailable();
        if (!reason.empty()) GTEST_SKIP() << "no X server for clipboard tests: " << reason;
    }
};

const std::vector<std::string> kTexts = {
    "hello",
    "Grüße, 你好, 안녕하세요 \u2714 \U0001F600",
    "two\nlines\twith tab\n",
};

TEST_F(ClipboardTest, SetIsSeenByOtherApplications) {
    for (const std::string& text : kTexts) {
        EXPECT_EQ(Methods::clipboardSet(setRequest(text)), RPCOutbound::ok("s1"));
        EXPECT_EQ(xclipRead(), text);
    }
}

TEST_F(ClipboardTest, GetSeesWhatOtherApplicationsSet) {
    for (const std::string& text : kTexts) {
        xclipOffer(text);
        EXPECT_EQ(Methods::clipboardGet(kGetRequest), textReply(text));
    }
}

TEST_F(ClipboardTest, WorkThreadCallsHopToTheGuiThread) {
    for (const std::string& text : kTexts) {
        HopCounter counter;
        EXPECT_EQ(onWorkThread([&] { return Methods::clipboardSet(setRequest(text)); }), RPCOutbound::ok("s1"));
        EXPECT_EQ(counter.hops, 1);
        EXPECT_EQ(xclipRead(), text);
        xclipOffer(text + " back");
        EXPECT_EQ(onWorkThread([] { return Methods::clipboardGet(kGetRequest); }), textReply(text + " back"));
        EXPECT_EQ(counter.hops, 2);
    }
}

TEST_F(ClipboardTest, EmptyTextEmptiesTheClipboard) {
    xclipOffer("something before");
    EXPECT_EQ(Methods::clipboardSet(setRequest("")), RPCOutbound::ok("s1"));
    EXPECT_EQ(xclipRead(), "");
    EXPECT_EQ(Methods::clipboardGet(kGetRequest), textReply(""));
}

TEST_F(ClipboardTest, ImageOnlyClipboardReadsAsEmptyText) {
    // Eight bytes of PNG signature are enough: only the offered type matters here.
    xclipOffer("\x89PNG\r\n\x1a\n", "image/png");
    EXPECT_EQ(Methods::clipboardGet(kGetRequest), textReply(""));
}

TEST(ClipboardParams, SetWithoutTextFails) {
    const std::vector<JSONValue::Object> cases = {
        {},
        {{"text", JSONValue::integer(5)}},
        {{"text", JSONValue()}},
    };
    for (const auto& params : cases) {
        // Refused before the clipboard is touched, so no X server is needed.
        EXPECT_EQ(Methods::clipboardSet(RPCRequest{"s1", "clip.set", JSONValue(params)}),
                  RPCOutbound::fail("s1", RPCErrorCode::badParams, "clip.set needs text"));
    }
}

}  // namespace
}  // namespace quillory
