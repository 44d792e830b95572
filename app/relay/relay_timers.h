#pragma once
// The clocks and timers of the relay client, behind one small interface so that tests can move
// time by hand instead of waiting 30 or 90 seconds.

#include <chrono>
#include <functional>
#include <memory>

namespace quillory {

class RelayTimers {
public:
    using Task = std::function<void()>;

    // A scheduled task; destroying it cancels the task. Destroyed on the thread that made it.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~RelayTimers() = default;

    // Wall-clock time, for time stamps that travel to the relay.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Monotonic time, for silences and lifetimes.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Runs task once after delay, then every repeat when repeat is positive. The task may run on
    // any thread: callers hop to their own.
    virtual std::unique_ptr<Timer> schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat,
                                            Task task) = 0;

    // System clocks and precise QTimers on the calling thread, which needs an event loop.
    static std::shared_ptr<RelayTimers> system();
};

}  // namespace quillory
