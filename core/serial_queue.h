#pragma once
// A serial work queue: one worker thread runs the tasks handed to it, one at a time, in order.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillory {

class SerialQueue {
public:
    // The label names the worker thread (first 15 bytes) and appears in diagnostics.
    explicit SerialQueue(std::string label);
    // Runs every task already queued (and any they queue), then joins the worker.
    ~SerialQueue();

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // Queues fn and returns at once. Tasks must not throw.
    void async(std::function<void()> fn);
    // Queues fn and waits until it has run. Must not be called from the queue's own thread.
    void sync(const std::function<void()>& fn);
    // Waits until every task queued before the call has run. Same restriction as sync.
    void flush();

    // True when called from this queue's worker thread.
    bool isCurrent() const;
    const std::string& label() const { return label_; }

private:
    void run();
    void checkNotOnQueue(const char* operation) const;

    const std::string label_;
    std::mutex mutex_;
    std::condition_variable wakeWorker_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    // Last member: the worker starts after everything above is ready.
    std::thread worker_;
};

}  // namespace quillory
