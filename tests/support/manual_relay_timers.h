#pragma once
// Clocks and timers for the relay client that move only when a test says so. advance() runs
// every task that falls due on the way, in time order, on the calling thread.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "app/relay/relay_timers.h"

namespace quillory::testing {

class ManualRelayTimers : public RelayTimers {
public:
    std::chrono::system_clock::time_point wallNow() const override {
        std::lock_guard lock(registry_->mutex);
        return wallStart_ + (registry_->now - steadyStart_);
    }
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(registry_->mutex);
        return registry_->now;
    }
    std::unique_ptr<Timer> schedule(std::chrono::nanoseconds delay, std::chrono::nanoseconds repeat,
                                    Task task) override {
        std::lock_guard lock(registry_->mutex);
        const std::uint64_t id = ++registry_->lastId;
        registry_->entries[id] = Entry{registry_->now + delay, repeat, std::move(task)};
        return std::make_unique<Handle>(registry_, id);
    }

    // Moves both clocks on by step, running every task due up to the new time.
    void advance(std::chrono::nanoseconds step) {
        std::unique_lock lock(registry_->mutex);
        const auto target = registry_->now + step;
        while (true) {
            auto next = std::min_element(registry_->entries.begin(), registry_->entries.end(),
                                         [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
            if (next == registry_->entries.end() || next->second.due > target) break;
            registry_->now = std::max(registry_->now, next->second.due);
            Task task = next->second.task;
            if (next->second.repeat.count() > 0) {
                next->second.due += next->second.repeat;
            } else {
                registry_->entries.erase(next);
            }
            lock.unlock();
            task();
            lock.lock();
        }
        registry_->now = target;
    }

    // Sets the wall clock (the monotonic one keeps its reading).
    void setWallClock(std::chrono::system_clock::time_point wall) {
        std::lock_guard lock(registry_->mutex);
        wallStart_ = wall;
        steadyStart_ = registry_->now;
    }

    std::size_t scheduled() const {
        std::lock_guard lock(registry_->mutex);
        return registry_->entries.size();
    }

private:
    struct Entry {
        std::chrono::steady_clock::time_point due;
        std::chrono::nanoseconds repeat;
        Task task;
    };
    struct Registry {
        mutable std::mutex mutex;
        std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
        std::uint64_t lastId = 0;
        std::map<std::uint64_t, Entry> entries;
    };
    class Handle : public Timer {
    public:
        Handle(std::shared_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
        ~Handle() override {
            std::lock_guard lock(registry_->mutex);
            registry_->entries.erase(id_);
        }

    private:
        std::shared_ptr<Registry> registry_;
        std::uint64_t id_;
    };

    std::shared_ptr<Registry> registry_ = std::make_shared<Registry>();
    std::chrono::system_clock::time_point wallStart_{std::chrono::seconds(1'800'000'000)};
    std::chrono::steady_clock::time_point steadyStart_{std::chrono::hours(1000)};
};

}  // namespace quillory::testing
