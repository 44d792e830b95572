#include "core/terminal_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory {
namespace {

// Names and messages a hostile Mac, relay or file could hand the agent, and what a terminal
// shows of them.
TEST(TerminalTextTest, WritesOutWhatCouldMoveHideOrReorderText) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string escaped;  // one line
        std::string lines;    // line feeds kept
    };
    const std::vector<Case> cases = {
        {"plain", "report 2024.txt", "report 2024.txt", "report 2024.txt"},
        {"letters of any script", "caf\u00e9 \u65e5\u672c \U0001F600", "caf\u00e9 \u65e5\u672c \U0001F600",
         "caf\u00e9 \u65e5\u672c \U0001F600"},
        {"tab stays", "a\tb", "a\tb", "a\tb"},
        {"line feed", "one\ntwo", "one\\x0atwo", "one\ntwo"},
        {"retitles the window", "\x1b]0;owned\x07x", "\\x1b]0;owned\\x07x", "\\x1b]0;owned\\x07x"},
        {"clears the screen", "\x1b[2J\x1b[H", "\\x1b[2J\\x1b[H", "\\x1b[2J\\x1b[H"},
        {"carriage return overwrites", "safe\revil", "safe\\x0devil", "safe\\x0devil"},
        {"NUL, backspace and DEL", std::string("a\0b\bc\x7f", 6), "a\\x00b\\x08c\\x7f", "a\\x00b\\x08c\\x7f"},
        {"C1 control sequence introducer", "\u009b31m", "\\u009b31m", "\\u009b31m"},
        {"next line", "a\u0085b", "a\\u0085b", "a\\u0085b"},
        {"right-to-left override", "invoice\u202Etxt.exe", "invoice\\u202etxt.exe", "invoice\\u202etxt.exe"},
        {"isolates", "\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
        {"embeddings and marks", "\u202A\u202B\u202C\u202D\u200E\u200F\u061C",
         "\\u202a\\u202b\\u202c\\u202d\\u200e\\u200f\\u061c", "\\u202a\\u202b\\u202c\\u202d\\u200e\\u200f\\u061c"},
        // A lone 0x9B is CSI to a terminal in 8-bit mode; other ill-formed bytes go the same way.
        {"bytes outside UTF-8", "a\x9b" "b\xff\xc3", "a\\x9bb\\xff\\xc3", "a\\x9bb\\xff\\xc3"},
        {"overlong escape", "\xc0\x9b", "\\xc0\\x9b", "\\xc0\\x9b"},
        // No text can pass for an escape.
        {"backslash", "C:\\x1b", "C:\\\\x1b", "C:\\\\x1b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(terminalText(c.bytes, TerminalLines::escaped), c.escaped) << c.name;
        EXPECT_EQ(terminalText(c.bytes, TerminalLines::kept), c.lines) << c.name;
    }
}

}  // namespace
}  // namespace quillory
