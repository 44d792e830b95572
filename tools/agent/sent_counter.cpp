#include "tools/agent/sent_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace quillory {

namespace {

constexpr mode_t kFileMode = 0600;

// The counter is stored as 8 bytes in the machine's order: only runs on this machine read it.
std::uint64_t readCounter(int fd) {
    std::uint64_t value = 0;
    unsigned char bytes[sizeof value] = {};
    if (::pread(fd, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

void writeCounter(int fd, std::uint64_t value) {
    unsigned char bytes[sizeof value];
    std::memcpy(bytes, &value, sizeof value);
    (void)::pwrite(fd, bytes, sizeof bytes, 0);
}

}  // namespace

SentCounter::SentCounter(const std::filesystem::path& file)
    : file_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kFileMode)) {}

std::uint64_t SentCounter::claim(std::uint64_t proposed) {
    if (!file_.valid()) return proposed;
    while (::flock(file_.get(), LOCK_EX) != 0) {
        if (errno != EINTR) return proposed;
    }
    const std::uint64_t last = readCounter(file_.get());
    const std::uint64_t counter = std::max(proposed, last + 1);
    writeCounter(file_.get(), counter);
    ::flock(file_.get(), LOCK_UN);
    return counter;
}

}  // namespace quillory
