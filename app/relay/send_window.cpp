#include "app/relay/send_window.h"

#include <algorithm>

namespace quillory {

SendWindow::SendWindow(std::int64_t limit, std::chrono::milliseconds longestWait)
    : limit_(limit), longestWait_(longestWait) {}

void SendWindow::enter(std::int64_t bytes) {
    std::unique_lock lock(mutex_);
    if (!hasRoom()) {
        waiting_ += 1;
        room_.wait_for(lock, longestWait_, [this] { return hasRoom(); });
        waiting_ -= 1;
    }
    queued_ += bytes;
}

void SendWindow::enterWithoutWaiting(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    queued_ += bytes;
}

void SendWindow::leave(std::int64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        queued_ = std::max<std::int64_t>(queued_ - bytes, 0);
    }
    room_.notify_all();
}

void SendWindow::setUnsent(std::int64_t bytes) {
    {
        std::lock_guard lock(mutex_);
        unsent_ = std::max<std::int64_t>(bytes, 0);
    }
    room_.notify_all();
}

void SendWindow::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

int SendWindow::waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
}

bool SendWindow::hasRoom() const { return closed_ || queued_ + unsent_ <= limit_; }

}  // namespace quillory
