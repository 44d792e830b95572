#pragma once
// The last frame counter any run of the agent sealed for its Macs, shared through a small file
// in the agent's folder under an exclusive lock. Runs at once seal with the same key and
// direction; each takes its next counter here, so no two frames ever carry the same counter
// (the same nonce), and counters rise in the order the runs sealed them.
//
// Not kept for crashes: nothing is synced, since the page cache is what the runs share, and after
// a restart the clock carries counters on. Without the file (it cannot be opened), a run takes
// the clock's proposal alone, as a single run always could.

#include <cstdint>
#include <filesystem>

#include "core/file_descriptor.h"

namespace quillory {

class SentCounter {
public:
    explicit SentCounter(const std::filesystem::path& file);

    // max(proposed, the last counter any run took + 1), taken for this run.
    std::uint64_t claim(std::uint64_t proposed);

private:
    FileDescriptor file_;
};

}  // namespace quillory
