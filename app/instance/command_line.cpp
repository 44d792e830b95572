#include "app/instance/command_line.h"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace quillory {

namespace {

constexpr std::string_view kProgram = "quillory";

using Check = std::optional<std::string> (*)(const std::vector<std::string>& args);

struct CommandSpec {
    std::string_view name;
    std::string_view synopsis;  // the arguments, for the help
    std::string_view summary;
    Check check;
};

bool isOneOf(const std::string& word, std::initializer_list<std::string_view> allowed) {
    return std::find(allowed.begin(), allowed.end(), word) != allowed.end();
}

std::optional<std::string> noArgs(const std::vector<std::string>& args) {
    if (!args.empty()) return "takes no arguments";
    return std::nullopt;
}

std::optional<std::string> statusArgs(const std::vector<std::string>& args) {
    if (args.empty() || (args.size() == 1 && args[0] == "--json")) return std::nullopt;
    return "takes only --json";
}

std::optional<std::string> modeArgs(const std::vector<std::string>& args) {
    if (args.size() == 1 && isOneOf(args[0], {"ask", "auto", "deny"})) return std::nullopt;
    return "needs one of ask, auto, deny";
}

bool isId(const std::string& word) {
    constexpr std::size_t kLongestId = 18;  // keeps the number within 64 bits
    return !word.empty() && word.size() <= kLongestId &&
           std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> answerArgs(const std::vector<std::string>& args) {
    if (args.size() == 2 && isId(args[0]) && isOneOf(args[1], {"once", "hour", "always", "deny"})) return std::nullopt;
    return "needs an ID from `quillory pending` and one of once, hour, always, deny";
}

std::optional<std::string> showArgs(const std::vector<std::string>& args) {
    if (args.size() == 1 && isId(args[0])) return std::nullopt;
    return "needs an ID from `quillory pending`";
}

constexpr std::array<CommandSpec, 12> kCommands = {{
    {"open", "", "show the main window (what plain `quillory` does when it runs)", noArgs},
    {"pair", "", "print the pairing block for an agent (needs Quillory online)", noArgs},
    {"status", "[--json]", "connection, mode, agents and waiting approvals", statusArgs},
    {"pause", "", "refuse every request until resumed", noArgs},
    {"resume", "", "take requests again", noArgs},
    {"mode", "ask|auto|deny", "how requests are approved", modeArgs},
    {"pending", "", "list the requests waiting for approval, each with its ID", noArgs},
    {"show", "ID", "print one waiting request whole, every field of it", showArgs},
    {"answer", "ID once|hour|always|deny", "answer a waiting request", answerArgs},
    {"revoke-grants", "", "end every \"allow for an hour\" now", noArgs},
    {"quit", "", "stop Quillory", noArgs},
    {"help", "", "this text", noArgs},
}};

const CommandSpec* find(std::string_view name) {
    const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                    [name](const CommandSpec& spec) { return spec.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace

CommandLine::Parsed CommandLine::parse(const std::vector<std::string>& words) {
    Parsed parsed;
    if (words.empty()) {
        parsed.request.command = kOpen;
        return parsed;
    }
    const std::string& first = words.front();
    if (isOneOf(first, {"--help", "-h", "help"})) {
        parsed.action = Parsed::Action::help;
        return parsed;
    }
    if (isOneOf(first, {"--version", "-V"})) {
        parsed.action = Parsed::Action::version;
        return parsed;
    }
    parsed.request.command = first;
    parsed.request.args.assign(words.begin() + 1, words.end());
    if (const std::optional<std::string> error = validate(parsed.request)) {
        parsed.action = Parsed::Action::usage;
        parsed.error = *error;
    }
    return parsed;
}

std::optional<std::string> CommandLine::validate(const InstanceRequest& request) {
    const CommandSpec* spec = find(request.command);
    if (spec == nullptr || spec->name == "help")
        return "unknown command \"" + request.command + "\"; see " + std::string(kProgram) + " --help";
    if (const std::optional<std::string> error = spec->check(request.args))
        return std::string(kProgram) + " " + std::string(spec->name) + ": " + *error;
    return std::nullopt;
}

std::string CommandLine::helpText() {
    std::string text = "usage: " + std::string(kProgram) + " [COMMAND [ARGS]]\n\n"
                       "Gives your agents controlled hands on this desktop. Without a command, starts\n"
                       "Quillory, or shows its window when it already runs; every command below talks\n"
                       "to the running Quillory.\n\n";
    for (const CommandSpec& spec : kCommands) {
        std::string left = std::string(spec.name);
        if (!spec.synopsis.empty()) left += " " + std::string(spec.synopsis);
        constexpr std::size_t kColumn = 30;
        left.resize(std::max(kColumn, left.size() + 2), ' ');
        text += "  " + left + std::string(spec.summary) + "\n";
    }
    text += "  --version                     the version\n\n"
            "Without a display (neither DISPLAY nor WAYLAND_DISPLAY) Quillory runs headless:\n"
            "answer its approvals with `quillory pending` and `quillory answer`.\n\n"
            "What agents send is printed so that nothing in it can hide: a backslash as \\\\,\n"
            "control and invisible characters as \\xHH or \\uHHHH, bytes that are not UTF-8\n"
            "as \\xHH, a run of spaces as [␣×N]. `quillory pending` keeps each request on\n"
            "a line and shortens long fields, saying how much it left out; `quillory show ID`\n"
            "prints that request whole.\n\n"
            "Exit status: 0 done, 1 failed, 3 Quillory is not running, 64 usage.\n";
    return text;
}

std::string CommandLine::versionText() { return std::string(kProgram) + " " + QUILLORY_VERSION + "\n"; }

}  // namespace quillory
