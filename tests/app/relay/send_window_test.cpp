#include "app/relay/send_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillory {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kLimit = 1000;

// Waits, without a fixed sleep, until a thread is parked in the window.
void untilWaiting(const SendWindow& window, int count) {
    while (window.waiting() < count) std::this_thread::yield();
}

TEST(SendWindowTest, AMakerWaitsWhileTheWindowIsFullAndGoesOnWhenItDrains) {
    struct Case {
        const char* name;
        void (*drain)(SendWindow&);
    };
    const Case cases[] = {
        {"the queue drains", [](SendWindow& window) { window.leave(600); }},
        {"the socket writes", [](SendWindow& window) { window.setUnsent(0); }},
        {"the window closes", [](SendWindow& window) { window.close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendWindow window(kLimit, 1h);
        window.enter(600);
        window.setUnsent(500);  // 1100 inside: over the limit
        std::atomic<bool> entered{false};
        std::thread maker([&] {
            window.enter(100);
            entered = true;
        });
        untilWaiting(window, 1);
        EXPECT_FALSE(entered.load());
        c.drain(window);
        maker.join();
        EXPECT_TRUE(entered.load());
        EXPECT_EQ(window.waiting(), 0);
    }
}

TEST(SendWindowTest, AFullWindowNeverHoldsAMakerLongerThanTheLongestWait) {
    SendWindow window(kLimit, 0ms);
    window.enter(2 * kLimit);
    window.enter(1);  // returns: a stalled connection does not hang the request for good
    window.enterWithoutWaiting(kLimit);
    EXPECT_EQ(window.waiting(), 0);
}

TEST(SendWindowTest, ExactlyTheLimitStillHasRoomAndCountsNeverGoBelowZero) {
    SendWindow window(kLimit, 1h);
    window.enter(kLimit);
    window.leave(kLimit);
    window.leave(kLimit);  // more out than in (a message counted out twice) is no credit
    window.setUnsent(-5);
    window.enter(kLimit - 1);
    window.enter(1);  // 999 inside: room; now exactly at the limit
    window.enter(1);  // exactly at the limit: still room; now one over
    std::thread maker([&] { window.enter(1); });
    untilWaiting(window, 1);  // over the limit only if nothing went below zero
    window.close();
    maker.join();
}

}  // namespace
}  // namespace quillory
