#include "app/methods/open_method.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// A temporary HOME with a fake opener that records its arguments (one per line, after their
// count) and then behaves as its body says.
class OpenMethodTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.empty());
        if (const char* home = std::getenv("HOME")) savedHome = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "home");
    }
    void TearDown() override {
        if (savedHome) ::setenv("HOME", savedHome->c_str(), 1);
        else ::unsetenv("HOME");
    }

    Methods::Opener opener(const std::string& behaviour) {
        fs::path script = dir / "opener";
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (dir / "argv").string() << "'\n"
                              << behaviour;
        fs::permissions(script, fs::perms::owner_all);
        Methods::Opener fake;
        fake.executable = script.string();
        return fake;
    }

    // The recorded argument count followed by the arguments.
    std::vector<std::string> recorded() const {
        std::ifstream in(dir / "argv");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    static RPCRequest request(JSONValue::Object params) { return RPCRequest{"r1", "open", JSONValue(std::move(params))}; }
    static RPCRequest requestFor(const std::string& target) { return request({{"target", JSONValue(target)}}); }

    testing::TemporaryDirectory temp{"open"};
    const fs::path dir = temp.path();
    std::optional<std::string> savedHome;
};

TEST_F(OpenMethodTest, PassesTheTargetAsTheOpenersOnlyArgument) {
    const std::string home = (dir / "home").string();
    struct Case {
        std::string target;
        std::string argument;
    };
    const std::vector<Case> cases = {
        {"https://example.com/a?b=c&d=e f", "https://example.com/a?b=c&d=e f"},
        {"/tmp/report.pdf", "/tmp/report.pdf"},
        {"notes/today.txt", "notes/today.txt"},
        {"~", home},
        {"~/Documents/plan.txt", home + "/Documents/plan.txt"},
        {"$(touch pwned); `id`", "$(touch pwned); `id`"},
        // Would be read as an option: it goes as the relative path it is.
        {"-foo", "./-foo"},
        {"--help", "./--help"},
        {"-x", "./-x"},
        // A file: address is an address like any other: the opener gets it whole.
        {"file:///etc/passwd", "file:///etc/passwd"},
        {"file:-x", "file:-x"},
    };
    for (const Case& c : cases) {
        RPCOutbound reply = Methods::openTarget(requestFor(c.target), opener("exit 0\n"));
        EXPECT_EQ(reply, RPCOutbound::ok("r1")) << c.target;
        EXPECT_EQ(recorded(), (std::vector<std::string>{"1", c.argument})) << c.target;
    }
    EXPECT_FALSE(fs::exists(dir / "pwned"));
}

TEST_F(OpenMethodTest, RefusesAMissingOrEmptyTarget) {
    const std::vector<std::pair<JSONValue::Object, std::string>> cases = {
        {{}, "open needs target"},
        {{{"target", JSONValue("")}}, "open needs target"},
        {{{"target", JSONValue::integer(3)}}, "open needs target"},
    };
    for (const auto& [params, message] : cases) {
        EXPECT_EQ(Methods::openTarget(request(params), opener("exit 0\n")),
                  RPCOutbound::fail("r1", RPCErrorCode::badParams, message));
    }
    EXPECT_FALSE(fs::exists(dir / "argv"));
}

TEST_F(OpenMethodTest, OpenerFailureIsReportedWithItsComplaint) {
    const std::string missing = (dir / "no-such-opener").string();
    struct Case {
        std::string name;
        std::optional<std::string> behaviour;  // no value: the opener does not exist
        std::string message;
    };
    const std::vector<Case> cases = {
        {"stderr lines", "echo one >&2\necho >&2\necho two >&2\necho three >&2\necho 'no such file' >&2\nexit 4\n",
         "two / three / no such file"},
        {"silent status", "exit 3\n", "exit status 3"},
        {"missing opener", std::nullopt, "cannot run " + missing + ": No such file or directory"},
    };
    for (const Case& c : cases) {
        Methods::Opener fake = opener(c.behaviour.value_or(""));
        if (!c.behaviour) fake.executable = missing;
        EXPECT_EQ(Methods::openTarget(requestFor("/nowhere"), fake),
                  RPCOutbound::fail("r1", RPCErrorCode::eio, c.message))
            << c.name;
    }
}

// An opener that has complained is not taken to be showing the target: it is waited for up to
// its limit, then stopped.
TEST_F(OpenMethodTest, ComplainingOpenerOutlivingItsLimitIsTimedOut) {
    Methods::Opener fake = opener("echo 'no method available' >&2\nexec sleep 30\n");
    fake.detachAfter = 0.5;
    fake.timeout = 1;
    fake.grace = {Shell::Seconds(1), Shell::Seconds(1), Shell::Seconds(1)};
    EXPECT_EQ(Methods::openTarget(requestFor("/tmp"), fake), RPCOutbound::fail("r1", RPCErrorCode::eio, "timed out"));
}

// Without a desktop to hand the target to, the opener runs the viewer in the foreground. Once it
// has neither ended nor complained for a moment, the request succeeds and the viewer is left
// running in a session of its own, holding nothing of ours.
TEST_F(OpenMethodTest, SilentOpenerStillRunningIsLeftRunningOnItsOwn) {
    const fs::path pidFile = dir / "viewer.pid";
    Methods::Opener fake = opener("echo $$ > '" + pidFile.string() + "'\nexec sleep 30\n");
    fake.detachAfter = 0.2;
    EXPECT_EQ(Methods::openTarget(requestFor("/tmp/report.pdf"), fake), RPCOutbound::ok("r1"));

    pid_t viewer = 0;
    while (viewer == 0) std::ifstream(pidFile) >> viewer;  // written before the viewer starts
    EXPECT_EQ(::kill(viewer, 0), 0) << "still running";
    EXPECT_EQ(::getsid(viewer), viewer) << "in a session of its own";
    EXPECT_NE(::getpgid(viewer), ::getpgrp());
    for (const char* stream : {"0", "1", "2"}) {
        const fs::path link = fs::path("/proc") / std::to_string(viewer) / "fd" / stream;
        EXPECT_FALSE(fs::read_symlink(link).string().starts_with("pipe:")) << "standard stream " << stream;
    }
    ::kill(viewer, SIGKILL);
}

}  // namespace
}  // namespace quillory
