#include "app/storage/log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "app/storage/redactor.h"
#include "core/log_files.h"
#include "core/paths.h"
#include "core/utc_time.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "app.log";
constexpr const char* kQueueLabel = "quillory.log";
constexpr mode_t kFileMode = 0600;
constexpr fs::perms kFilePermissions = fs::perms::owner_read | fs::perms::owner_write;

std::string withoutCarriageReturns(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c != '\r') result += c;
    }
    return result;
}

bool hasVisibleLine(std::string_view text) { return text.find_first_not_of('\n') != std::string_view::npos; }

}  // namespace

Log::Log(fs::path url, Clock clock, std::uint64_t maxBytes)
    : url_(std::move(url)), clock_(std::move(clock)), maxBytes_(maxBytes), queue_(kQueueLabel) {}

Log::~Log() { close(); }

Log& Log::shared() {
    // Never destroyed: other threads may still write while the process exits.
    static Log* const log = new Log(fileURL());
    return *log;
}

fs::path Log::fileURL() { return Paths::appStateDirectory() / kFileName; }

std::string Log::timestamp(std::chrono::system_clock::time_point instant) {
    return UTCTime::format(instant, UTCTime::Precision::seconds);
}

void Log::write(std::string_view message) {
    std::string stamp = timestamp(clock_());
    // Carriage returns go before redaction, so the rules see exactly the text that reaches the
    // file: a return inside a token must not split it past the rules and then vanish.
    std::string text = Redactor::redact(withoutCarriageReturns(message));
    if (!hasVisibleLine(text)) return;
    queue_.async([this, stamp = std::move(stamp), text = std::move(text)] { appendLines(stamp, text); });
}

void Log::flush() { queue_.flush(); }

void Log::close() {
    queue_.sync([this] { closeHandle(); });
}

void Log::appendLines(const std::string& stamp, const std::string& text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) {
            std::string line;
            line.reserve(stamp.size() + 2 + (end - start));
            line.append(stamp).append(1, ' ').append(text, start, end - start).append(1, '\n');
            append(line);
        }
        start = end + 1;
    }
}

void Log::append(const std::string& line) {
    rotateIfNeeded();
    if (!openIfNeeded()) return;  // the line is lost; the next one tries again
    // O_APPEND puts each write at the current end. One write(2) normally holds the whole line;
    // the loop only continues after a short write.
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            closeHandle();
            return;
        }
        written += static_cast<std::size_t>(n);
    }
}

bool Log::openIfNeeded() {
    if (fd_ >= 0) return true;
    Paths::ensureDirectory(url_.parent_path());
    // O_CREAT gives a missing file its 0600; an existing one keeps its permissions.
    const int fd = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    struct stat info {};
    if (::fstat(fd, &info) == 0) {
        device_ = info.st_dev;
        inode_ = info.st_ino;
    }
    fd_ = fd;
    return true;
}

void Log::closeHandle() {
    if (fd_ < 0) return;
    ::close(fd_);  // a failure here has nothing left to lose
    fd_ = -1;
}

void Log::rotateIfNeeded() {
    struct stat info {};
    // The handle stays open between lines, so the file may have been removed or replaced under
    // it; writing on would put lines where nobody can read them, and past any size limit.
    if (::stat(url_.c_str(), &info) != 0) {
        closeHandle();
        return;
    }
    if (fd_ >= 0 && (info.st_dev != device_ || info.st_ino != inode_)) closeHandle();
    if (static_cast<std::uint64_t>(info.st_size) < maxBytes_) return;

    closeHandle();
    LogFiles::rotateGenerations(url_, kGenerations);
    // Rotated diagnostics stay readable by the user alone, whatever the file was given meanwhile.
    std::error_code ignored;
    fs::permissions(LogFiles::generation(url_, 1), kFilePermissions, fs::perm_options::replace, ignored);
}

}  // namespace quillory
