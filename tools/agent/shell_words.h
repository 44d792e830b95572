#pragma once
// Turning the words after "run --" into the one command line the Mac hands to its shell.

#include <string>
#include <string_view>
#include <vector>

namespace quillory::ShellWords {

// The word as the shell reads it back: unchanged when it holds only characters no POSIX shell
// treats specially, otherwise in single quotes (a quote inside as '\'').
std::string quote(std::string_view word);

// One word is already a command line and goes as given (like ssh); several are each quoted and
// joined with spaces, so the shell runs exactly those words.
std::string commandLine(const std::vector<std::string>& words);

}  // namespace quillory::ShellWords
