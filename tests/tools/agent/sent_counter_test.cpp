#include "tools/agent/sent_counter.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <vector>

#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

TEST(SentCounterTest, RunsTakeRisingCountersNoOtherRunTook) {
    testing::TemporaryDirectory folder;
    const std::filesystem::path file = folder.path() / "sent-counter";
    SentCounter first(file);
    SentCounter second(file);
    const struct {
        SentCounter* run;
        std::uint64_t proposed, taken;
    } cases[] = {
        {&first, 1000, 1000}, {&second, 1000, 1001},  // the same clock reading in two runs
        {&first, 1001, 1002}, {&second, 5, 1003},      // a clock behind the others
        {&first, 9000, 9000},                          // a clock ahead moves everyone on
        {&second, 8999, 9001},
    };
    for (const auto& c : cases) EXPECT_EQ(c.run->claim(c.proposed), c.taken) << c.proposed;
    EXPECT_EQ(SentCounter(file).claim(0), 9002u) << "a later run goes on from the file";
}

// Processes claiming at once, with the same proposal every time: not one counter twice.
TEST(SentCounterTest, ProcessesAtOnceNeverShareACounter) {
    testing::TemporaryDirectory folder;
    const std::filesystem::path file = folder.path() / "sent-counter";
    constexpr int kProcesses = 4;
    constexpr int kClaims = 2000;
    int pipeEnds[2];
    int go[2];  // closed by the parent once every child is there, so that they claim at once
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_EQ(::pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipeEnds[0]);
            ::close(go[1]);
            char ignored = 0;
            (void)::read(go[0], &ignored, 1);
            SentCounter counter(file);
            for (int n = 0; n < kClaims; ++n) {
                const std::uint64_t taken = counter.claim(7);
                if (::write(pipeEnds[1], &taken, sizeof taken) != sizeof taken) ::_exit(2);
            }
            ::_exit(0);
        }
        children.push_back(child);
    }
    ::close(pipeEnds[1]);
    ::close(go[0]);
    ::close(go[1]);
    std::set<std::uint64_t> taken;
    std::uint64_t value = 0;
    int read = 0;
    while (::read(pipeEnds[0], &value, sizeof value) == sizeof value) {
        taken.insert(value);
        ++read;
    }
    ::close(pipeEnds[0]);
    for (const pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(read, kProcesses * kClaims);
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kProcesses * kClaims));
}

}  // namespace
}  // namespace quillory
