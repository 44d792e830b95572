#pragma once
// Waiting on the thread's Qt event loop for something to happen, with a limit.
//
// The agent's commands are sequential, so each step waits for its answer here while the loop
// goes on delivering socket events (and, in tests, the other side's events too).

#include <chrono>
#include <functional>

namespace quillory {

// Processes events until done() holds or limit has passed; whether done() holds.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

}  // namespace quillory
