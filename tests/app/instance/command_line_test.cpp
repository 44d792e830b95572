// The words after `quillory`: which ones make a request for the running instance, which are
// refused and why, and what help and version do.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/instance/command_line.h"

namespace quillory {
namespace {

using Action = CommandLine::Parsed::Action;

TEST(CommandLineTest, WordsBecomeRequestsOrHelpOrVersionOrAUsageError) {
    struct Case {
        std::vector<std::string> words;
        Action action;
        InstanceRequest request;
        std::string error;  // part of it
    };
    const Case cases[] = {
        {{}, Action::send, {"open", {}}, ""},
        {{"pair"}, Action::send, {"pair", {}}, ""},
        {{"status"}, Action::send, {"status", {}}, ""},
        {{"status", "--json"}, Action::send, {"status", {"--json"}}, ""},
        {{"pause"}, Action::send, {"pause", {}}, ""},
        {{"resume"}, Action::send, {"resume", {}}, ""},
        {{"mode", "auto"}, Action::send, {"mode", {"auto"}}, ""},
        {{"mode"}, Action::send, {"mode", {}}, ""},
        {{"agents"}, Action::send, {"agents", {}}, ""},
        {{"agents", "--json"}, Action::send, {"agents", {"--json"}}, ""},
        {{"revoke", "agent-7"}, Action::send, {"revoke", {"agent-7"}}, ""},
        {{"allow", "list"}, Action::send, {"allow", {"list"}}, ""},
        {{"deny", "add", "rm -rf"}, Action::send, {"deny", {"add", "rm -rf"}}, ""},
        {{"allow", "add", "run: git status"}, Action::send, {"allow", {"add", "run: git status"}}, ""},
        {{"allow", "add", "open: https://ex.example/ä"}, Action::send, {"allow", {"add", "open: https://ex.example/ä"}}, ""},
        {{"allow", "remove", "run: git status"}, Action::send, {"allow", {"remove", "run: git status"}}, ""},
        // A rule that "always" wrote may hold anything: it can still be taken off.
        {{"allow", "remove", "run: a\tb"}, Action::send, {"allow", {"remove", "run: a\tb"}}, ""},
        {{"pending"}, Action::send, {"pending", {}}, ""},
        {{"answer", "3", "always"}, Action::send, {"answer", {"3", "always"}}, ""},
        {{"show", "12"}, Action::send, {"show", {"12"}}, ""},
        {{"revoke-grants"}, Action::send, {"revoke-grants", {}}, ""},
        {{"quit"}, Action::send, {"quit", {}}, ""},
        {{"--help"}, Action::help, {}, ""},
        {{"-h"}, Action::help, {}, ""},
        {{"help"}, Action::help, {}, ""},
        {{"--version"}, Action::version, {}, ""},
        {{"status", "--yaml"}, Action::usage, {"status", {"--yaml"}}, "takes only --json"},
        {{"status", "--json", "--json"}, Action::usage, {"status", {"--json", "--json"}}, "takes only --json"},
        {{"pair", "now"}, Action::usage, {"pair", {"now"}}, "takes no arguments"},
        {{"mode", "Auto"}, Action::usage, {"mode", {"Auto"}}, "ask, auto, deny"},
        {{"answer", "3"}, Action::usage, {"answer", {"3"}}, "needs an ID"},
        {{"answer", "-3", "once"}, Action::usage, {"answer", {"-3", "once"}}, "needs an ID"},
        {{"answer", "3x", "once"}, Action::usage, {"answer", {"3x", "once"}}, "needs an ID"},
        {{"answer", "1234567890123456789", "once"}, Action::usage, {"answer", {"1234567890123456789", "once"}}, "needs an ID"},
        {{"answer", "3", "timeout"}, Action::usage, {"answer", {"3", "timeout"}}, "needs an ID"},
        {{"show"}, Action::usage, {"show", {}}, "needs an ID"},
        {{"show", "x1"}, Action::usage, {"show", {"x1"}}, "needs an ID"},
        {{"show", "1", "2"}, Action::usage, {"show", {"1", "2"}}, "needs an ID"},
        {{"show", "1234567890123456789"}, Action::usage, {"show", {"1234567890123456789"}}, "needs an ID"},
        {{"revoke-grants", "a1"}, Action::usage, {"revoke-grants", {"a1"}}, "takes no arguments"},
        {{"mode", "ask", "auto"}, Action::usage, {"mode", {"ask", "auto"}}, "ask, auto, deny"},
        {{"agents", "--all"}, Action::usage, {"agents", {"--all"}}, "takes only --json"},
        {{"revoke"}, Action::usage, {"revoke", {}}, "needs an agent's ID"},
        {{"revoke", ""}, Action::usage, {"revoke", {""}}, "needs an agent's ID"},
        {{"revoke", "a", "b"}, Action::usage, {"revoke", {"a", "b"}}, "needs an agent's ID"},
        {{"revoke", "a\xff"}, Action::usage, {"revoke", {"a\xff"}}, "not UTF-8"},
        {{"revoke", std::string(257, 'a')}, Action::usage, {"revoke", {std::string(257, 'a')}}, "longer than 256 bytes"},
        {{"allow"}, Action::usage, {"allow", {}}, "needs list, add RULE or remove RULE"},
        {{"allow", "show"}, Action::usage, {"allow", {"show"}}, "needs list, add RULE or remove RULE"},
        {{"allow", "list", "x"}, Action::usage, {"allow", {"list", "x"}}, "needs list, add RULE or remove RULE"},
        {{"deny", "add"}, Action::usage, {"deny", {"add"}}, "needs list, add RULE or remove RULE"},
        {{"deny", "add", "a", "b"}, Action::usage, {"deny", {"add", "a", "b"}}, "needs list, add RULE or remove RULE"},
        {{"allow", "add", ""}, Action::usage, {"allow", {"add", ""}}, "cannot be empty"},
        {{"allow", "remove", ""}, Action::usage, {"allow", {"remove", ""}}, "cannot be empty"},
        {{"allow", "add", "git status\nrm -rf ~"}, Action::usage, {"allow", {"add", "git status\nrm -rf ~"}}, "U+000A"},
        {{"allow", "add", "git\rstatus"}, Action::usage, {"allow", {"add", "git\rstatus"}}, "U+000D"},
        {{"deny", "add", "a\tb"}, Action::usage, {"deny", {"add", "a\tb"}}, "U+0009"},
        {{"deny", "add", "a\x7f"}, Action::usage, {"deny", {"add", "a\x7f"}}, "U+007F"},
        {{"deny", "add", "a\u0085b"}, Action::usage, {"deny", {"add", "a\u0085b"}}, "U+0085"},
        {{"deny", "add", "a\u2028b"}, Action::usage, {"deny", {"add", "a\u2028b"}}, "U+2028"},
        {{"allow", "add", "run: ls \u202e"}, Action::usage, {"allow", {"add", "run: ls \u202e"}}, "U+202E"},
        {{"allow", "add", "git\u200b status"}, Action::usage, {"allow", {"add", "git\u200b status"}}, "U+200B"},
        {{"allow", "add", " git"}, Action::usage, {"allow", {"add", " git"}}, "begin or end with a space"},
        {{"allow", "add", "git status "}, Action::usage, {"allow", {"add", "git status "}}, "begin or end with a space"},
        {{"allow", "add", "git\xc3"}, Action::usage, {"allow", {"add", "git\xc3"}}, "not UTF-8"},
        {{"allow", "remove", "git\xc3"}, Action::usage, {"allow", {"remove", "git\xc3"}}, "not UTF-8"},
        {{"--json"}, Action::usage, {"--json", {}}, "unknown command \"--json\""},
        {{"stop"}, Action::usage, {"stop", {}}, "unknown command \"stop\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words));
        const CommandLine::Parsed parsed = CommandLine::parse(c.words);
        EXPECT_EQ(parsed.action, c.action);
        if (c.action == Action::send || c.action == Action::usage) {
            EXPECT_EQ(parsed.request, c.request);
        }
        EXPECT_NE(parsed.error.find(c.error), std::string::npos) << parsed.error;
        EXPECT_EQ(parsed.error.empty(), c.error.empty());
    }
}

TEST(CommandLineTest, TheRunningInstanceChecksWhatArrivesTheSameWay) {
    EXPECT_EQ(CommandLine::validate({"answer", {"7", "deny"}}), std::nullopt);
    EXPECT_EQ(CommandLine::validate({"open", {}}), std::nullopt);
    // Help is answered by the process the user runs, never asked of the running one.
    EXPECT_NE(CommandLine::validate({"help", {}}), std::nullopt);
    EXPECT_NE(CommandLine::validate({"", {}}), std::nullopt);
    EXPECT_NE(CommandLine::validate({"open", {"--now"}}), std::nullopt);
}

TEST(CommandLineTest, HelpNamesEveryCommandAndVersionTheProgram) {
    const std::string help = CommandLine::helpText();
    for (const char* command : {"pair", "status [--json]", "agents [--json]", "revoke ID", "pause", "resume",
                                "mode [ask|auto|deny]", "pending", "show ID", "answer ID once|hour|always|deny",
                                "revoke-grants", "allow list|add RULE|remove RULE", "deny list|add RULE|remove RULE",
                                "quit", "--version"})
        EXPECT_NE(help.find(command), std::string::npos) << command;
    EXPECT_EQ(CommandLine::versionText().rfind("quillory ", 0), 0u);
}

}  // namespace
}  // namespace quillory
