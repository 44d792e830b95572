#pragma once
// The words of a command line sorted into options, flags and positional words.
//
// "--name value" and "--name=value" for options that take a value; "-h" is "--help"; "--" ends
// the options, and every word after it is positional (run's command keeps its own options).

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillory {

struct CliOption {
    std::string_view name;  // without the dashes
    bool takesValue = false;
};

struct CliArguments {
    std::string command;
    std::map<std::string, std::vector<std::string>, std::less<>> values;  // every value, in order
    std::set<std::string, std::less<>> flags;
    std::vector<std::string> positional;
    bool sawSeparator = false;  // "--" was given

    // Reads options from words until the first positional word when stopAtPositional (which is
    // then left out); otherwise reads all. The index of the first word not read, or the problem.
    std::variant<std::size_t, std::string> read(std::span<const std::string> words, std::span<const CliOption> options,
                                                bool stopAtPositional);

    bool flag(std::string_view name) const { return flags.contains(name); }
    // The last value given for name.
    std::optional<std::string> value(std::string_view name) const;
    std::vector<std::string> all(std::string_view name) const;
};

}  // namespace quillory
