#pragma once
// The permission bits of a file or folder, for tests that check what was created.

#include <sys/stat.h>

#include <filesystem>

namespace quillory::testing {

// Permission, set-id and sticky bits; 0 when path cannot be examined.
inline mode_t permissionBits(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

}  // namespace quillory::testing
