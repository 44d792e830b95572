#pragma once
// Ids for the requests of one run of the agent that no other run uses: a random part made for the
// run and a counter after it, "Kx3bV0q-ZLc.1". Runs one after another (the first stopped with
// Ctrl-C) or at once share the agent's keys and its Mac, so a late answer to one run's request,
// or one the relay recorded and plays again, opens in another run's session; it names an id that
// run never sent, and is dropped there. The Mac takes any text as an id.

#include <cstdint>
#include <string>

#include "tools/agent/mac_caller.h"

namespace quillory {

class RequestIds {
public:
    // 8 random bytes: two runs meet on one only after billions of runs.
    static constexpr std::size_t kRunBytes = 8;

    // A new run's ids.
    RequestIds();

    RequestId next();
    // The run's part, before the counter.
    const std::string& run() const { return run_; }

private:
    std::string run_;
    std::uint64_t last_ = 0;
};

}  // namespace quillory
