#include "tools/relay/server_timers.h"

#include <QTimer>

namespace quillory {

namespace {

class QtTimer : public ServerTimers::Timer {
public:
    QtTimer(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat, ServerTimers::Task task)
        : repeat_(repeat), task_(std::move(task)) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { fire(); });
        timer_.start(std::chrono::ceil<std::chrono::milliseconds>(delay));
    }

private:
    void fire() {
        if (repeat_.count() > 0) timer_.start(std::chrono::ceil<std::chrono::milliseconds>(repeat_));
        task_();
    }

    const std::chrono::nanoseconds repeat_;
    const ServerTimers::Task task_;
    QTimer timer_;
};

class SystemTimers : public ServerTimers {
public:
    std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
    std::unique_ptr<Timer> schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat,
                                    Task task) override {
        return std::make_unique<QtTimer>(delay, repeat, std::move(task));
    }
};

}  // namespace

std::shared_ptr<ServerTimers> ServerTimers::system() { return std::make_shared<SystemTimers>(); }

}  // namespace quillory
