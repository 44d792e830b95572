#include "app/storage/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

using testing::fileLines;
using testing::fileText;
using testing::permissionBits;

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// A temporary folder; the log lives two levels below it so that creating its folder is exercised.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.empty()); }

    std::unique_ptr<Log> makeLog(std::uint64_t maxBytes = Log::kMaxBytes) {
        return std::make_unique<Log>(url_, [this] { return now_.load(); }, maxBytes);
    }
    fs::path generation(int n) const { return fs::path(url_.string() + "." + std::to_string(n)); }

    // 2026-01-02T03:04:05.999Z: the fraction must not round the second up.
    std::atomic<system_clock::time_point> now_{sys_days{2026y / January / 2} + 3h + 4min + 5s + 999ms};
    testing::TemporaryDirectory temp_{"quillory-log"};
    const fs::path root_ = temp_.path();
    const fs::path folder_ = root_ / "state" / "quillory";
    const fs::path url_ = folder_ / "app.log";
};

TEST_F(LogTest, EachPieceOfAMessageIsALineWithTheCallsTimestamp) {
    auto log = makeLog();
    log->write("a\r\nb\n\nc");
    now_ = now_.load() + 1h;
    log->write("next\n");
    log->close();
    EXPECT_EQ(fileText(url_),
              "2026-01-02T03:04:05Z a\n"
              "2026-01-02T03:04:05Z b\n"
              "2026-01-02T03:04:05Z c\n"
              "2026-01-02T04:04:05Z next\n");
}

TEST_F(LogTest, MessagesWithoutTextWriteNothing) {
    auto log = makeLog();
    for (const char* message : {"", "\n", "\n\n\n", "\r", "\r\n\r\n"}) log->write(message);
    log->close();
    EXPECT_FALSE(fs::exists(url_));
}

TEST_F(LogTest, TimestampIsUTCWholeSeconds) {
    EXPECT_EQ(Log::timestamp(sys_days{1999y / December / 31} + 23h + 59min + 59s + 999ms), "1999-12-31T23:59:59Z");
    EXPECT_EQ(Log::timestamp(sys_days{1970y / January / 1}), "1970-01-01T00:00:00Z");
    // Before 1970 the fraction still falls toward the past.
    EXPECT_EQ(Log::timestamp(sys_days{1970y / January / 1} - 1ms), "1969-12-31T23:59:59Z");
}

TEST_F(LogTest, CreatesAPrivateFolderAndFile) {
    auto log = makeLog();
    log->write("hello");
    log->close();
    EXPECT_EQ(permissionBits(root_ / "state"), 0700u);
    EXPECT_EQ(permissionBits(folder_), 0700u);
    EXPECT_EQ(permissionBits(url_), 0600u);
}

TEST_F(LogTest, SecretsNeverReachTheFile) {
    const std::vector<std::string> secrets = {
        "hunter2-not-for-disk",
        "sk_live_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV",
        "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj",
        "opaqueTokenValue42",
    };
    auto log = makeLog();
    log->write("login with password=" + secrets[0]);
    log->write("relay answered " + secrets[1]);
    log->write("-----BEGIN PRIVATE KEY-----\r\n" + secrets[2] + "\r\n-----END PRIVATE KEY-----");
    log->write("-----BEGIN OPENSSH PRIVATE KEY-----\n" + secrets[2] + "\n");
    log->write(R"(sending {"Token": ")" + secrets[3] + R"("})");
    // A carriage return inside a long token must not hide it from the rules and then vanish.
    log->write("blob " + secrets[1].substr(0, 30) + "\r" + secrets[1].substr(30));
    log->close();

    const std::string text = fileText(url_);
    for (const std::string& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const char* placeholder : {"<redacted>", "<redacted-blob>", "<redacted private key>",
                                    "<redacted private key marker>"}) {
        EXPECT_NE(text.find(placeholder), std::string::npos) << placeholder;
    }
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST_F(LogTest, ConcurrentWritersNeitherInterleaveNorReorder) {
    constexpr int kThreads = 8;
    constexpr int kLinesEach = 400;
    // Spaces keep the padding clear of the long-token rule; the letter tells the writers apart.
    const auto padding = [](int t) {
        std::string text;
        for (int i = 0; i < 30; ++i) text += std::string(3, static_cast<char>('a' + t)) + " ";
        return text;
    };
    auto log = makeLog();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&log, &padding, t] {
            for (int i = 0; i < kLinesEach; ++i) {
                log->write("writer " + std::to_string(t) + " line " + std::to_string(i) + " " + padding(t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    log->close();

    const std::regex shape(R"(2026-01-02T03:04:05Z writer (\d) line (\d+) (.*))");
    std::vector<int> next(kThreads, 0);
    const auto lines = fileLines(url_);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, shape)) << line;
        const int t = std::stoi(match[1]);
        ASSERT_LT(t, kThreads) << line;
        ASSERT_EQ(match[3].str(), padding(t)) << line;
        ASSERT_EQ(std::stoi(match[2]), next[t]) << line;
        ++next[t];
    }
}

TEST_F(LogTest, RotationHappensAtTheLimitNotBelowIt) {
    for (const std::uint64_t size : {Log::kMaxBytes - 1, Log::kMaxBytes}) {
        SCOPED_TRACE(size);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        writeFile(url_, "");
        ASSERT_EQ(::truncate(url_.c_str(), static_cast<off_t>(size)), 0);
        auto log = makeLog();
        log->write("after");
        log->close();
        const bool rotated = size >= Log::kMaxBytes;
        EXPECT_EQ(fs::exists(generation(1)), rotated);
        EXPECT_EQ(fs::file_size(url_), rotated ? 27u : size + 27u);
    }
}

TEST_F(LogTest, RotationShiftsGenerationsAndKeepsThemPrivate) {
    auto log = makeLog();
    log->write("first");
    log->flush();
    writeFile(generation(1), "one");
    writeFile(generation(2), "two");
    writeFile(generation(3), "three");
    // The handle is open; the file grows to the limit under it.
    ASSERT_EQ(::truncate(url_.c_str(), static_cast<off_t>(Log::kMaxBytes)), 0);
    log->write("fresh");
    log->close();

    EXPECT_EQ(fileText(url_), "2026-01-02T03:04:05Z fresh\n");
    EXPECT_EQ(fileText(generation(1)).substr(0, 27), "2026-01-02T03:04:05Z first\n");
    EXPECT_EQ(fs::file_size(generation(1)), Log::kMaxBytes);
    EXPECT_EQ(fileText(generation(2)), "one");
    EXPECT_EQ(fileText(generation(3)), "two");
    EXPECT_EQ(permissionBits(url_), 0600u);
    EXPECT_EQ(permissionBits(generation(1)), 0600u);
    EXPECT_EQ(permissionBits(folder_), 0700u);
}

TEST_F(LogTest, RepeatedRotationKeepsAtMostFourFiles) {
    auto log = makeLog(100);
    for (int i = 0; i < 60; ++i) log->write("line " + std::to_string(i) + " of the rotation test");
    log->close();

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"app.log", "app.log.1", "app.log.2", "app.log.3"}));
    // Each file overshoots the limit by at most the line that reached it, and the newest lines survive.
    for (int n = 1; n <= 3; ++n) EXPECT_LT(fs::file_size(generation(n)), 100u + 50u);
    EXPECT_NE(fileText(url_).find("line 59 "), std::string::npos);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(permissionBits(generation(n)), 0600u);
}

TEST_F(LogTest, WritesAfterCloseReopenTheFile) {
    auto log = makeLog();
    log->write("before");
    log->close();
    log->close();
    log->write("after");
    log->close();
    EXPECT_EQ(fileLines(url_), (std::vector<std::string>{"2026-01-02T03:04:05Z before", "2026-01-02T03:04:05Z after"}));
}

// The handle stays open between lines; a file removed or replaced under it must not swallow them.
TEST_F(LogTest, AFileRemovedOrReplacedWhileOpenIsStartedAgain) {
    auto log = makeLog();
    log->write("three");
    log->flush();
    fs::remove(url_);
    log->write("four");
    log->close();
    EXPECT_EQ(fileLines(url_), (std::vector<std::string>{"2026-01-02T03:04:05Z four"}));
    EXPECT_EQ(permissionBits(url_), 0600u);

    log->write("five");
    log->flush();
    fs::rename(url_, root_ / "moved.log");
    log->write("six");
    log->close();
    EXPECT_EQ(fileLines(url_), (std::vector<std::string>{"2026-01-02T03:04:05Z six"}));
}

TEST_F(LogTest, UnwritableFolderLosesLinesUntilItRecovers) {
    fs::create_directories(folder_.parent_path());
    writeFile(folder_, "a file where the folder belongs");
    auto log = makeLog();
    log->write("lost");
    log->close();
    fs::remove(folder_);
    log->write("kept");
    log->close();
    EXPECT_EQ(fileLines(url_), (std::vector<std::string>{"2026-01-02T03:04:05Z kept"}));
}

TEST_F(LogTest, SharedLogLivesInTheStateFolder) {
    ASSERT_EQ(::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1), 0);
    Log& log = Log::shared();
    EXPECT_EQ(&log, &Log::shared());
    EXPECT_EQ(log.location(), url_);
    log.write("from the shared log");
    log.close();
    const auto lines = fileLines(url_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(" from the shared log"));
}

}  // namespace
}  // namespace quillory
