#pragma once
// Size rotation for the application's log files: "<file>.1" holds the newest rotated
// generation, "<file>.<generations>" the oldest one kept.

#include <filesystem>

namespace quillory::LogFiles {

// "<file>.<n>".
std::filesystem::path generation(const std::filesystem::path& file, int n);

// Shifts every kept generation one place older, dropping the oldest, and moves file to
// "<file>.1". Best effort: a step that fails is skipped, and a file that could not be moved
// keeps growing until its next rotation succeeds.
void rotateGenerations(const std::filesystem::path& file, int generations);

}  // namespace quillory::LogFiles
