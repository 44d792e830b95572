#pragma once
// Reading a file back, for tests that check what was written.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace quillory::testing {

// The file's bytes; empty when it cannot be read (also when reading fails part way, as a /proc
// file does when its process ends meanwhile).
inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    try {
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The file's lines without their line feeds; none when it cannot be read.
inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace quillory::testing
