#pragma once
// The record of what agents asked for and what became of it: one canonical-JSON line per
// request, appended in order by a queue of the log's own so callers never wait for the disk.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/serial_queue.h"

namespace quillory {

class AuditLog {
public:
    struct Entry {
        std::chrono::system_clock::time_point timestamp;
        std::string agentId;
        std::string agentName;
        std::string method;
        std::string summary;
        // What became of the request, in the request handler's words ("timeout", "deny", ...).
        std::string decision;
        std::optional<std::string> code;
        std::optional<std::int64_t> milliseconds;

        // The eight members ts, agent, agentName, method, summary (clipped), decision, code, ms;
        // code and ms are null when absent.
        JSONValue json() const;
        // The file's line for this entry: canonical JSON and one line feed.
        std::string line() const;

        bool operator==(const Entry&) const = default;
    };

    // Size at which the file is rotated, and how many rotated files are kept.
    static constexpr std::uint64_t kMaxBytes = 5242880;
    static constexpr int kGenerations = 3;
    // Longest summary kept whole, in user-perceived characters.
    static constexpr std::size_t kClipCharacters = 400;

    using ProblemHandler = std::function<void(const std::string&)>;

    // A log appending to url. maxBytes is the rotation size (tests use a small one).
    explicit AuditLog(std::filesystem::path url, std::uint64_t maxBytes = kMaxBytes);
    // Appends every line already written, then returns.
    ~AuditLog() = default;

    AuditLog(const AuditLog&) = delete;
    AuditLog& operator=(const AuditLog&) = delete;

    // The application's log at appStateDirectory()/audit.log, created on first use, never destroyed.
    static AuditLog& shared();
    static std::filesystem::path directory();
    static std::filesystem::path fileURL();

    const std::filesystem::path& location() const { return url_; }

    // Callable from any thread: builds the line here and queues the append. Never fails.
    void write(const Entry& entry);
    // Waits until every line written before the call has been handled. Not from the log's queue.
    void flush();
    // Told, on the log's queue, when a line could not be written. Takes effect for lines
    // written after the call.
    void setOnProblem(ProblemHandler handler);

    // Line feeds become " ⏎ "; a result longer than 400 user-perceived characters keeps the
    // first 400 and gains "…".
    static std::string clip(std::string_view text);

private:
    void append(const std::string& line);
    void rotateIfNeeded();
    void report(const std::string& problem) const;

    const std::filesystem::path url_;
    const std::uint64_t maxBytes_;
    // Only touched on queue_.
    ProblemHandler onProblem_;
    // Last member: destroyed first, so queued appends finish while the fields above still live.
    SerialQueue queue_;
};

}  // namespace quillory
