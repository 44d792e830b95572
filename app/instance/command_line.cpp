#include "app/instance/command_line.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <initializer_list>

#include "core/unicode.h"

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

std::optional<std::string> jsonArgs(const std::vector<std::string>& args) {
    if (args.empty() || (args.size() == 1 && args[0] == "--json")) return std::nullopt;
    return "takes only --json";
}

std::optional<std::string> modeArgs(const std::vector<std::string>& args) {
    if (args.empty() || (args.size() == 1 && isOneOf(args[0], {"ask", "auto", "deny"}))) return std::nullopt;
    return "needs one of ask, auto, deny, or nothing to print the mode";
}

std::optional<std::string> revokeArgs(const std::vector<std::string>& args) {
    if (args.size() == 1 && !args[0].empty()) return std::nullopt;
    return "needs an agent's ID from `quillory agents`";
}

// A character that would break a rule into lines, move the cursor, or hide or turn around the
// text around it where the rule is shown.
bool isHidingCharacter(char32_t c) {
    constexpr char32_t kSpace = 0x20, kDelete = 0x7F, kLastC1 = 0x9F, kLineSeparator = 0x2028,
                       kParagraphSeparator = 0x2029;
    if (c < kSpace || (c >= kDelete && c <= kLastC1) || c == kLineSeparator || c == kParagraphSeparator) return true;
    return u_charType(static_cast<UChar32>(c)) == U_FORMAT_CHAR;
}

std::string codePointName(char32_t c) {
    char name[16];
    std::snprintf(name, sizeof name, "U+%04X", static_cast<unsigned>(c));
    return name;
}

// Why a rule cannot go on a list; none when it can. Its words are UTF-8 by now.
std::optional<std::string> ruleProblem(const std::string& rule) {
    if (rule.empty()) return "a rule cannot be empty";
    for (const char32_t c : Unicode::codePoints(rule)) {
        if (isHidingCharacter(c))
            return "a rule cannot hold a line break, a control character or an invisible one (this one holds " +
                   codePointName(c) + ")";
    }
    // The policy and the settings window leave spaces at either end out.
    if (Unicode::trimmedWhiteSpace(rule) != rule) return "a rule cannot begin or end with a space";
    return std::nullopt;
}

// `allow` and `deny`. Removing takes any rule the list holds (one that "always" wrote may hold
// anything); adding takes only a rule that shows as what it is.
std::optional<std::string> listArgs(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "list") return std::nullopt;
    if (args.size() == 2 && args[0] == "add") return ruleProblem(args[1]);
    if (args.size() == 2 && args[0] == "remove") {
        if (args[1].empty()) return "a rule cannot be empty";
        return std::nullopt;
    }
    return "needs list, add RULE or remove RULE";
}

// What every command's words must be to reach the running instance unchanged.
std::optional<std::string> wordProblem(const std::vector<std::string>& args) {
    for (const std::string& arg : args) {
        if (!Unicode::isValidUTF8(arg)) return "an argument is not UTF-8 text";
        if (arg.size() > InstanceWire::kMaxWord)
            return "an argument is longer than " + std::to_string(InstanceWire::kMaxWord) + " bytes";
    }
    return std::nullopt;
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

constexpr std::array<CommandSpec, 16> kCommands = {{
    {"open", "", "show the main window (what plain `quillory` does when it runs)", noArgs},
    {"pair", "", "print the pairing block for an agent (needs Quillory online)", noArgs},
    {"status", "[--json]", "connection, mode, agents and waiting approvals", jsonArgs},
    {"agents", "[--json]", "the paired agents: ID, name, online or not, last command", jsonArgs},
    {"revoke", "ID", "unpair that agent: it can no longer reach this machine", revokeArgs},
    {"pause", "", "refuse every request until resumed", noArgs},
    {"resume", "", "take requests again", noArgs},
    {"mode", "[ask|auto|deny]", "print how requests are approved, or set it", modeArgs},
    {"pending", "", "list the requests waiting for approval, each with its ID", noArgs},
    {"show", "ID", "print one waiting request whole, every field of it", showArgs},
    {"answer", "ID once|hour|always|deny", "answer a waiting request", answerArgs},
    {"revoke-grants", "", "end every \"allow for an hour\" now", noArgs},
    {"allow", "list|add RULE|remove RULE", "your rules for requests that run without asking", listArgs},
    {"deny", "list|add RULE|remove RULE", "your rules for requests always refused", listArgs},
    {"quit", "", "stop Quillory", noArgs},
    {"help", "", "this text", noArgs},
}};

const CommandSpec* find(std::string_view name) {
    const auto found = std::find_if(kCommands.begin(), kCommands.end(),
                                    [name](const CommandSpec& spec) { return spec.name == name; });
    return found == kCommands.end() ? nullptr : &*found;
}

// One line of the command list: the command, then its summary in a column of its own.
std::string helpLine(std::string left, std::string_view summary) {
    constexpr std::size_t kColumn = 34;
    left.resize(std::max(kColumn, left.size() + 2), ' ');
    return "  " + left + std::string(summary) + "\n";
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
    std::optional<std::string> error = wordProblem(request.args);
    if (!error) error = spec->check(request.args);
    if (error) return std::string(kProgram) + " " + std::string(spec->name) + ": " + *error;
    return std::nullopt;
}

std::string CommandLine::helpText() {
    std::string text = std::string("usage: ").append(kProgram).append(" [COMMAND [ARGS]]\n\n");
    text += "Gives your agents controlled hands on this desktop. Without a command, starts\n"
            "Quillory, or shows its window when it already runs; every command below talks\n"
            "to the running Quillory.\n\n";
    for (const CommandSpec& spec : kCommands) {
        std::string left = std::string(spec.name);
        if (!spec.synopsis.empty()) left.append(" ").append(spec.synopsis);
        text += helpLine(left, spec.summary);
    }
    text += helpLine("--version", "the version");
    text += "\n"
            "A RULE is one argument: quote it, as in `quillory allow add 'run: git status'`.\n"
            "`quillory deny list` shows your own deny rules; the built-in ones always apply besides.\n\n"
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
