#include "app/methods/run_method.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "core/unicode.h"
#include "tests/support/private_home.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using Methods::kChunkBytes;
using Methods::OutputChunker;
using Methods::RunGrace;
using Methods::runCommand;

const std::string kReplacement = "\xEF\xBF\xBD";

// Messages a handler emitted, in order; safe to fill from any thread.
class Sink {
public:
    Emit emit() {
        return [this](const RPCOutbound& message) {
            std::lock_guard guard(lock_);
            messages_.push_back(message);
        };
    }
    std::vector<RPCOutbound> messages() const {
        std::lock_guard guard(lock_);
        return messages_;
    }

private:
    mutable std::mutex lock_;
    std::vector<RPCOutbound> messages_;
};

// A stream message's single member, as (key, text).
std::pair<std::string, std::string> piece(const RPCOutbound& message) {
    const auto* stream = std::get_if<RPCOutbound::Stream>(&message.value());
    if (stream == nullptr || stream->body.objectValue() == nullptr || stream->body.objectValue()->size() != 1) {
        ADD_FAILURE() << "not a one-member stream message: " << message.encoded();
        return {};
    }
    const auto& [key, value] = *stream->body.objectValue()->begin();
    return {key, value.stringValue().value_or("<not text>")};
}

struct Outcome {
    std::vector<std::pair<std::string, std::string>> pieces;  // every stream message, in order
    RPCOutbound terminal = RPCOutbound::ok("");

    std::string joined(const std::string& key) const {
        std::string text;
        for (const auto& [k, t] : pieces) {
            if (k == key) text += t;
        }
        return text;
    }
    std::optional<std::int64_t> code() const { return member("code"); }
    std::optional<std::int64_t> member(std::string_view name) const {
        const auto* response = std::get_if<RPCOutbound::Response>(&terminal.value());
        if (response == nullptr) return std::nullopt;
        const JSONValue* value = response->body[name];
        return value ? value->intValue() : std::nullopt;
    }
    std::optional<RPCOutbound::Failure> failure() const {
        const auto* failed = std::get_if<RPCOutbound::Failure>(&terminal.value());
        return failed ? std::optional(*failed) : std::nullopt;
    }
};

// Whether the process has ended (gone, or a zombie not yet reaped) within the time given. The
// time is only a safety net: an ended process is seen at once.
bool endsWithin(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        // The name is in parentheses and may contain spaces; the state follows the last ")".
        std::string line;
        if (!std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && line.substr(close + 2, 1) == "Z") return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A temporary HOME (also the default working folder) with no shell start-up files.
class RunMethodTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(home_.empty()); }

    Outcome run(JSONValue::Object params, const RunGrace& grace = {}) {
        RPCRequest request{"r1", "run", JSONValue(std::move(params))};
        Sink sink;
        Outcome outcome;
        outcome.terminal = runCommand(request, sink.emit(), grace);
        for (const auto& message : sink.messages()) outcome.pieces.push_back(piece(message));
        EXPECT_EQ(outcome.terminal.id(), "r1");
        return outcome;
    }
    Outcome run(const std::string& cmd, const RunGrace& grace = {}) { return run({{"cmd", JSONValue(cmd)}}, grace); }

    static RunGrace shortGrace() { return RunGrace{Shell::Seconds(0.2), Shell::Seconds(2), Shell::Seconds(0.3)}; }

    testing::PrivateHome privateHome_;
    const std::string home_ = privateHome_.path().string();
};

// ---------------------------------------------------------------------------------------------
// Output and status

TEST_F(RunMethodTest, OneLineGivesOneMessageThenCodeZeroAndDuration) {
    Outcome outcome = run("echo hello");
    ASSERT_EQ(outcome.pieces.size(), 1u);
    EXPECT_EQ(outcome.pieces[0], std::make_pair(std::string("o"), std::string("hello\n")));
    EXPECT_EQ(outcome.code(), 0);
    ASSERT_TRUE(outcome.member("ms"));
    EXPECT_GE(*outcome.member("ms"), 0);
    const auto& body = std::get<RPCOutbound::Response>(outcome.terminal.value()).body;
    EXPECT_EQ(body.objectValue()->size(), 2u);  // "code" and "ms" only
}

TEST_F(RunMethodTest, TheCodeIsTheExitStatusOrTheSignal) {
    struct Case {
        std::string cmd;
        std::int64_t code;
    };
    const std::vector<Case> cases = {
        {"exit 3", 3},
        {"false", 1},
        {"kill -KILL $$", SIGKILL},
        {"kill -TERM $$", SIGTERM},
    };
    for (const auto& c : cases) {
        Outcome outcome = run(c.cmd);
        EXPECT_TRUE(outcome.pieces.empty()) << c.cmd;
        EXPECT_EQ(outcome.code(), c.code) << c.cmd;
    }
}

TEST_F(RunMethodTest, EachStreamArrivesCompleteAndInOrder) {
    Outcome outcome = run("for i in $(seq 1 3000); do echo out$i; echo err$i >&2; done");
    std::string out, err;
    for (int i = 1; i <= 3000; ++i) {
        out += "out" + std::to_string(i) + "\n";
        err += "err" + std::to_string(i) + "\n";
    }
    EXPECT_EQ(outcome.joined("o"), out);
    EXPECT_EQ(outcome.joined("e"), err);
    EXPECT_EQ(outcome.code(), 0);
}

TEST_F(RunMethodTest, LargeMultiByteOutputIsBoundedPerMessageAndNeverBroken) {
    // Characters of 1 to 4 bytes, so that reads and pieces are cut inside characters.
    std::string unit = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
    std::string text;
    while (text.size() < 6'000'000) text += unit;
    fs::path file = fs::path(home_) / "big.txt";
    std::ofstream(file, std::ios::binary) << text;

    Outcome outcome = run("cat big.txt; cat big.txt >&2");
    for (const auto& [key, t] : outcome.pieces) {
        // A piece holds at most kChunkBytes bytes of output; this output is valid, so text = bytes.
        EXPECT_LE(t.size(), kChunkBytes);
        EXPECT_EQ(t.find(kReplacement), std::string::npos);
    }
    EXPECT_TRUE(outcome.joined("o") == text);
    EXPECT_TRUE(outcome.joined("e") == text);
    EXPECT_EQ(outcome.code(), 0);
}

TEST_F(RunMethodTest, InvalidBytesBecomeReplacementCharactersAndSplitCharactersSurvive) {
    struct Case {
        std::string cmd;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"printf 'a\\377b\\n'", "a" + kReplacement + "b\n"},
        // The Euro sign, its bytes written (and read) apart.
        {"printf '\\342\\202'; sleep 0.3; printf '\\254\\n'", "\xE2\x82\xAC\n"},
        // Cut off for good by the end of the output.
        {"printf 'x\\342\\202'", "x" + kReplacement},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.cmd).joined("o"), c.expected) << c.cmd;
}

TEST_F(RunMethodTest, StandardInputIsEmpty) {
    Outcome outcome = run("cat; echo done");
    EXPECT_EQ(outcome.joined("o"), "done\n");
}

// ---------------------------------------------------------------------------------------------
// Parameters

TEST_F(RunMethodTest, AMissingOrEmptyCommandIsRefusedWithoutRunning) {
    const std::vector<JSONValue::Object> cases = {
        {},
        {{"cmd", JSONValue("")}},
        {{"cmd", JSONValue::integer(5)}},
        {{"cmd", JSONValue(JSONValue::Array{JSONValue("ls")})}},
    };
    for (const auto& params : cases) {
        Outcome outcome = run(params);
        EXPECT_TRUE(outcome.pieces.empty());
        EXPECT_EQ(outcome.failure(), (RPCOutbound::Failure{"r1", "BAD_PARAMS", "run needs cmd"}));
    }
}

TEST_F(RunMethodTest, TheWorkingFolderDefaultsToHomeAndExpandsTheTilde) {
    fs::create_directories(fs::path(home_) / "sub dir");
    struct Case {
        std::optional<std::string> cwd;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, home_},
        {"", home_},
        {"~", home_},
        {"~/sub dir", home_ + "/sub dir"},
        {home_ + "/sub dir", home_ + "/sub dir"},
    };
    for (const auto& c : cases) {
        JSONValue::Object params{{"cmd", JSONValue("pwd")}};
        if (c.cwd) params.emplace("cwd", JSONValue(*c.cwd));
        EXPECT_EQ(run(params).joined("o"), c.expected + "\n") << c.cwd.value_or("(absent)");
    }
}

TEST_F(RunMethodTest, AWorkingFolderThatIsNotAFolderIsNamedAsSent) {
    std::ofstream(fs::path(home_) / "file.txt") << "x";
    for (const std::string& cwd : std::vector<std::string>{"~/file.txt", "~/missing", home_ + "/missing/deeper"}) {
        Outcome outcome = run({{"cmd", JSONValue("echo ran")}, {"cwd", JSONValue(cwd)}});
        EXPECT_TRUE(outcome.pieces.empty());
        EXPECT_EQ(outcome.failure(), (RPCOutbound::Failure{"r1", "ENOENT", "no such folder: " + cwd}));
    }
}

TEST_F(RunMethodTest, StringMembersOfEnvBecomeVariablesAndOthersAreIgnored) {
    JSONValue::Object env{{"QUILLORY_A", JSONValue("alpha beta")}, {"QUILLORY_N", JSONValue::integer(5)}};
    Outcome outcome = run({{"cmd", JSONValue("echo \"$QUILLORY_A|${QUILLORY_N-unset}\"")}, {"env", JSONValue(env)}});
    EXPECT_EQ(outcome.joined("o"), "alpha beta|unset\n");

    Outcome notAnObject = run({{"cmd", JSONValue("echo ok")}, {"env", JSONValue("QUILLORY_A=1")}});
    EXPECT_EQ(notAnObject.joined("o"), "ok\n");
}

TEST_F(RunMethodTest, ToolsInTheQuilloryFolderAreFoundFirst) {
    if (!Shell::commandShell().ends_with("/zsh")) GTEST_SKIP() << "zsh keeps the composed PATH; bash's profile may not";
    fs::path bin = fs::path(home_) / ".quillory" / "bin";
    fs::create_directories(bin);
    {
        std::ofstream tool(bin / "ls");
        tool << "#!/bin/sh\necho quillory-ls\n";
    }
    fs::permissions(bin / "ls", fs::perms::owner_all);
    EXPECT_EQ(run("ls").joined("o"), "quillory-ls\n");
}

// Commands run in the user's own login shell; only "bash" chooses another.
TEST_F(RunMethodTest, OnlyBashSelectsBash) {
    const std::string login = Shell::commandShell();
    const std::string own = login.ends_with("/zsh") ? "zsh" : login.ends_with("/bash") ? "bash" : "";
    struct Case {
        std::optional<std::string> shell;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bash", "bash"},
        {std::nullopt, own},
        {"zsh", own},
        {"Bash", own},
        {"fish", own},
    };
    for (const auto& c : cases) {
        JSONValue::Object params{{"cmd", JSONValue("echo ${ZSH_VERSION:+zsh}${BASH_VERSION:+bash}")}};
        if (c.shell) params.emplace("shell", JSONValue(*c.shell));
        EXPECT_EQ(run(params).joined("o"), c.expected + "\n") << c.shell.value_or("(absent)");
    }
}

// ---------------------------------------------------------------------------------------------
// Time limit and lingering output

TEST_F(RunMethodTest, ATimeLimitBelowOneSecondIsRaisedAndAnnounced) {
    Outcome outcome = run({{"cmd", JSONValue("echo started; sleep 100")}, {"timeout", JSONValue(0.2)}}, shortGrace());
    EXPECT_EQ(outcome.joined("o"), "started\n");
    ASSERT_FALSE(outcome.pieces.empty());
    EXPECT_EQ(outcome.pieces.back(), std::make_pair(std::string("e"), std::string("\n[quillory] timed out after 1s\n")));
    EXPECT_EQ(outcome.code(), 124);
    EXPECT_GE(*outcome.member("ms"), 1000);
}

TEST_F(RunMethodTest, ACommandThatIgnoresTerminationIsKilledWithItsWholeGroup) {
    // The background sleeper holds the output open and ignores SIGTERM too: only a signal to the
    // whole group ends the request before the (long) output grace.
    RunGrace grace{Shell::Seconds(0.2), Shell::Seconds(2), Shell::Seconds(60)};
    Outcome outcome = run({{"cmd", JSONValue("trap '' TERM; sleep 100 & echo $!; sleep 100")},
                           {"timeout", JSONValue(1.5)}},
                          grace);
    EXPECT_EQ(outcome.code(), 124);
    EXPECT_EQ(outcome.pieces.back().second, "\n[quillory] timed out after 1s\n");

    pid_t sleeper = std::stoi(outcome.joined("o"));
    std::ifstream stat("/proc/" + std::to_string(sleeper) + "/stat");
    std::string pid, name, state;
    if (stat >> pid >> name >> state) {
        EXPECT_EQ(state, "Z");  // gone, or at most not yet reaped
    }
}

TEST_F(RunMethodTest, AShellThatIgnoresTerminationIsKilled) {
    // The shell itself ignores SIGTERM and holds the output open: only the SIGKILL that follows
    // ends it.
    Outcome outcome =
        run({{"cmd", JSONValue("trap '' TERM; echo $$; sleep 100")}, {"timeout", JSONValue::integer(1)}}, shortGrace());
    EXPECT_EQ(outcome.code(), 124);
    const pid_t shell = std::stoi(outcome.joined("o"));
    ASSERT_GT(shell, 1);
    const bool ended = endsWithin(shell, std::chrono::seconds(10));
    if (!ended) ::kill(-shell, SIGKILL);  // leave nothing running behind a failed test
    EXPECT_TRUE(ended) << "the shell " << shell << " still runs";
}

TEST_F(RunMethodTest, ABackgroundChildHoldingTheOutputDoesNotKeepTheRequestOpen) {
    Outcome outcome = run("echo before; sleep 100 & echo $! >&2", shortGrace());
    EXPECT_EQ(outcome.code(), 0);
    EXPECT_EQ(outcome.joined("o"), "before\n");
    pid_t sleeper = std::stoi(outcome.joined("e"));
    ::kill(sleeper, SIGKILL);
}

// ---------------------------------------------------------------------------------------------
// Cutting output into messages

TEST(OutputChunkerTest, PiecesAreBoundedAndCharactersAreNeverCut) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string face = "\xF0\x9F\x98\x80";
    const std::string a(kChunkBytes, 'a');
    struct Case {
        std::string name;
        std::vector<std::string> writes;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"exact pieces", {a + a + "0123456789"}, {a, a, "0123456789"}},
        {"one piece per write", {"x", "y"}, {"x", "y"}},
        {"empty write", {""}, {}},
        {"character across the piece boundary",
         {std::string(kChunkBytes - 1, 'a') + euro + "b"},
         {std::string(kChunkBytes - 1, 'a'), euro + "b"}},
        {"character across writes", {"x\xE2\x82", "\xAC", "y"}, {"x", euro, "y"}},
        {"four-byte character in three writes", {"\xF0", "\x9F\x98", "\x80!"}, {face + "!"}},
        {"unfinished at the end", {"x\xF0\x9F"}, {"x", kReplacement}},
        {"broken by the next write", {"\xE2\x82", "A"}, {kReplacement + "A"}},
        {"invalid lead is not held", {"a\xFF"}, {"a" + kReplacement}},
        {"surrogate prefix is not held", {"\xED\xA0"}, {kReplacement + kReplacement}},
        {"overlong prefix is not held", {"\xE0\x80"}, {kReplacement + kReplacement}},
        {"encoded surrogate", {"\xED\xA0\x80"}, {kReplacement + kReplacement + kReplacement}},
        {"invalid byte after a long ASCII run", {std::string(40, 'a') + "\xFF" + std::string(40, 'b')},
         {std::string(40, 'a') + kReplacement + std::string(40, 'b')}},
        // Held bytes count towards the first piece of the write that completes them.
        {"held character completed by a long write",
         {"\xE2\x82", "\xAC" + a},
         {euro + std::string(kChunkBytes - 3, 'a'), "aaa"}},
        {"held character cut again by a long write",
         {"\xF0", "\x9F\x98\x80" + std::string(kChunkBytes - 5, 'a') + euro},
         {face + std::string(kChunkBytes - 5, 'a'), euro}},
    };
    for (const auto& c : cases) {
        Sink sink;
        OutputChunker chunker("o", "id7", sink.emit());
        for (const auto& w : c.writes) chunker.write(w);
        chunker.finish();
        std::vector<std::string> texts;
        for (const auto& message : sink.messages()) {
            EXPECT_EQ(message.id(), "id7");
            auto [key, text] = piece(message);
            EXPECT_EQ(key, "o");
            texts.push_back(text);
        }
        EXPECT_EQ(texts, c.expected) << c.name;
    }
}

// A stream message is written as its wire text directly, the output only escaped (it is known to
// be valid UTF-8); every escape the canonical writer makes must come out the same.
TEST(OutputChunkerTest, StreamMessageIsTheCanonicalTextOfThePlainMessage) {
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    const std::string long40k(40000, 'x');
    // Escapes at every place in a block of 32, alone, in runs and next to multi-byte characters.
    std::mt19937 rng(11);
    const std::vector<std::string> units = {"a", "bcdefgh", "\n", "\t", "\"", "\\", "\x01", "\x1f", "\xC3\xA9", "\xF0\x9F\x98\x80"};
    std::string dense;
    while (dense.size() < 20000) dense += units[rng() % units.size()];
    struct Case {
        std::string id;
        std::string key;
        std::string piece;
    };
    const Case cases[] = {
        {"7", "o", ""},
        {"7", "o", "plain text\n"},
        {"7", "e", controls + "\x7f\"\\/"},
        {"id \"quoted\"\n", "o", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
        {"\xC3\xA9", "o", long40k + "\t" + long40k + "\xC3\xA9" + long40k + "\n"},
        {"dense", "o", dense},
        {"dense tail", "o", dense.substr(0, 1000) + long40k.substr(0, 31) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const RPCOutbound written = OutputChunker::streamMessage(c.id, c.key, c.piece);
        const RPCOutbound plain = RPCOutbound::stream(c.id, JSONValue(JSONValue::Object{{c.key, JSONValue(c.piece)}}));
        EXPECT_TRUE(written.isWritten());
        EXPECT_EQ(written.encoded(), plain.encoded());
        EXPECT_EQ(written, plain);
    }
}

// Random output in random writes, from single bytes to several pieces, with characters cut at
// every kind of place: the messages must read back as the whole output with each ill-formed
// sequence replaced, each well formed by itself and, for well-formed output, never over the bound.
TEST(OutputChunkerTest, RandomWritesReadBackAsTheRepairedOutput) {
    std::mt19937 rng(7);
    const std::vector<std::string> units = {"a", "\n", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"};
    const std::vector<std::string> illFormed = {"\xFF", "\x80", "\xE2\x82", "\xF0\x9F\x98", "\xED\xA0\x80", "\xC0\xAF"};
    const std::size_t writeSizes[] = {1, 2, 3, 5, 4096, kChunkBytes - 1, kChunkBytes, kChunkBytes + 1, 3 * kChunkBytes};
    for (int round = 0; round < 40; ++round) {
        const bool wellFormed = round % 2 == 0;
        std::string output;
        const std::size_t size = rng() % (4 * kChunkBytes);
        while (output.size() < size) {
            output += rng() % 3 == 0 ? units[1 + rng() % (units.size() - 1)] : units[0];
            if (!wellFormed && rng() % 5000 == 0) output += illFormed[rng() % illFormed.size()];
        }

        Sink sink;
        OutputChunker chunker("e", "id", sink.emit());
        for (std::size_t at = 0; at < output.size();) {
            const std::size_t length = std::min(writeSizes[rng() % std::size(writeSizes)], output.size() - at);
            chunker.write(std::string_view(output).substr(at, length));
            at += length;
        }
        chunker.finish();

        std::string joined;
        for (const auto& message : sink.messages()) {
            const auto [key, text] = piece(message);
            ASSERT_TRUE(Unicode::isValidUTF8(text)) << round;
            // Written directly, byte for byte the canonical text of the same message as a value.
            ASSERT_EQ(message.encoded(),
                      RPCOutbound::stream("id", JSONValue(JSONValue::Object{{key, JSONValue(text)}})).encoded())
                << round;
            if (wellFormed) {
                ASSERT_LE(text.size(), kChunkBytes) << round;
            }
            joined += text;
        }
        const std::string expected = wellFormed ? output : Unicode::repairUTF8(output);
        ASSERT_TRUE(joined == expected) << round;
    }
}

}  // namespace
}  // namespace quillory
