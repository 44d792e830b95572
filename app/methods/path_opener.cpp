#include "app/methods/path_opener.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quillory::PathOpener {

namespace {

// openat2 answers EAGAIN when a rename raced its walk over ".."; a few more tries settle it.
constexpr int kRaceAttempts = 8;
constexpr std::size_t kFirstLinkBuffer = 256;

// Set once openat2 answered ENOSYS (or a test asks for the walk).
std::atomic<bool> openat2Missing{false};

int failWith(int error) {
    errno = error;
    return -1;
}

void closeKeepingErrno(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
}

// Opens name in folder without following it; a link or ".." is EXDEV, as openat2 answers
// for a way out.
int openStep(int folder, const std::string& name, int flags) {
    if (name == "..") return failWith(EXDEV);
    const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link answers ELOOP, or ENOTDIR when a folder was asked for; a look that follows
        // nothing tells it from a loop or a file.
        const int error = errno;
        struct stat own {};
        const bool link = (error == ELOOP || error == ENOTDIR) &&
                          ::fstatat(folder, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode);
        return failWith(link ? EXDEV : error);
    }
    // O_PATH with O_NOFOLLOW opens a link itself rather than failing.
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISLNK(opened.st_mode)) {
        ::close(fd);
        return failWith(EXDEV);
    }
    return fd;
}

// Beneath root without openat2: one name at a time, each opened relative to the one before.
int walkBeneath(int root, const std::string& relative, int flags) {
    const std::vector<std::string> names = namesOf(relative);
    if (names.empty()) return ::openat(root, ".", flags | O_CLOEXEC);
    int folder = root;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        const int next = openStep(folder, names[i], O_PATH | O_DIRECTORY);
        if (folder != root) closeKeepingErrno(folder);
        if (next < 0) return -1;
        folder = next;
    }
    const int fd = openStep(folder, names.back(), flags);
    if (folder != root) closeKeepingErrno(folder);
    return fd;
}

// Beneath root with openat2; -1 with ENOSYS where the kernel lacks it.
int openat2Beneath(int root, const std::string& relative, int flags) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0; attempt < kRaceAttempts; ++attempt) {
        const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        if (errno != EAGAIN && errno != EINTR) break;
    }
    // A /proc link to another place (refused by RESOLVE_NO_MAGICLINKS) answers ELOOP: a way out too.
    if (errno == ELOOP) errno = EXDEV;
    return -1;
}

}  // namespace

Root Root::everything() { return Root(-1); }

std::variant<Root, int> Root::beneath(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    return Root(fd);
}

Root::Root(Root&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Root& Root::operator=(Root&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Root::~Root() {
    if (fd_ >= 0) ::close(fd_);
}

int Root::open(const std::string& relative, int flags) const {
    if (!bounded()) return ::open(("/" + relative).c_str(), flags | O_CLOEXEC);
    if (!openat2Missing.load()) {
        const int fd = openat2Beneath(fd_, relative, flags);
        if (fd >= 0 || errno != ENOSYS) return fd;
        openat2Missing.store(true);
    }
    return walkBeneath(fd_, relative, flags);
}

std::optional<std::string> Root::realPath() const {
    if (!bounded()) return std::string("/");
    return PathOpener::realPath(fd_);
}

std::vector<std::string> namesOf(std::string_view relative) {
    std::vector<std::string> names;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string_view name = relative.substr(0, slash);
        if (!name.empty() && name != ".") names.emplace_back(name);
        if (slash == std::string_view::npos) break;
        relative.remove_prefix(slash + 1);
    }
    return names;
}

std::optional<std::string> realPath(int fd) {
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::string target(kFirstLinkBuffer, '\0');
    for (;;) {
        const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
        if (length < 0) return std::nullopt;
        if (static_cast<std::size_t>(length) < target.size()) {
            target.resize(static_cast<std::size_t>(length));
            break;
        }
        target.resize(target.size() * 2);
    }
    // "pipe:[…]", "anon_inode:…" and the like name no place.
    if (!target.starts_with('/')) return std::nullopt;
    return target;
}

int reopen(int fd, int flags) {
    return ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), flags | O_CLOEXEC);
}

std::optional<std::string> relativeTo(const std::string& target, const std::string& folder) {
    std::string_view base = folder;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string_view rest = target;
    if (!rest.starts_with(base)) return std::nullopt;
    rest.remove_prefix(base.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
    while (rest.starts_with('/')) rest.remove_prefix(1);
    return rest.empty() ? std::string(".") : std::string(rest);
}

void pretendOpenat2Missing(bool missing) { openat2Missing.store(missing); }

}  // namespace quillory::PathOpener
