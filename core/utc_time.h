#pragma once
// The UTC timestamps the logs stamp their lines with.

#include <chrono>
#include <string>

namespace quillory::UTCTime {

enum class Precision { seconds, milliseconds };

// "yyyy-MM-ddTHH:mm:ssZ", or "yyyy-MM-ddTHH:mm:ss.SSSZ" with milliseconds. Finer parts are cut
// toward the past, never rounded, so an instant (even one before 1970) keeps the second or
// millisecond that contains it.
std::string format(std::chrono::system_clock::time_point instant, Precision precision);

}  // namespace quillory::UTCTime
