#pragma once
// What /proc shows of a running process, for tests that look for leaks and for core-dump
// settings: open descriptors, threads, resident memory (as a process reports them of itself:
// one that is not dumpable hides its descriptors from others), and the core-file limits.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace quillory::testing {

struct ProcessFigures {
    std::size_t descriptors = 0;
    std::size_t threads = 0;
    std::int64_t residentKiB = 0;
};

inline std::size_t entriesIn(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::directory_iterator items(folder, error);
    if (error) return 0;
    return static_cast<std::size_t>(std::distance(items, std::filesystem::directory_iterator()));
}

// The value after "name" on its line of a /proc text file such as status or limits.
inline std::string procField(pid_t pid, std::string_view file, std::string_view name) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + std::string(file));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return line.substr(name.size());
    }
    return {};
}

// The soft and hard core-file limits, "0 0" when core files are off.
inline std::string coreLimits(pid_t pid) {
    std::istringstream words(procField(pid, "limits", "Max core file size"));
    std::string soft, hard;
    words >> soft >> hard;
    return soft + " " + hard;
}

}  // namespace quillory::testing
