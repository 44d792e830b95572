#include "core/serial_queue.h"

#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <utility>

namespace quillory {

namespace {

// Linux limits thread names to 15 bytes plus the terminator.
constexpr std::size_t kThreadNameLimit = 15;

[[noreturn]] void failFromQueue(const std::string& label, const char* operation) {
    std::fprintf(stderr, "SerialQueue \"%s\": %s called from the queue's own thread would deadlock\n",
                 label.c_str(), operation);
    std::abort();
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), worker_([this] { run(); }) {
    ::pthread_setname_np(worker_.native_handle(), label_.substr(0, kThreadNameLimit).c_str());
}

SerialQueue::~SerialQueue() {
    // Joining from the worker itself can never finish.
    if (isCurrent()) failFromQueue(label_, "destruction");
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wakeWorker_.notify_one();
    worker_.join();
}

void SerialQueue::async(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
    }
    wakeWorker_.notify_one();
}

void SerialQueue::checkNotOnQueue(const char* operation) const {
#ifndef NDEBUG
    if (isCurrent()) failFromQueue(label_, operation);
#else
    (void)operation;
#endif
}

void SerialQueue::sync(const std::function<void()>& fn) {
    checkNotOnQueue("sync");
    if (isCurrent()) {
        // Release builds only (debug builds stop above): waiting on our own thread would hang
        // forever, so run the task inline. Everything queued earlier has then not run yet.
        fn();
        return;
    }
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    async([&] {
        fn();
        // Notify under the lock: the waiter's stack frame (and doneSignal) may vanish right after.
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_one();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

void SerialQueue::flush() {
    checkNotOnQueue("flush");
    sync([] {});
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wakeWorker_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (tasks_.empty()) return;  // stopping and drained
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace quillory
