#include "core/audit_log.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "core/log_files.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "core/utc_time.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFileName = "audit.log";
constexpr const char* kQueueLabel = "quillory.audit";
constexpr mode_t kFileMode = 0600;

constexpr std::string_view kLineFeedSign = " \u23CE ";
constexpr std::string_view kEllipsis = "\u2026";

constexpr std::string_view kNotWritable = "audit log not writable at ";
constexpr std::string_view kWriteFailed = "audit log write failed: ";

std::string replacingLineFeeds(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '\n') {
            result += kLineFeedSign;
        } else {
            result += c;
        }
    }
    return result;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// For text that was ASCII before its line feeds were replaced, every code point is one
// user-perceived character (the only pair that joins, CR LF, is gone), so counting lead bytes
// is exact and no break iterator is needed.
std::string clippedByCodePoints(std::string text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (isContinuationByte(text[i])) continue;
        if (count == limit) {
            text.resize(i);
            text += kEllipsis;
            return text;
        }
        ++count;
    }
    return text;
}

}  // namespace

JSONValue AuditLog::Entry::json() const {
    JSONValue::Object members;
    members.emplace("ts", UTCTime::format(timestamp, UTCTime::Precision::milliseconds));
    members.emplace("agent", agentId);
    members.emplace("agentName", agentName);
    members.emplace("method", method);
    members.emplace("summary", clip(summary));
    members.emplace("decision", decision);
    members.emplace("code", code ? JSONValue(*code) : JSONValue());
    members.emplace("ms", milliseconds ? JSONValue::integer(*milliseconds) : JSONValue());
    return JSONValue(std::move(members));
}

std::string AuditLog::Entry::line() const {
    std::string text = CanonicalJSON::string(json());
    text += '\n';
    return text;
}

std::string AuditLog::clip(std::string_view text) {
    const bool hasLineFeed = text.find('\n') != std::string_view::npos;
    // Any text of at most 400 bytes has at most 400 characters: the usual summary stops here.
    if (!hasLineFeed && text.size() <= kClipCharacters) return std::string(text);
    std::string replaced = hasLineFeed ? replacingLineFeeds(text) : std::string(text);
    if (Unicode::isASCII(text)) return clippedByCodePoints(std::move(replaced), kClipCharacters);
    if (Unicode::characterCount(replaced) <= kClipCharacters) return replaced;
    std::string clipped = Unicode::characterPrefix(replaced, kClipCharacters);
    clipped += kEllipsis;
    return clipped;
}

AuditLog::AuditLog(fs::path url, std::uint64_t maxBytes)
    : url_(std::move(url)), maxBytes_(maxBytes), queue_(kQueueLabel) {}

AuditLog& AuditLog::shared() {
    // Never destroyed: threads may still write while the process exits.
    static AuditLog* const log = new AuditLog(fileURL());
    return *log;
}

fs::path AuditLog::directory() { return Paths::appStateDirectory(); }

fs::path AuditLog::fileURL() { return directory() / kFileName; }

void AuditLog::write(const Entry& entry) {
    queue_.async([this, line = entry.line()] { append(line); });
}

void AuditLog::flush() { queue_.flush(); }

void AuditLog::setOnProblem(ProblemHandler handler) {
    // Set on the queue, where it is read, so no lock is needed.
    queue_.async([this, handler = std::move(handler)]() mutable { onProblem_ = std::move(handler); });
}

void AuditLog::report(const std::string& problem) const {
    if (onProblem_) onProblem_(problem);
}

void AuditLog::rotateIfNeeded() {
    std::error_code ignored;
    const auto size = fs::file_size(url_, ignored);
    if (ignored || size < maxBytes_) return;
    LogFiles::rotateGenerations(url_, kGenerations);
}

void AuditLog::append(const std::string& line) {
    Paths::ensureDirectory(url_.parent_path());
    rotateIfNeeded();
    // O_CREAT gives a missing file its 0600; O_APPEND puts every write at the current end.
    const int fd = ::open(url_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        report(std::string(kNotWritable) + url_.string());
        return;
    }
    // One write(2) holds the whole line; the loop only continues after a short write, where
    // the next call reports the cause (a full disk, typically).
    std::size_t written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = n < 0 ? errno : EIO;
            report(std::string(kWriteFailed) + std::system_category().message(error));
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

}  // namespace quillory
