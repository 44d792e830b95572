#include "tools/agent/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory {
namespace {

TEST(ShellWordsTest, QuotesOnlyWhatTheShellWouldRead) {
    struct Case {
        std::string word;
        std::string quoted;
    };
    const std::vector<Case> cases = {
        {"ls", "ls"},
        {"/usr/bin/env", "/usr/bin/env"},
        {"a-b_c.d,e:f@g%h+i", "a-b_c.d,e:f@g%h+i"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"$HOME", "'$HOME'"},
        {"*", "'*'"},
        {"~", "'~'"},
        {"=ls", "'=ls'"},  // zsh would expand it to a path
        {"a\nb", "'a\nb'"},
        {"echo e >&2; exit 3", "'echo e >&2; exit 3'"},
        {"Grüße", "'Grüße'"},
    };
    for (const Case& c : cases) EXPECT_EQ(ShellWords::quote(c.word), c.quoted) << c.word;
}

TEST(ShellWordsTest, OneWordIsACommandLineSeveralAreQuotedAndJoined) {
    EXPECT_EQ(ShellWords::commandLine({"ls | wc -l"}), "ls | wc -l");
    EXPECT_EQ(ShellWords::commandLine({"sh", "-c", "echo e >&2; exit 3"}), "sh -c 'echo e >&2; exit 3'");
    EXPECT_EQ(ShellWords::commandLine({"printf", "%s", ""}), "printf %s ''");
}

}  // namespace
}  // namespace quillory
