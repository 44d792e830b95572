#pragma once
// Opens files so that what gets judged is the file reached, not the path's text: either beneath one
// folder that no link, ".." or /proc link may leave, or anywhere, links followed as the system does;
// and then tells the real path of what was opened.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillory::PathOpener {

// Where relative paths are opened from. A bounded root is a folder that nothing opened through it
// may leave: openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (Linux 5.6 and later), which
// follows a relative link only while it stays beneath and refuses every absolute one, even one
// naming a place inside; before 5.6, a walk one name at a time that follows no link at all and
// refuses "..". The unbounded root is the whole file system.
class Root {
public:
    // The whole file system: paths are relative to "/", and links lead wherever they point.
    static Root everything();
    // The folder (an absolute path, followed if it is a link) as a bounded root; errno on failure.
    static std::variant<Root, int> beneath(const std::string& folder);

    Root(Root&& other) noexcept;
    Root& operator=(Root&& other) noexcept;
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;
    ~Root();

    bool bounded() const { return fd_ >= 0; }

    // Opens relative ("." is the root itself) with flags, close-on-exec; a link at the end is
    // followed where the root allows. The descriptor, or -1 with errno: EXDEV when the path leads
    // out of a bounded root.
    int open(const std::string& relative, int flags) const;

    // The root's own real path ("/" for the whole file system).
    std::optional<std::string> realPath() const;

private:
    explicit Root(int fd) : fd_(fd) {}
    int fd_;  // -1: the whole file system
};

// The real path of what fd refers to (absolute, links resolved), read from /proc/self/fd; none
// when it cannot be read or has no path (a pipe, a socket pair).
std::optional<std::string> realPath(int fd);

// Opens the very file fd (an O_PATH descriptor, say) refers to afresh with flags, close-on-exec;
// -1 with errno on failure. Nothing is looked up by name, so nothing can be swapped in between.
int reopen(int fd, int flags);

// What of target (absolute, as written) lies beneath folder (absolute): "." for the folder itself;
// none when target does not lie inside it by its text.
std::optional<std::string> relativeTo(const std::string& target, const std::string& folder);

// The names of a relative path in order, without empty ones and ".".
std::vector<std::string> namesOf(std::string_view relative);

// For tests: behave as on a kernel without openat2 (true), or as the kernel allows (false).
void pretendOpenat2Missing(bool missing);

}  // namespace quillory::PathOpener
