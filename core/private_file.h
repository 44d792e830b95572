#pragma once
// Whole-file reads and atomic writes of private files (the relay's key and state, the replay
// floors): a temporary file born 0600 in the same folder, fsync, rename over the old file, fsync
// of the folder. A crash leaves the old or the new contents, never a mix, and never a readable
// copy. The temporary is named after the process, so that processes replacing one file at once
// never write into each other's.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillory::PrivateFile {

// Missing folders on the way are made 0700; a folder that exists keeps its permissions (it may
// be a folder the administrator chose, such as the working directory).
// Empty on success, else why not (with errno's text).
std::string write(const std::filesystem::path& path, std::string_view contents);

// The file's contents; none when it does not exist. error says why a file that exists could not
// be read (or is not a regular file).
std::optional<std::string> read(const std::filesystem::path& path, std::string& error);

// Whether the file's permissions let anyone but its owner read or write it.
bool isSharedWithOthers(const std::filesystem::path& path);

}  // namespace quillory::PrivateFile
