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
        {{"mode"}, Action::usage, {"mode", {}}, "ask, auto, deny"},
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
    for (const char* command : {"pair", "status [--json]", "pause", "resume", "mode ask|auto|deny", "pending",
                                "show ID", "answer ID once|hour|always|deny", "revoke-grants", "quit",
                                "--version"})
        EXPECT_NE(help.find(command), std::string::npos) << command;
    EXPECT_EQ(CommandLine::versionText().rfind("quillory ", 0), 0u);
}

}  // namespace
}  // namespace quillory
