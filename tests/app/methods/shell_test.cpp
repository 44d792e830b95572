#include "app/methods/shell.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSh = "/bin/sh";

// Restores an environment variable on destruction.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* value = ::getenv(name)) value_ = value;
    }
    ~SavedVariable() {
        if (value_) {
            ::setenv(name_, value_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    SavedVariable(const SavedVariable&) = delete;
    SavedVariable& operator=(const SavedVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> value_;
};

// A temporary HOME, so that home expansion has a known answer.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.empty());
        ::setenv("HOME", home_.c_str(), 1);
    }

    // Short grace periods: the tests run real children but need not wait for the full ones.
    static Shell::Grace shortGrace() {
        return Shell::Grace{Shell::Seconds(0.2), Shell::Seconds(2), Shell::Seconds(0.3)};
    }

    SavedVariable savedHome_{"HOME"};
    SavedVariable savedPath_{"PATH"};
    testing::TemporaryDirectory temp_{"quillory-shell"};
    const std::string home_ = temp_.path().string();
};

// ---------------------------------------------------------------------------------------------
// environment

TEST_F(ShellTest, EnvironmentPutsTheToolFoldersFirstAndLetsExtrasOverride) {
    std::string extras = home_ + "/.quillory/bin:" + home_ + "/.cargo/bin:/opt/homebrew/bin:/usr/local/bin";
    struct Case {
        std::optional<std::string> inheritedPath;
        std::optional<Shell::Environment> extra;
        std::string expectedPath;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, extras + ":/usr/bin:/bin:/usr/sbin:/sbin"},
        {"/a/bin:/b/bin", std::nullopt, extras + ":/a/bin:/b/bin"},
        {"/a/bin", Shell::Environment{{"PATH", "/agent/bin"}}, "/agent/bin"},
        {"/a/bin", Shell::Environment{{"QUILLORY_X", "1"}}, extras + ":/a/bin"},
    };
    for (const auto& c : cases) {
        if (c.inheritedPath) {
            ::setenv("PATH", c.inheritedPath->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        Shell::Environment env = Shell::environment(c.extra);
        EXPECT_EQ(env["PATH"], c.expectedPath) << c.inheritedPath.value_or("(no PATH)");
        EXPECT_EQ(env["HOME"], home_);  // the rest is inherited
    }
}

TEST_F(ShellTest, EnvironmentExtraOverridesInheritedVariablesAndHomeLosesItsTrailingSlash) {
    ::setenv("QUILLORY_SHELL_TEST", "inherited", 1);
    ::setenv("HOME", (home_ + "/").c_str(), 1);
    Shell::Environment env = Shell::environment(Shell::Environment{{"QUILLORY_SHELL_TEST", "agent"}});
    EXPECT_EQ(env["QUILLORY_SHELL_TEST"], "agent");
    EXPECT_TRUE(env["PATH"].starts_with(home_ + "/.quillory/bin:" + home_ + "/.cargo/bin:")) << env["PATH"];
    ::unsetenv("QUILLORY_SHELL_TEST");
}

// ---------------------------------------------------------------------------------------------
// expandPath

TEST_F(ShellTest, ExpandPathResolvesTildesOnly) {
    passwd* root = ::getpwuid(0);
    ASSERT_NE(root, nullptr);
    std::string rootName = root->pw_name;
    std::string rootHome = root->pw_dir;
    struct Case {
        std::string path;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"~", home_},
        {"~/", home_ + "/"},
        {"~/notes/a.txt", home_ + "/notes/a.txt"},
        {"/etc/hosts", "/etc/hosts"},
        {"relative/~/x", "relative/~/x"},
        {"", ""},
        {"~" + rootName, rootHome},
        {"~" + rootName + "/x", rootHome + "/x"},
        {"~no-such-user-quillory/x", "~no-such-user-quillory/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(Shell::expandPath(c.path), c.expected) << c.path;
}

// ---------------------------------------------------------------------------------------------
// complaint

// The login shell when the policy reads its words as it runs them; bash (else sh) otherwise.
TEST(CommandShellTest, TheLoginShellWhenItsWordsAreReadAsItRunsThem) {
    const struct {
        std::string_view candidate;
        std::vector<std::string> runnable;
        std::string chosen;
    } cases[] = {
        {"/usr/bin/zsh", {"/usr/bin/zsh", "/bin/bash"}, "/usr/bin/zsh"},
        {"/bin/bash", {"/bin/bash"}, "/bin/bash"},
        {"/bin/dash", {"/bin/dash", "/bin/bash"}, "/bin/dash"},
        {"/usr/bin/fish", {"/usr/bin/fish", "/bin/bash"}, "/bin/bash"},
        {"/bin/tcsh", {"/bin/tcsh", "/bin/sh"}, "/bin/sh"},
        {"/usr/bin/zsh", {"/bin/bash"}, "/bin/bash"},    // named but not installed
        {"zsh", {"zsh", "/bin/bash"}, "/bin/bash"},        // not a path
        {"/usr/sbin/nologin", {"/usr/sbin/nologin", "/bin/bash"}, "/bin/bash"},
        {"", {"/bin/bash"}, "/bin/bash"},
        {"/usr/bin/zsh", {}, "/bin/sh"},
    };
    for (const auto& c : cases) {
        const auto runnable = [&c](const std::string& path) {
            return std::find(c.runnable.begin(), c.runnable.end(), path) != c.runnable.end();
        };
        EXPECT_EQ(Shell::commandShellFor(c.candidate, runnable), c.chosen) << c.candidate;
    }
}

TEST(CommandResultTest, ComplaintPrefersLaunchErrorThenTimeOutThenStandardError) {
    auto result = [](int status, std::string err, bool timedOut, std::optional<std::string> launch) {
        CommandResult r;
        r.status = status;
        r.stderr = std::move(err);
        r.timedOut = timedOut;
        r.launchError = std::move(launch);
        return r;
    };
    struct Case {
        CommandResult result;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {result(-1, "", false, "cannot run /x: No such file or directory"), "cannot run /x: No such file or directory"},
        {result(-1, "boom", true, std::nullopt), "timed out"},
        {result(3, " \n\t\n ", false, std::nullopt), "exit status 3"},
        {result(2, "one\ntwo\n\nthree\nfour\n", false, std::nullopt), "two / three / four"},
        {result(1, "  only line  \n", false, std::nullopt), "only line"},
        {result(1, "a\n\n\nb", false, std::nullopt), "a / b"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result.complaint(), c.expected);
}

// ---------------------------------------------------------------------------------------------
// run

TEST_F(ShellTest, RunCapturesBothStreamsAndTheExitStatus) {
    CommandResult result = Shell::run(kSh, {"-c", "printf 'out\\n'; printf 'one\\ntwo\\n\\nthree\\nfour\\n' >&2; exit 2"});
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.stdout, "out\n");
    EXPECT_EQ(result.complaint(), "two / three / four");
    EXPECT_FALSE(result.timedOut);
    EXPECT_FALSE(result.launchError);
}

TEST_F(ShellTest, RunReportsTheSignalThatEndedTheChild) {
    CommandResult result = Shell::run(kSh, {"-c", "kill -KILL $$"});
    EXPECT_EQ(result.status, SIGKILL);
    EXPECT_FALSE(result.timedOut);
}

TEST_F(ShellTest, RunOfAMissingProgramIsALaunchError) {
    CommandResult result = Shell::run("/no/such/program", {});
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.launchError, "cannot run /no/such/program: No such file or directory");
    EXPECT_EQ(result.complaint(), *result.launchError);
    EXPECT_EQ(result.stdout, "");
    EXPECT_FALSE(result.timedOut);
}

TEST_F(ShellTest, RunInAMissingFolderIsALaunchError) {
    CommandResult result = Shell::run("/bin/pwd", {}, std::nullopt, home_ + "/missing");
    EXPECT_EQ(result.status, -1);
    ASSERT_TRUE(result.launchError);
    EXPECT_TRUE(result.launchError->starts_with("cannot run /bin/pwd: ")) << *result.launchError;
}

TEST_F(ShellTest, RunUsesTheGivenEnvironmentWholeAndTheFolderUnchanged) {
    CommandResult env = Shell::run("/usr/bin/env", {}, Shell::Environment{{"ONLY", "this"}});
    EXPECT_EQ(env.stdout, "ONLY=this\n");

    ::setenv("PATH", "/usr/bin:/bin", 1);
    CommandResult composed = Shell::run(kSh, {"-c", "printf %s \"$PATH\""});
    EXPECT_EQ(composed.stdout,
              home_ + "/.quillory/bin:" + home_ + "/.cargo/bin:/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin");

    CommandResult pwd = Shell::run("/bin/pwd", {}, std::nullopt, home_);
    EXPECT_EQ(pwd.stdout, home_ + "\n");
}

TEST_F(ShellTest, RunWithoutInputGivesEndOfInputAndWithInputFeedsIt) {
    CommandResult empty = Shell::run("/bin/cat", {});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.stdout, "");

    // Larger than any pipe, in and out at once: the writer must not block on an undrained output.
    std::string input;
    for (int i = 0; input.size() < 3'000'000; ++i) input += "line " + std::to_string(i) + "\n";
    CommandResult echoed = Shell::run("/bin/cat", {}, std::nullopt, std::nullopt, input);
    EXPECT_EQ(echoed.status, 0);
    EXPECT_EQ(echoed.stdout.size(), input.size());
    EXPECT_TRUE(echoed.stdout == input);
}

TEST_F(ShellTest, RunDrainsBothStreamsWhileTheChildWritesMegabytesToEach) {
    CommandResult result = Shell::run(
        kSh, {"-c", "head -c 4000000 /dev/zero | tr '\\0' o & head -c 4000000 /dev/zero | tr '\\0' e >&2; wait"});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.stdout, std::string(4'000'000, 'o'));
    EXPECT_EQ(result.stderr, std::string(4'000'000, 'e'));
}

TEST_F(ShellTest, RunDropsOutputThatIsNotUTF8) {
    CommandResult result = Shell::run(kSh, {"-c", "printf 'ok\\n' >&2; printf 'a\\377b'"});
    EXPECT_EQ(result.stdout, "");
    EXPECT_EQ(result.stderr, "ok\n");
}

TEST_F(ShellTest, RunTerminatesAChildThatOutlivesItsLimit) {
    CommandResult result = Shell::run(kSh, {"-c", "printf 'started\\n'; exec sleep 100"}, std::nullopt, std::nullopt,
                                      std::nullopt, 0.2, shortGrace());
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, SIGTERM);
    EXPECT_EQ(result.stdout, "started\n");
    EXPECT_EQ(result.complaint(), "timed out");
}

TEST_F(ShellTest, RunKillsAChildThatIgnoresTermination) {
    // A long wait after the kill, so that a loaded machine still reaps the child within it; the
    // runner returns as soon as it has.
    const Shell::Grace grace{Shell::Seconds(0.2), Shell::Seconds(30), Shell::Seconds(0.3)};
    const std::string pidFile = home_ + "/child.pid";
    CommandResult result = Shell::run(kSh, {"-c", "trap '' TERM; echo $$ > \"$0\"; exec sleep 100", pidFile},
                                      std::nullopt, std::nullopt, std::nullopt, 0.2, grace);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.status, SIGKILL);
    // The child (whose pid the exec kept) is gone; a survivor is killed here so no test leaves it.
    std::ifstream in(pidFile);
    pid_t child = 0;
    ASSERT_TRUE(in >> child);
    ASSERT_GT(child, 1);
    const bool gone = ::kill(child, 0) != 0 && errno == ESRCH;
    if (!gone) ::kill(child, SIGKILL);
    EXPECT_TRUE(gone) << "child " << child << " still exists";
}

TEST_F(ShellTest, RunReturnsWhenABackgroundChildKeepsTheOutputOpen) {
    std::string pidFile = home_ + "/sleeper.pid";
    CommandResult result = Shell::run(kSh, {"-c", "echo early; sleep 30 & echo $! > \"$0\"", pidFile},
                                      std::nullopt, std::nullopt, std::nullopt, 10, shortGrace());
    EXPECT_EQ(result.status, 0);
    EXPECT_FALSE(result.timedOut);
    // That stream never ended, so its text is empty.
    EXPECT_EQ(result.stdout, "");

    std::ifstream in(pidFile);
    pid_t sleeper = 0;
    ASSERT_TRUE(in >> sleeper);
    ::kill(sleeper, SIGKILL);
}

}  // namespace
}  // namespace quillory
