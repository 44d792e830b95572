#pragma once
// The application's diagnostic log: one text file of timestamped lines recording what the
// application does, for the user and for support. Any thread writes with one call that returns
// at once; secrets are redacted on the caller's thread and the file is appended to, in order,
// on a queue of the log's own. The file is rotated by size and keeps three older generations.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/serial_queue.h"

namespace quillory {

class Log {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // Size at which the file is rotated, and how many rotated files are kept.
    static constexpr std::uint64_t kMaxBytes = 5242880;
    static constexpr int kGenerations = 3;

    // A log appending to url (nothing is touched on disk until the first line). clock gives the
    // lines' time; maxBytes is the rotation size.
    explicit Log(std::filesystem::path url, Clock clock = std::chrono::system_clock::now,
                 std::uint64_t maxBytes = kMaxBytes);
    // Writes every line already queued, then closes the file.
    ~Log();

    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // The application's log at appStateDirectory()/app.log, created on first use, never destroyed.
    static Log& shared();
    static std::filesystem::path fileURL();

    const std::filesystem::path& location() const { return url_; }

    // Callable from any thread; never fails and never waits for the disk. Each non-empty line of
    // message becomes one line of the file, all stamped with the time of this call.
    void write(std::string_view message);
    // Waits until every line written before the call has been handled. Not from the log's queue.
    void flush();
    // Waits until every line written before the call is in the file, then closes it; a later
    // write opens it again. Not from the log's own queue.
    void close();

    // "yyyy-MM-ddTHH:mm:ssZ" in UTC, whole seconds.
    static std::string timestamp(std::chrono::system_clock::time_point instant);

private:
    void appendLines(const std::string& stamp, const std::string& text);
    void append(const std::string& line);
    bool openIfNeeded();
    void closeHandle();
    void rotateIfNeeded();

    const std::filesystem::path url_;
    const Clock clock_;
    const std::uint64_t maxBytes_;
    // Only touched on queue_. fd_ is -1 while no file is open; device and inode tell whether
    // the name still leads to the open file.
    int fd_ = -1;
    dev_t device_ = 0;
    ino_t inode_ = 0;
    // Last member: destroyed first, so queued appends finish while the fields above still live.
    SerialQueue queue_;
};

}  // namespace quillory
