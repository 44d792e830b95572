#pragma once
// Turns SIGTERM and SIGINT into a call on the event loop's thread (the self-pipe trick: the
// handler only writes a byte, which a QSocketNotifier picks up), so that the relay can close its
// connections and exit cleanly when systemd or the user stops it.

#include <functional>
#include <memory>

class QSocketNotifier;

namespace quillory {

class SignalWatcher {
public:
    // One at a time per process: the handlers write to this watcher's pipe.
    explicit SignalWatcher(std::function<void(int signal)> onSignal);
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // False when the pipe or the handlers could not be set up.
    bool isWatching() const { return notifier_ != nullptr; }

private:
    void drain();

    std::function<void(int)> onSignal_;
    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace quillory
