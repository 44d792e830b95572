#include "core/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/permission_bits.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables for one test and puts the old values back.
class ScopedEnvironment {
public:
    ~ScopedEnvironment() {
        // Newest first, so a variable set twice ends with its original value.
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            const auto& [name, value] = *it;
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::optional<std::string>& value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

using testing::permissionBits;

struct BaseCase {
    const char* variable;
    fs::path (*base)();
    fs::path (*appDirectory)();
    const char* defaultUnderHome;
};

const BaseCase kBases[] = {
    {"XDG_CONFIG_HOME", Paths::configHome, Paths::appConfigDirectory, ".config"},
    {"XDG_DATA_HOME", Paths::dataHome, Paths::appDataDirectory, ".local/share"},
    {"XDG_STATE_HOME", Paths::stateHome, Paths::appStateDirectory, ".local/state"},
};

TEST(PathsTest, BaseDirectoriesFollowTheEnvironmentAtCallTime) {
    for (const auto& base : kBases) {
        SCOPED_TRACE(base.variable);
        ScopedEnvironment environment;
        environment.set("HOME", "/home/someone");

        environment.set(base.variable, "/custom/place");
        EXPECT_EQ(base.base(), fs::path("/custom/place"));
        EXPECT_EQ(base.appDirectory(), fs::path("/custom/place/quillory"));

        // Unset, empty and relative values all fall back to the default under HOME.
        for (const std::optional<std::string>& ignoredValue :
             {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("rel/dir")}) {
            environment.set(base.variable, ignoredValue);
            EXPECT_EQ(base.base(), fs::path("/home/someone") / base.defaultUnderHome);
            EXPECT_EQ(base.appDirectory(), fs::path("/home/someone") / base.defaultUnderHome / "quillory");
        }

        environment.set("HOME", "/elsewhere");
        EXPECT_EQ(base.base(), fs::path("/elsewhere") / base.defaultUnderHome);
    }
}

TEST(PathsTest, HomeFallsBackToTheUserDatabase) {
    passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr) GTEST_SKIP() << "no user database entry";
    const fs::path expected = entry->pw_dir;
    ScopedEnvironment environment;
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative")}) {
        environment.set("HOME", value);
        environment.set("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(Paths::homeDirectory(), expected);
        EXPECT_EQ(Paths::configHome(), expected / ".config");
    }
}

TEST(PathsTest, EnsureDirectoryCreatesMissingParentsPrivately) {
    testing::TemporaryDirectory temp{"paths_test"};
    const fs::path existing = temp.path() / "existing";
    ASSERT_TRUE(fs::create_directory(existing));
    fs::permissions(existing, fs::perms(0755));
    const fs::path target = existing / "a" / "b" / "c";

    ASSERT_TRUE(Paths::ensureDirectory(target));
    EXPECT_TRUE(fs::is_directory(target));
    for (const fs::path& created : {existing / "a", existing / "a" / "b", target}) {
        EXPECT_EQ(permissionBits(created), 0700u) << created;
    }
    EXPECT_EQ(permissionBits(existing), 0755u) << "folders that existed keep their mode";

    // Already there: still true, nothing changes.
    fs::permissions(target, fs::perms(0750));
    EXPECT_TRUE(Paths::ensureDirectory(target));
    EXPECT_EQ(permissionBits(target), 0750u);
    // A trailing separator names the same folder.
    EXPECT_TRUE(Paths::ensureDirectory(target.string() + "/"));
}

TEST(PathsTest, EnsureDirectoryFailsWhereAFileIsInTheWay) {
    testing::TemporaryDirectory temp{"paths_test"};
    const fs::path file = temp.path() / "file";
    { std::ofstream(file) << "x"; }
    EXPECT_FALSE(Paths::ensureDirectory(file));
    EXPECT_FALSE(Paths::ensureDirectory(file / "below"));
    EXPECT_FALSE(Paths::ensureDirectory(fs::path()));
    EXPECT_TRUE(fs::is_regular_file(file));
}

TEST(PathsTest, EnsureDirectoryFromManyThreadsAtOnceSucceedsEverywhere) {
    testing::TemporaryDirectory temp{"paths_test"};
    const fs::path target = temp.path() / "x" / "y" / "z";
    constexpr int kThreads = 8;
    std::vector<char> results(kThreads, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] { results[i] = Paths::ensureDirectory(target) ? 1 : 0; });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(results[i], 1) << "thread " << i;
    EXPECT_TRUE(fs::is_directory(target));
}

}  // namespace
}  // namespace quillory
