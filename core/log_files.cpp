#include "core/log_files.h"

#include <string>
#include <system_error>

namespace quillory::LogFiles {

namespace fs = std::filesystem;

fs::path generation(const fs::path& file, int n) {
    fs::path path = file;
    path += '.';
    path += std::to_string(n);
    return path;
}

void rotateGenerations(const fs::path& file, int generations) {
    std::error_code ignored;
    fs::remove(generation(file, generations), ignored);
    for (int n = generations - 1; n >= 1; --n) {
        if (!fs::exists(generation(file, n), ignored)) continue;
        fs::remove(generation(file, n + 1), ignored);
        fs::rename(generation(file, n), generation(file, n + 1), ignored);
    }
    fs::remove(generation(file, 1), ignored);
    fs::rename(file, generation(file, 1), ignored);
}

}  // namespace quillory::LogFiles
