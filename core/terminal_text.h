#pragma once
// Text from the other end of a connection (a file name, an error message, a machine's name) as it
// may be written to a terminal: nothing in it can move the cursor, retitle or clear the window,
// or turn text around to hide part of it. Those characters are written out as visible escapes,
// and everything else passes unchanged, so ordinary names read as they are:
//
//   \\        a backslash (so that no escape can be faked)
//   \xHH      C0 controls but tab (and line feed where lines are kept), DEL, and each byte that
//             is not part of well-formed UTF-8 (a terminal may take 0x9B alone as a control)
//   \uHHHH    C1 controls (U+0080 ... U+009F) and the bidirectional controls (U+061C, U+200E,
//             U+200F, U+202A ... U+202E, U+2066 ... U+2069), which can hide or reorder text
//
// The panel's fuller visible form (spaces counted, invisible characters named) is visibleText in
// app/text; this is the small one for command lines.

#include <string>
#include <string_view>

namespace quillory {

enum class TerminalLines {
    kept,     // a line feed stays one (a clipboard's text)
    escaped,  // a line feed is \x0a: the text stays on its line (a name, an error)
};

std::string terminalText(std::string_view bytes, TerminalLines lines);

// JSON text (valid UTF-8, controls below 0x20 already escaped) with the other characters above
// written as \uHHHH escapes: the same JSON to a reader, nothing to a terminal.
std::string terminalJSON(std::string_view json);

}  // namespace quillory
