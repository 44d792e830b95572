#include "app/instance/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFolder = 0700;
constexpr mode_t kPrivateFile = 0600;
constexpr const char* kFolderName = "quillory";
constexpr const char* kLockName = "quillory.lock";
constexpr const char* kSocketName = "quillory.socket";

fs::path folderPath() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && fs::path(runtime).is_absolute()) return fs::path(runtime) / kFolderName;
    return fs::path("/tmp") / (std::string(kFolderName) + "-" + std::to_string(::getuid()));
}

}  // namespace

std::optional<fs::path> InstanceLock::directory(std::string& error) {
    const fs::path folder = folderPath();
    if (::mkdir(folder.c_str(), kPrivateFolder) != 0 && errno != EEXIST) {
        error = "cannot make " + folder.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // lstat: a symbolic link planted in its place is not our folder.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid() ||
        (info.st_mode & 077) != 0) {
        error = folder.string() + " is not a private folder of this user";
        return std::nullopt;
    }
    return folder;
}

fs::path InstanceLock::socketIn(const fs::path& directory) { return directory / kSocketName; }

InstanceLock::InstanceLock(const fs::path& directory)
    : file_(::open((directory / kLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFile)) {
    held_ = file_.valid() && ::flock(file_.get(), LOCK_EX | LOCK_NB) == 0;
}

void InstanceLock::release() {
    if (held_) ::flock(file_.get(), LOCK_UN);
    held_ = false;
}

}  // namespace quillory
