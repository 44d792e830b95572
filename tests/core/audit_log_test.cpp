#include "core/audit_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kExampleLine =
    R"({"agent":"a1","agentName":"laptop","code":null,"decision":"timeout","method":"run","ms":null,)"
    R"("summary":"ls -la","ts":"2026-01-02T03:04:05.678Z"})"
    "\n";

system_clock::time_point exampleInstant() {
    return sys_days{2026y / January / 2} + 3h + 4min + 5s + 678ms;
}

AuditLog::Entry exampleEntry() {
    AuditLog::Entry entry;
    entry.timestamp = exampleInstant();
    entry.agentId = "a1";
    entry.agentName = "laptop";
    entry.method = "run";
    entry.summary = "ls -la";
    entry.decision = "timeout";
    return entry;
}

std::string repeated(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

using testing::fileLines;
using testing::fileText;
using testing::permissionBits;

std::string member(const JSONValue& object, std::string_view key) {
    const JSONValue* value = object[key];
    if (value == nullptr) return "<missing>";
    return value->stringValue().value_or("<not a string>");
}

// Collects problems reported on the log's queue.
struct ProblemRecorder {
    std::mutex mutex;
    std::vector<std::string> problems;
    AuditLog::ProblemHandler handler() {
        return [this](const std::string& problem) {
            std::lock_guard lock(mutex);
            problems.push_back(problem);
        };
    }
};

class AuditLogTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(root_.empty()); }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(root_ / "locked", fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    static void writeFile(const fs::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    testing::TemporaryDirectory temp_{"audit_log_test"};
    const fs::path root_ = temp_.path();
};

// ---- The line format ----

TEST(AuditLogEntryTest, ExampleLineIsByteExact) {
    EXPECT_EQ(exampleEntry().line(), kExampleLine);
}

TEST(AuditLogEntryTest, CodeAndDurationAppearWhenPresent) {
    AuditLog::Entry entry = exampleEntry();
    entry.code = "EIO";
    entry.milliseconds = 1234;
    EXPECT_EQ(entry.line(),
              R"({"agent":"a1","agentName":"laptop","code":"EIO","decision":"timeout","method":"run","ms":1234,)"
              R"("summary":"ls -la","ts":"2026-01-02T03:04:05.678Z"})"
              "\n");
    entry.milliseconds = 0;
    EXPECT_NE(entry.line().find(R"("ms":0,)"), std::string::npos);
}

TEST(AuditLogEntryTest, TimestampIsUTCMillisecondsCutTowardThePast) {
    struct Case {
        system_clock::time_point instant;
        const char* expected;
    };
    const system_clock::time_point epoch{};
    const Case cases[] = {
        {exampleInstant() + 999us, "2026-01-02T03:04:05.678Z"},  // cut, not rounded
        {epoch, "1970-01-01T00:00:00.000Z"},
        {epoch - 1ns, "1969-12-31T23:59:59.999Z"},
        {epoch - 1500ms, "1969-12-31T23:59:58.500Z"},
        {sys_days{2024y / February / 29} + 23h + 59min + 59s + 999ms, "2024-02-29T23:59:59.999Z"},
        {sys_days{1900y / March / 1} + 7ms, "1900-03-01T00:00:00.007Z"},
    };
    for (const auto& c : cases) {
        AuditLog::Entry entry = exampleEntry();
        entry.timestamp = c.instant;
        EXPECT_EQ(member(entry.json(), "ts"), c.expected);
    }
}

TEST(AuditLogEntryTest, HasExactlyTheEightMembersWithTheSummaryClipped) {
    AuditLog::Entry entry = exampleEntry();
    entry.summary = "one\ntwo";
    entry.agentName = "multi\nline";  // only the summary is clipped
    const JSONValue json = entry.json();
    ASSERT_NE(json.objectValue(), nullptr);
    std::vector<std::string> keys;
    for (const auto& [key, value] : *json.objectValue()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"agent", "agentName", "code", "decision", "method", "ms", "summary",
                                              "ts"}));
    EXPECT_EQ(member(json, "summary"), "one \u23CE two");
    EXPECT_EQ(member(json, "agentName"), "multi\nline");
}

TEST(AuditLogEntryTest, SpecialCharactersAreEscapedSoEachRecordStaysOneLine) {
    AuditLog::Entry entry;
    entry.agentId = "id\"quoted\"";
    entry.agentName = "back\\slash\ttab";
    entry.method = "line\nfeed\rreturn";
    entry.summary = "say \"hi\"\tnow";
    entry.decision = "deny:\u2028separator";
    entry.code = "ctl\x01";
    const std::string line = entry.line();
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find('\t'), std::string::npos);
    EXPECT_EQ(line.find('\r'), std::string::npos);

    const auto parsed = JSONValue::parse(line);
    ASSERT_TRUE(parsed.has_value()) << line;
    EXPECT_EQ(member(*parsed, "agent"), entry.agentId);
    EXPECT_EQ(member(*parsed, "agentName"), entry.agentName);
    EXPECT_EQ(member(*parsed, "method"), entry.method);
    EXPECT_EQ(member(*parsed, "summary"), entry.summary);
    EXPECT_EQ(member(*parsed, "decision"), entry.decision);
    EXPECT_EQ(member(*parsed, "code"), *entry.code);
}

TEST(AuditLogClipTest, ReplacesLineFeedsAndCutsAfter400Characters) {
    const std::string thumbs = "\U0001F44D\U0001F3FD";  // thumbs up + skin tone: one character
    const std::string accented = "e\u0301";              // e + combining acute: one character
    const std::string sign = " \u23CE ";
    const std::string ellipsis = "\u2026";
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"three lines", "first\nsecond\nthird", "first" + sign + "second" + sign + "third"},
        {"empty", "", ""},
        {"only line feeds", "\n\n", sign + sign},
        {"carriage return kept", "a\r\nb", "a\r" + sign + "b"},
        {"400 ASCII whole", std::string(400, 'x'), std::string(400, 'x')},
        {"401 ASCII cut", std::string(401, 'x'), std::string(400, 'x') + ellipsis},
        {"line feed counts as three", std::string(397, 'x') + "\n", std::string(397, 'x') + sign},
        {"line feed pushes over", std::string(398, 'x') + "\n", std::string(398, 'x') + " \u23CE" + ellipsis},
        {"cut inside the sign", std::string(399, 'x') + "\nmore", std::string(399, 'x') + " " + ellipsis},
        {"cut after the sign", std::string(397, 'x') + "\nab", std::string(397, 'x') + sign + ellipsis},
        {"400 emoji whole", repeated(thumbs, 400), repeated(thumbs, 400)},
        {"401 emoji cut", repeated(thumbs, 401), repeated(thumbs, 400) + ellipsis},
        {"401 combined cut", repeated(accented, 401), repeated(accented, 400) + ellipsis},
        {"mixed, 400 whole", std::string(399, 'x') + accented, std::string(399, 'x') + accented},
        {"mixed with line feed", "\u00e9\n" + std::string(400, 'y'),
         "\u00e9" + sign + std::string(396, 'y') + ellipsis},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AuditLog::clip(c.input), c.expected) << c.name;
    }
}

// ---- Appending ----

TEST_F(AuditLogTest, AppendsLinesInOrderIntoAPrivateFileAndFolder) {
    const fs::path url = root_ / "state" / "quillory" / "audit.log";
    AuditLog log(url);
    EXPECT_EQ(log.location(), url);
    AuditLog::Entry entry = exampleEntry();
    log.write(entry);
    entry.agentId = "a2";
    entry.code = "DENIED";
    entry.milliseconds = 7;
    log.write(entry);
    log.flush();

    EXPECT_EQ(fileText(url), std::string(kExampleLine) + entry.line());
    EXPECT_EQ(permissionBits(url), 0600u);
    EXPECT_EQ(permissionBits(root_ / "state"), 0700u);
    EXPECT_EQ(permissionBits(root_ / "state" / "quillory"), 0700u);
}

TEST_F(AuditLogTest, AppendsToAnExistingFileWithoutChangingIt) {
    const fs::path url = root_ / "audit.log";
    writeFile(url, "earlier\n");
    fs::permissions(url, fs::perms(0640));
    {
        AuditLog log(url);
        log.write(exampleEntry());
    }  // destruction hands over every queued line
    EXPECT_EQ(fileText(url), std::string("earlier\n") + kExampleLine);
    EXPECT_EQ(permissionBits(url), 0640u);
}

TEST_F(AuditLogTest, RotatesAtTheRealLimitAndKeepsThreeGenerations) {
    const fs::path url = root_ / "audit.log";
    writeFile(url.string() + ".1", "gen1\n");
    writeFile(url.string() + ".2", "gen2\n");
    writeFile(url.string() + ".3", "gen3\n");
    // A sparse file makes the 5 MiB case cheap.
    writeFile(url, "");
    fs::resize_file(url, AuditLog::kMaxBytes - 1);
    AuditLog log(url);

    log.write(exampleEntry());  // 1 byte short of the limit: appended, no rotation
    log.flush();
    EXPECT_EQ(fs::file_size(url), AuditLog::kMaxBytes - 1 + std::string(kExampleLine).size());
    EXPECT_EQ(fileText(url.string() + ".1"), "gen1\n");

    log.write(exampleEntry());  // now over the limit: rotate first
    log.flush();
    EXPECT_EQ(fileText(url), kExampleLine);
    EXPECT_EQ(permissionBits(url), 0600u);
    EXPECT_EQ(fs::file_size(url.string() + ".1"), AuditLog::kMaxBytes - 1 + std::string(kExampleLine).size());
    EXPECT_EQ(fileText(url.string() + ".2"), "gen1\n");
    EXPECT_EQ(fileText(url.string() + ".3"), "gen2\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 4);
}

TEST_F(AuditLogTest, RotatesExactlyAtTheLimit) {
    const fs::path url = root_ / "audit.log";
    writeFile(url, "");
    fs::resize_file(url, AuditLog::kMaxBytes);
    AuditLog log(url);
    log.write(exampleEntry());
    log.flush();
    EXPECT_EQ(fileText(url), kExampleLine);
    EXPECT_EQ(fs::file_size(url.string() + ".1"), AuditLog::kMaxBytes);
    EXPECT_FALSE(fs::exists(url.string() + ".2"));
}

TEST_F(AuditLogTest, EveryGenerationMovesUpAndTheOldestIsDropped) {
    const fs::path url = root_ / "logs" / "audit.log";
    AuditLog log(url, /*maxBytes=*/1);  // every non-empty file rotates before the next line
    std::vector<std::string> written;
    for (int i = 0; i < 7; ++i) {
        AuditLog::Entry entry = exampleEntry();
        entry.summary = "line " + std::to_string(i);
        written.push_back(entry.line());
        log.write(entry);
    }
    log.flush();
    EXPECT_EQ(fileText(url), written[6]);
    EXPECT_EQ(fileText(url.string() + ".1"), written[5]);
    EXPECT_EQ(fileText(url.string() + ".2"), written[4]);
    EXPECT_EQ(fileText(url.string() + ".3"), written[3]);
    EXPECT_EQ(std::distance(fs::directory_iterator(url.parent_path()), fs::directory_iterator()), 4);
    for (const auto& entry : fs::directory_iterator(url.parent_path())) {
        EXPECT_EQ(permissionBits(entry.path()), 0600u) << entry.path();
    }
}

// ---- Problems ----

TEST_F(AuditLogTest, UnwritableLocationReportsOneProblemPerLineAndKeepsGoing) {
    struct Case {
        const char* name;
        fs::path url;
        bool needsUnprivileged;
    };
    writeFile(root_ / "plain-file", "x");
    fs::create_directory(root_ / "locked");
    fs::permissions(root_ / "locked", fs::perms(0500));
    const Case cases[] = {
        {"folder is a file", root_ / "plain-file" / "audit.log", false},
        {"folder is read-only", root_ / "locked" / "audit.log", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsUnprivileged && ::geteuid() == 0) continue;  // root writes through mode bits
        ProblemRecorder recorder;
        AuditLog log(c.url);
        log.setOnProblem(recorder.handler());
        for (int i = 0; i < 3; ++i) log.write(exampleEntry());
        log.flush();
        const std::string expected = "audit log not writable at " + c.url.string();
        EXPECT_EQ(recorder.problems, std::vector<std::string>(3, expected));
        EXPECT_FALSE(fs::exists(c.url));
    }
}

TEST_F(AuditLogTest, FailedWriteReportsTheSystemsDescription) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    ProblemRecorder recorder;
    AuditLog log("/dev/full");
    log.write(exampleEntry());  // before a handler is set: silent
    log.setOnProblem(recorder.handler());
    log.write(exampleEntry());
    log.write(exampleEntry());
    log.flush();
    EXPECT_EQ(recorder.problems, std::vector<std::string>(2, "audit log write failed: No space left on device"));
}

// ---- Many writers ----

TEST_F(AuditLogTest, ConcurrentWritersProduceWholeLinesInEachWritersOrder) {
    const fs::path url = root_ / "audit.log";
    constexpr int kThreads = 8;
    constexpr int kLinesPerThread = 300;
    {
        AuditLog log(url);
        std::vector<std::thread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&log, t] {
                for (int i = 0; i < kLinesPerThread; ++i) {
                    AuditLog::Entry entry = exampleEntry();
                    entry.agentId = "agent-" + std::to_string(t);
                    entry.summary = std::string(static_cast<std::size_t>(50 + 37 * i % 500), static_cast<char>('a' + t));
                    entry.milliseconds = i;
                    log.write(entry);
                }
            });
        }
        for (auto& writer : writers) writer.join();
        log.flush();
    }
    const auto lines = fileLines(url);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    std::vector<int> next(kThreads, 0);
    for (const auto& line : lines) {
        const auto parsed = JSONValue::parse(line);
        ASSERT_TRUE(parsed.has_value()) << line;
        const std::string agent = member(*parsed, "agent");
        ASSERT_EQ(agent.rfind("agent-", 0), 0u) << line;
        const int t = std::stoi(agent.substr(6));
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        const JSONValue* ms = (*parsed)["ms"];
        ASSERT_NE(ms, nullptr);
        EXPECT_EQ(ms->intValue(), next[t]) << "writer " << t << " out of order";
        ++next[t];
    }
}

// ---- The application's log ----

TEST(AuditLogSharedTest, LivesInTheStateFolderAndIsOneObject) {
    const testing::TemporaryDirectory temp("audit_shared");
    const fs::path& state = temp.path();
    ASSERT_FALSE(state.empty());
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);

    EXPECT_EQ(AuditLog::fileURL(), state / "quillory" / "audit.log");
    AuditLog& log = AuditLog::shared();
    EXPECT_EQ(&log, &AuditLog::shared());
    EXPECT_EQ(log.location(), state / "quillory" / "audit.log");
    log.write(exampleEntry());
    log.flush();
    EXPECT_EQ(fileText(log.location()), kExampleLine);
    EXPECT_EQ(permissionBits(state / "quillory"), 0700u);

    ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
}  // namespace quillory
