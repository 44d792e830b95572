#include "app/requests/write_order.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quillory {
namespace {

// Threads that start in the opposite order still write in the order their turns were taken.
TEST(WriteOrderTest, TurnsAreServedInArrivalOrderWhateverOrderTheirThreadsRunIn) {
    WriteOrder order;
    std::vector<std::unique_ptr<WriteOrder::Turn>> turns;
    for (int i = 0; i < 6; ++i) turns.push_back(order.enter("agent", "/tmp/f", i > 0));
    std::mutex lock;
    std::vector<int> served;
    std::vector<std::thread> threads;
    for (int i = 5; i >= 0; --i) {
        threads.emplace_back([&, i] {
            EXPECT_TRUE(turns[i]->await());
            {
                std::lock_guard guard(lock);
                served.push_back(i);
            }
            turns[i]->end(true);
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// What becomes of each write decides whether the appends behind it may go: a table of lines,
// each write given as (appends?, what happens to it), in arrival order.
TEST(WriteOrderTest, AnAppendBehindAWriteThatDidNotHappenDoesNotHappen) {
    enum class Fate { written, failed, refusedEarly };
    struct Write {
        bool append;
        Fate fate;
        bool mayGo;  // what await says
    };
    struct Case {
        const char* name;
        std::vector<Write> writes;
    };
    const std::vector<Case> cases = {
        {"all written", {{false, Fate::written, true}, {true, Fate::written, true}, {true, Fate::written, true}}},
        {"a failed first write stops the appends",
         {{false, Fate::failed, true}, {true, Fate::failed, false}, {true, Fate::failed, false}}},
        {"a whole write after a failure starts afresh",
         {{true, Fate::failed, true}, {false, Fate::written, true}, {true, Fate::written, true}}},
        {"an append refused before its turn stops those behind it",
         {{false, Fate::written, true}, {true, Fate::refusedEarly, false}, {true, Fate::failed, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteOrder order;
        std::vector<std::unique_ptr<WriteOrder::Turn>> turns;
        for (const Write& write : c.writes) turns.push_back(order.enter("agent", "/tmp/f", write.append));
        // Refusals come first, while the writes ahead of them are still open: they must not wait.
        for (std::size_t i = 0; i < turns.size(); ++i) {
            if (c.writes[i].fate == Fate::refusedEarly) turns[i]->end(false);
        }
        for (std::size_t i = 0; i < turns.size(); ++i) {
            if (c.writes[i].fate == Fate::refusedEarly) continue;
            EXPECT_EQ(turns[i]->await(), c.writes[i].mayGo) << "write " << i;
            turns[i]->end(c.writes[i].fate == Fate::written);
        }
    }
}

// Lines of other agents or paths never wait for each other, and a turn dropped unended counts
// as a write that did not happen.
TEST(WriteOrderTest, LinesAreSeparateAndADroppedTurnEndsUnwritten) {
    WriteOrder order;
    auto first = order.enter("agent", "/tmp/a", false);
    auto otherPath = order.enter("agent", "/tmp/b", true);
    auto otherAgent = order.enter("other", "/tmp/a", true);
    EXPECT_TRUE(otherPath->await());
    EXPECT_TRUE(otherAgent->await());
    auto behind = order.enter("agent", "/tmp/a", true);
    first.reset();
    EXPECT_FALSE(behind->await());
}

// A line whose last write did not happen is remembered after it empties: an append the agent had
// sent before it heard of the failure may arrive after everything ahead of it has ended. A whole
// write starts afresh at once; otherwise the failure is forgotten after kFailureRemembered.
TEST(WriteOrderTest, AFailureOutlivesItsEmptyLineForAWhile) {
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    WriteOrder order([&now] { return now; });
    const auto writeOnce = [&order](const char* path, bool append, bool written) {
        auto turn = order.enter("agent", path, append);
        const bool mayGo = turn->await();
        turn->end(written && mayGo);
        return mayGo;
    };
    ASSERT_TRUE(writeOnce("/tmp/a", false, true));
    ASSERT_TRUE(writeOnce("/tmp/a", true, false));  // fails, and the line is empty again
    now += std::chrono::seconds(30);
    EXPECT_FALSE(writeOnce("/tmp/a", true, true)) << "a late append of the failed transfer";
    EXPECT_TRUE(writeOnce("/tmp/b", true, true)) << "other paths are not touched";

    now += WriteOrder::kFailureRemembered;
    EXPECT_TRUE(writeOnce("/tmp/a", true, true)) << "forgotten after a while";

    ASSERT_TRUE(writeOnce("/tmp/c", true, false));
    EXPECT_TRUE(writeOnce("/tmp/c", false, true)) << "a whole write goes at once";
    EXPECT_TRUE(writeOnce("/tmp/c", true, true)) << "and appends after it again";
}

// A turn outlives the order that made it.
TEST(WriteOrderTest, ATurnMayEndAfterItsOrderIsGone) {
    auto order = std::make_unique<WriteOrder>();
    auto turn = order->enter("agent", "/tmp/a", false);
    order.reset();
    EXPECT_TRUE(turn->await());
    turn->end(true);
}

}  // namespace
}  // namespace quillory
