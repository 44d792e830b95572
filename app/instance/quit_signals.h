#pragma once
// SIGTERM and SIGINT turned into an ordinary event on the main thread: the handler only writes
// one byte into a pipe (all a signal handler may safely do), and a QSocketNotifier on the other
// end runs the quit callback from the event loop, so termination takes the normal path.
// One instance at a time; the signals get their default action back when it goes.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quillory {

class QuitSignals {
public:
    // Main thread only; onSignal runs there, once per signal received.
    explicit QuitSignals(std::function<void(int signal)> onSignal);
    ~QuitSignals();
    QuitSignals(const QuitSignals&) = delete;
    QuitSignals& operator=(const QuitSignals&) = delete;

    // Whether the pipe and handlers are in place.
    bool installed() const { return notifier_ != nullptr; }

private:
    void drain();

    std::function<void(int)> onSignal_;
    int ends_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillory
