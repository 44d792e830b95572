#pragma once
// The relay's clocks and timers, behind one small interface so that tests move time by hand
// instead of waiting out the 10 s authentication limit, the 30 s pings or a token's lifetime.

#include <chrono>
#include <functional>
#include <memory>

namespace quillory {

class ServerTimers {
public:
    using Task = std::function<void()>;

    // A scheduled task; destroying it cancels the task.
    class Timer {
    public:
        virtual ~Timer() = default;
    };

    virtual ~ServerTimers() = default;

    // Wall-clock time, for the time stamp of hello.
    virtual std::chrono::system_clock::time_point wallNow() const = 0;
    // Monotonic time, for lifetimes and silences.
    virtual std::chrono::steady_clock::time_point now() const = 0;
    // Runs task on the calling thread once after delay, then every repeat when repeat is positive.
    virtual std::unique_ptr<Timer> schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat,
                                            Task task) = 0;

    // System clocks and QTimers on the calling thread, which needs an event loop.
    static std::shared_ptr<ServerTimers> system();
};

}  // namespace quillory
