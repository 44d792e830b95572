#pragma once
// Reads a command text the way a POSIX shell would split it into simple commands, so that policy
// rules are matched against what would run rather than against the text as typed. Best effort
// and pure: nothing is expanded or run, and no input makes these functions fail, throw or hang.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::ShellWords {

// One simple command: its words, with quotes and backslash escapes removed.
using Words = std::vector<std::string>;

// Every simple command in a command text: each element of a list or pipeline, the commands
// inside $( ), backquotes, ( ), { }, <( ) and >( ) (also inside double quotes or a word), the
// text after -c of a shell program and the arguments of eval, parsed again. Leading assignments,
// leading reserved words (if, then, do, !, { ...) and redirections with their targets are not
// words of a command; unquoted brace lists ({a,b}) are expanded. ${...} and $VAR stay as written.
// Commands found inside a command's words come before it; those it runs through -c or eval after.
std::vector<Words> commands(std::string_view text);

// Whether a deny rule written as shell words ("rm -rf /", "dd of=/dev/*", "mkfs*", "sudo")
// matches one of the commands, or the command one of them runs through a wrapper such as env,
// nohup, timeout, xargs or sudo. The rule's first word is a pattern (with * and ?) for the
// program's file name; a word with "--" is a long option the command must have; a word with "-"
// is a set of short flags the command's short options must hold between them; any other word is
// a pattern that one of the command's operands must match. Operands are compared after "~",
// $HOME, ${HOME} and home are made one, slashes are collapsed and a trailing "/", "/." (and, on
// the command's side, "/*") is dropped. Case is ignored.
bool denyRuleMatches(std::string_view rule, const std::vector<Words>& commands,
                     std::string_view home);

// The file names of the programs the commands run, lower-cased: each command's own and the ones
// it runs through wrappers.
std::vector<std::string> programs(const std::vector<Words>& commands);

// The program a rule names when its first word is written plainly (letters, digits, ".", "-",
// "_", "+" and "/": no quotes, escapes or wildcards), as programs() gives it; none otherwise.
// A rule whose plain program is not among a text's programs cannot match it.
std::optional<std::string> plainProgram(std::string_view rule);

// Whether an allow rule covers a command text: both trimmed, they are equal, or the command goes
// on after the rule with a space or a tab and nothing after that can start another command,
// redirect, substitute or expand (; & | ` $ ( ) < > newline, carriage return, backslash).
// Case-sensitive; an empty rule covers nothing.
bool allowRuleCovers(std::string_view rule, std::string_view command);

}  // namespace quillory::ShellWords
