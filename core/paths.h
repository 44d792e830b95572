#pragma once
// Where the application keeps its files, following the XDG base-directory conventions.
// Every lookup reads the environment at call time, so tests can point HOME or XDG_* elsewhere.

#include <filesystem>

namespace quillory::Paths {

// $HOME when it is an absolute path, else the home folder from the user database
// (empty when neither is known).
std::filesystem::path homeDirectory();

// $XDG_CONFIG_HOME when set to an absolute path, else ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME when set to an absolute path, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_STATE_HOME when set to an absolute path, else ~/.local/state.
std::filesystem::path stateHome();

// The application's own subfolder of each of the above.
std::filesystem::path appConfigDirectory();
std::filesystem::path appDataDirectory();
std::filesystem::path appStateDirectory();

// Makes sure path is a directory, creating it and any missing parents with permissions 0700.
// Folders that already exist keep their permissions. True when path is a directory afterwards.
bool ensureDirectory(const std::filesystem::path& path);

}  // namespace quillory::Paths
