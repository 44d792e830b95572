#include "core/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "core/file_descriptor.h"
#include "core/paths.h"

namespace quillory::PrivateFile {

namespace {

constexpr mode_t kFileMode = 0600;
constexpr mode_t kOthersBits = 0077;

std::string failure(std::string_view what, const std::filesystem::path& path) {
    return std::string(what) + " " + path.string() + ": " + std::strerror(errno);
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

}  // namespace

std::string write(const std::filesystem::path& path, std::string_view contents) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    if (!Paths::ensureDirectory(folder)) return failure("cannot create the folder", folder);
    const std::filesystem::path temporary =
        folder / std::string(".").append(path.filename().string()).append(".").append(std::to_string(::getpid())).append(".tmp");
    ::unlink(temporary.c_str());  // a stale temporary from an interrupted write
    FileDescriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!file.valid()) return failure("cannot create", temporary);
    // The umask may have taken bits away, never added any; fchmod makes it exactly 0600.
    if (::fchmod(file.get(), kFileMode) != 0 || !writeAll(file.get(), contents) || ::fsync(file.get()) != 0 ||
        !file.close()) {
        std::string error = failure("cannot write", temporary);
        ::unlink(temporary.c_str());
        return error;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string error = failure("cannot replace", path);
        ::unlink(temporary.c_str());
        return error;
    }
    // The rename has taken effect; this makes it survive a power cut.
    FileDescriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) ::fsync(directory.get());
    return {};
}

std::optional<std::string> read(const std::filesystem::path& path, std::string& error) {
    error.clear();
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT) error = failure("cannot open", path);
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "not a regular file: " + path.string();
        return std::nullopt;
    }
    std::string contents;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = failure("cannot read", path);
            return std::nullopt;
        }
        if (got == 0) return contents;
        contents.append(chunk, static_cast<std::size_t>(got));
    }
}

bool isSharedWithOthers(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && (info.st_mode & kOthersBits) != 0;
}

}  // namespace quillory::PrivateFile
