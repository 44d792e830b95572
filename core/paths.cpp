#include "core/paths.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quillory::Paths {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAppFolder = "quillory";
constexpr mode_t kPrivateFolderMode = 0700;

// An environment variable that holds an absolute path; relative values are ignored, as XDG asks.
std::optional<fs::path> absoluteFromEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

fs::path homeFromUserDatabase() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr) {
        return {};
    }
    return fs::path(found->pw_dir);
}

fs::path baseDirectory(const char* variable, const fs::path& defaultUnderHome) {
    if (auto fromEnvironment = absoluteFromEnvironment(variable)) return *fromEnvironment;
    return homeDirectory() / defaultUnderHome;
}

}  // namespace

fs::path homeDirectory() {
    if (auto home = absoluteFromEnvironment("HOME")) return *home;
    return homeFromUserDatabase();
}

fs::path configHome() { return baseDirectory("XDG_CONFIG_HOME", ".config"); }
fs::path dataHome() { return baseDirectory("XDG_DATA_HOME", fs::path(".local") / "share"); }
fs::path stateHome() { return baseDirectory("XDG_STATE_HOME", fs::path(".local") / "state"); }

fs::path appConfigDirectory() { return configHome() / kAppFolder; }
fs::path appDataDirectory() { return dataHome() / kAppFolder; }
fs::path appStateDirectory() { return stateHome() / kAppFolder; }

bool ensureDirectory(const fs::path& path) {
    if (path.empty()) return false;
    std::error_code error;
    if (fs::is_directory(path, error)) return true;
    const fs::path parent = path.parent_path();
    if (!parent.empty() && parent != path && !ensureDirectory(parent)) return false;
    if (::mkdir(path.c_str(), kPrivateFolderMode) == 0) return true;
    // Another thread or process may have created it in the meantime.
    return errno == EEXIST && fs::is_directory(path, error);
}

}  // namespace quillory::Paths
