#include "app/requests/write_order.h"

#include <utility>

namespace quillory {

namespace {

// One line: the place of the next arrival, the place being served, what became of the write
// served before it, and the writes further back that ended before their turn (refused while
// others were still ahead of them). Forgotten once nobody is in it, unless its last write did
// not happen: then it is kept until kFailureRemembered after it emptied.
struct Line {
    std::uint64_t nextPlace = 0;
    std::uint64_t serving = 0;
    bool previousWritten = true;
    std::map<std::uint64_t, bool> endedEarly;  // by place: whether written (never, so far)
    std::size_t open = 0;
    std::chrono::steady_clock::time_point emptiedAt{};

    void serve(bool written) {
        previousWritten = written;
        ++serving;
        for (auto early = endedEarly.find(serving); early != endedEarly.end(); early = endedEarly.find(serving)) {
            previousWritten = early->second;
            endedEarly.erase(early);
            ++serving;
        }
    }
};

}  // namespace

struct WriteOrder::State {
    explicit State(Clock clock) : clock(std::move(clock)) {}

    // Lines nobody is in whose failure is old enough to forget. Under lock.
    void forgetOldFailures() {
        const auto now = clock();
        std::erase_if(lines, [now](const auto& entry) {
            const Line& line = entry.second;
            return line.open == 0 && now - line.emptiedAt >= kFailureRemembered;
        });
    }

    const Clock clock;
    std::mutex lock;
    std::condition_variable changed;
    std::map<std::string, Line> lines;
};

WriteOrder::WriteOrder(Clock clock) : state_(std::make_shared<State>(std::move(clock))) {}

std::unique_ptr<WriteOrder::Turn> WriteOrder::enter(const std::string& agentId, const std::string& path, bool append) {
    // The id holds no NUL (it is a relay id), so the key names exactly one pair.
    std::string key = agentId + '\0' + path;
    std::uint64_t place = 0;
    {
        std::lock_guard guard(state_->lock);
        state_->forgetOldFailures();
        Line& line = state_->lines[key];
        place = line.nextPlace++;
        ++line.open;
    }
    return std::make_unique<Turn>(state_, std::move(key), place, append);
}

WriteOrder::Turn::Turn(std::shared_ptr<State> state, std::string key, std::uint64_t place, bool append)
    : state_(std::move(state)), key_(std::move(key)), place_(place), append_(append) {}

WriteOrder::Turn::~Turn() { end(false); }

bool WriteOrder::Turn::await() {
    std::unique_lock guard(state_->lock);
    Line& line = state_->lines.at(key_);
    state_->changed.wait(guard, [&] { return line.serving == place_; });
    return !append_ || line.previousWritten;
}

void WriteOrder::Turn::end(bool written) {
    if (ended_.exchange(true)) return;
    {
        std::lock_guard guard(state_->lock);
        Line& line = state_->lines.at(key_);
        // Never waits: a turn may end early on a thread that must not block (a refusal).
        if (line.serving == place_) {
            line.serve(written);
        } else {
            line.endedEarly.emplace(place_, written);
        }
        if (--line.open == 0) {
            if (line.previousWritten) {
                state_->lines.erase(key_);
            } else {
                line.emptiedAt = state_->clock();
            }
        }
    }
    state_->changed.notify_all();
}

}  // namespace quillory
