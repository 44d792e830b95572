#pragma once
// How much reply data may wait between the threads that make it and the network.
//
// A command's output can arrive faster than the relay takes it. Without a bound every piece
// would queue on the relay thread and in the socket's write buffer, and a long, fast command
// would fill memory. The threads that make replies enter each message's size before they hand it
// over; the relay thread takes it out again once the message is with the socket, and tells the
// window how much the socket still has to write. A maker waits while more than the limit is
// inside, so a command's pipe fills and the command itself slows to the pace of the network.
//
// A wait ends when the window has room, when it is closed (the connection went away or the
// client is stopping), or after the longest wait: a maker never hangs for good on a connection
// that stalls without failing, so a command's time limit still applies. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace quillory {

class SendWindow {
public:
    // Sized for a few large messages in flight: enough to keep the socket busy, small next to
    // the memory of the machine.
    static constexpr std::int64_t kDefaultLimit = 4 * 1024 * 1024;
    static constexpr std::chrono::seconds kLongestWait{5};

    explicit SendWindow(std::int64_t limit = kDefaultLimit, std::chrono::milliseconds longestWait = kLongestWait);

    // Waits while the window is over its limit (see above), then counts bytes in. Never waits
    // when closed.
    void enter(std::int64_t bytes);
    // Counts bytes in at once, full or not: for threads that must never wait.
    void enterWithoutWaiting(std::int64_t bytes);
    // Counts bytes out that left the queue for the socket (or were dropped).
    void leave(std::int64_t bytes);
    // What the socket has yet to write, as it reports after each write; 0 when there is none.
    void setUnsent(std::int64_t bytes);
    // Wakes every waiter; from now on nothing waits.
    void close();

    // How many threads wait right now (for tests and diagnostics).
    int waiting() const;

private:
    bool hasRoom() const;  // under mutex_

    const std::int64_t limit_;
    const std::chrono::milliseconds longestWait_;
    mutable std::mutex mutex_;
    std::condition_variable room_;
    std::int64_t queued_ = 0;
    std::int64_t unsent_ = 0;
    int waiting_ = 0;
    bool closed_ = false;
};

}  // namespace quillory
