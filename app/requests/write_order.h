#pragma once
// Keeps one agent's writes to one path in the order they arrived. An agent sends the pieces of a
// large file as a first write followed by appends, several in flight at once; each request runs
// on a thread of its own, so without a line the appends could land in any order. A write takes
// its place in the line when it arrives, before anyone decides on it, and carries it out only
// when every write before it has ended. An append whose predecessor did not happen (it failed,
// or was refused or not answered) does not happen either, so a file left behind by a failed
// transfer is always a clean beginning of it, never a file with a hole.
//
// A line whose last write did not happen is remembered for kFailureRemembered after it empties:
// appends the agent had already sent may still be on their way (on a slow link, tens of seconds
// behind). Within that time an append to the path is refused; a whole write starts afresh.
//
// Lines are keyed by agent id and the path as the agent wrote it. Thread-safe; a Turn may end
// on any thread, and lives on after the WriteOrder that made it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillory {

class WriteOrder {
    struct State;

public:
    class Turn {
    public:
        Turn(std::shared_ptr<State> state, std::string key, std::uint64_t place, bool append);
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Ends the turn as a write that did not happen, unless end was called.
        ~Turn();

        // Blocks until every write before this one in its line has ended. False when this
        // write appends and the one before it did not happen: then this one must not either.
        bool await();
        // Ends the turn; written tells whether the write happened. Later calls do nothing.
        void end(bool written);

    private:
        std::shared_ptr<State> state_;
        const std::string key_;
        const std::uint64_t place_;
        const bool append_;
        std::atomic<bool> ended_{false};
    };

    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // As long as an agent waits for an answer to a request.
    static constexpr std::chrono::minutes kFailureRemembered{5};

    explicit WriteOrder(Clock clock = std::chrono::steady_clock::now);

    // A place at the end of the line of (agentId, path). Called in the order writes arrive.
    std::unique_ptr<Turn> enter(const std::string& agentId, const std::string& path, bool append);

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillory
