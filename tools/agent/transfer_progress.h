#pragma once
// The progress line of get and put on standard error: bytes so far, rate and time left,
// rewritten in place. Only for a terminal; a script's log gets nothing.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

namespace quillory {

class TransferProgress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Silent when out is null.
    explicit TransferProgress(std::ostream* out, Clock clock = std::chrono::steady_clock::now);
    ~TransferProgress();

    void update(std::uint64_t done, std::optional<std::uint64_t> total);
    // Ends the line, if one was written.
    void finish();

    // "1.5 MB of 3.0 MB  750.0 kB/s  0:02 left"; rate and time left once some time has passed.
    static std::string line(std::uint64_t done, std::optional<std::uint64_t> total, double seconds);

private:
    std::ostream* out_;
    Clock clock_;
    std::chrono::steady_clock::time_point start_;
    bool written_ = false;
};

}  // namespace quillory
