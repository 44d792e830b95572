#include "tools/agent/shell_words.h"

#include <algorithm>

namespace quillory::ShellWords {

namespace {

// Characters that mean nothing to sh, bash or zsh anywhere in a word ("=" is not one: zsh
// expands a word that starts with it).
bool isPlain(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    constexpr std::string_view kPlainPunctuation = "@%+:,./_-";
    return kPlainPunctuation.find(c) != std::string_view::npos;
}

}  // namespace

std::string quote(std::string_view word) {
    if (!word.empty() && std::all_of(word.begin(), word.end(), isPlain)) return std::string(word);
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}

std::string commandLine(const std::vector<std::string>& words) {
    if (words.size() == 1) return words.front();
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) line += ' ';
        line += quote(word);
    }
    return line;
}

}  // namespace quillory::ShellWords
