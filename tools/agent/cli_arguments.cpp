#include "tools/agent/cli_arguments.h"

#include <algorithm>

namespace quillory {

namespace {

constexpr std::string_view kSeparator = "--";
constexpr std::string_view kShortHelp = "-h";

const CliOption* findOption(std::span<const CliOption> options, std::string_view name) {
    const auto found = std::find_if(options.begin(), options.end(), [name](const CliOption& o) { return o.name == name; });
    return found == options.end() ? nullptr : &*found;
}

}  // namespace

std::variant<std::size_t, std::string> CliArguments::read(std::span<const std::string> words,
                                                          std::span<const CliOption> options, bool stopAtPositional) {
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        std::string_view word = words[i];
        if (word == kSeparator) {
            sawSeparator = true;
            positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
            return words.size();
        }
        if (word == kShortHelp) word = "--help";
        // A lone "-" is a word (standard input), as is anything not starting with "--".
        if (!word.starts_with(kSeparator)) {
            if (stopAtPositional) return i;
            positional.emplace_back(word);
            continue;
        }
        word.remove_prefix(kSeparator.size());
        std::optional<std::string> inlineValue;
        if (const std::size_t equals = word.find('='); equals != std::string_view::npos) {
            inlineValue = std::string(word.substr(equals + 1));
            word = word.substr(0, equals);
        }
        const CliOption* option = findOption(options, word);
        if (option == nullptr) return "unknown option --" + std::string(word);
        if (!option->takesValue) {
            if (inlineValue) return "--" + std::string(word) + " takes no value";
            flags.emplace(word);
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= words.size()) return "--" + std::string(word) + " needs a value";
            inlineValue = words[++i];
        }
        values[std::string(word)].push_back(std::move(*inlineValue));
    }
    return i;
}

std::optional<std::string> CliArguments::value(std::string_view name) const {
    const auto found = values.find(name);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second.back();
}

std::vector<std::string> CliArguments::all(std::string_view name) const {
    const auto found = values.find(name);
    return found == values.end() ? std::vector<std::string>{} : found->second;
}

}  // namespace quillory
