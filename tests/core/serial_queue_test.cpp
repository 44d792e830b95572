#include "core/serial_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <pthread.h>
#include <thread>
#include <vector>

namespace quillory {
namespace {

TEST(SerialQueueTest, RunsTasksFromManyThreadsOneAtATimeInEachThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr int kTasksPerThread = 2000;
    std::vector<std::vector<int>> seen(kThreads);
    int running = 0;
    bool overlapped = false;
    {
        SerialQueue queue("test.order");
        std::vector<std::thread> producers;
        for (int t = 0; t < kThreads; ++t) {
            producers.emplace_back([&, t] {
                for (int i = 0; i < kTasksPerThread; ++i) {
                    queue.async([&, t, i] {
                        // Plain ints: any overlap between tasks is also a data race for the sanitizers.
                        if (++running != 1) overlapped = true;
                        seen[t].push_back(i);
                        --running;
                    });
                }
            });
        }
        for (auto& producer : producers) producer.join();
        queue.flush();
        EXPECT_FALSE(overlapped);
        for (int t = 0; t < kThreads; ++t) {
            ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kTasksPerThread)) << "thread " << t;
            for (int i = 0; i < kTasksPerThread; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
        }
    }
}

TEST(SerialQueueTest, SyncRunsOnTheWorkerAndReturnsAfterTheTaskAndEverythingBefore) {
    SerialQueue queue("a.rather.long.queue.label");
    EXPECT_EQ(queue.label(), "a.rather.long.queue.label");
    EXPECT_FALSE(queue.isCurrent());

    int earlier = 0;
    for (int i = 0; i < 1000; ++i) queue.async([&] { ++earlier; });
    bool onWorker = false;
    int earlierSeenBySync = -1;
    char threadName[16] = {};
    queue.sync([&] {
        onWorker = queue.isCurrent();
        earlierSeenBySync = earlier;
        ::pthread_getname_np(::pthread_self(), threadName, sizeof threadName);
    });
    EXPECT_TRUE(onWorker);
    EXPECT_EQ(earlierSeenBySync, 1000);
    EXPECT_STREQ(threadName, "a.rather.long.q");
}

TEST(SerialQueueTest, FlushWaitsForEverythingQueuedBefore) {
    SerialQueue queue("test.flush");
    std::vector<int> done;
    for (int round = 0; round < 50; ++round) {
        for (int i = 0; i < 100; ++i) queue.async([&, i] { done.push_back(i); });
        queue.flush();
        ASSERT_EQ(done.size(), 100u) << "round " << round;
        done.clear();
    }
}

TEST(SerialQueueTest, DestructionRunsQueuedTasksIncludingOnesTheyQueue) {
    std::vector<int> done;
    {
        SerialQueue queue("test.drain");
        for (int i = 0; i < 100; ++i) {
            queue.async([&, i] {
                done.push_back(i);
                if (i == 99) queue.async([&] { done.push_back(100); });
            });
        }
    }
    ASSERT_EQ(done.size(), 101u);
    for (int i = 0; i <= 100; ++i) EXPECT_EQ(done[i], i);
}

#ifndef NDEBUG
TEST(SerialQueueDeathTest, WaitingFromTheQueuesOwnThreadStopsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            SerialQueue queue("test.self");
            queue.sync([&] { queue.sync([] {}); });
        },
        "\"test.self\": sync called from the queue's own thread would deadlock");
    EXPECT_DEATH(
        {
            SerialQueue queue("test.self");
            queue.sync([&] { queue.flush(); });
        },
        "\"test.self\": flush called from the queue's own thread would deadlock");
}
#else
TEST(SerialQueueTest, WaitingFromTheQueuesOwnThreadRunsInlineInsteadOfHanging) {
    SerialQueue queue("test.self");
    bool innerRan = false;
    queue.sync([&] {
        queue.sync([&] { innerRan = true; });
        queue.flush();
    });
    EXPECT_TRUE(innerRan);
}
#endif

}  // namespace
}  // namespace quillory
