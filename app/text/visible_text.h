#pragma once
// An agent's text as a person is shown it: nothing in it may hide, reorder or disguise another
// part of it. Every character that draws nothing, moves the cursor or turns text around is
// written out as an escape, so what the user reads is what the agent sent.
//
//   \\           a backslash (so that no escape can be faked)
//   \t \r        tab, carriage return
//   \xHH         other C0 controls, DEL, and every byte that is not part of well-formed UTF-8
//   \uHHHH       C1 controls, format characters (bidirectional controls, zero-width
//                characters, soft hyphen...), line and paragraph separators, spaces other than
//                U+0020, private-use and unassigned code points, a few fillers that draw
//                nothing, and the marks used below
//   \u{HHHHH}    the same above U+FFFF (tag characters, for one)
//   [␣×N]        a run of N spaces, at or above the form's threshold
//   " ⏎ "        a line feed, in the one-line form
//
// Since the marks themselves are escaped where the agent wrote them, the visible form can be
// read back into exactly the bytes it came from: two different texts never look the same.
//
// Pure functions of their arguments (but cutNote, which reads the user's language).

#include <cstddef>
#include <string>
#include <string_view>

namespace quillory {

enum class TextForm {
    // Line feeds stay line feeds; runs of kLinesSpaceRun spaces or more are counted (so
    // indentation stays as written). The panel unfolded, `quillory show`.
    lines,
    // Line feeds become " ⏎ "; runs of kOneLineSpaceRun spaces or more are counted.
    oneLine,
};

inline constexpr std::size_t kOneLineSpaceRun = 4;
inline constexpr std::size_t kLinesSpaceRun = 16;

// The marks this text uses itself; in an agent's text they are escaped.
inline constexpr std::string_view kLineEndMark = "⏎";
inline constexpr std::string_view kContinuationMark = "↪";
inline constexpr std::string_view kSpaceMark = "␣";

// bytes (meant as UTF-8, taken as they come) in their visible form.
std::string visibleText(std::string_view bytes, TextForm form);

// How many characters bytes holds: code points, and each byte outside well-formed UTF-8 as one.
std::size_t visibleLength(std::string_view bytes);

struct VisibleCut {
    std::string shown;     // the visible form of the characters kept
    std::size_t more = 0;  // characters of bytes left out, counted as visibleLength counts
};

// The visible form of as many of bytes' first characters as show in at most `limit` characters
// (an escape or a counted run of spaces is never cut in two), and how many more there are.
VisibleCut visibleCut(std::string_view bytes, TextForm form, std::size_t limit);

// "… (N more characters)" in the user's language; empty when nothing was left out.
std::string cutNote(std::size_t more);

// visibleCut's text, followed by cutNote when something was left out: never cut silently.
std::string visibleClip(std::string_view bytes, TextForm form, std::size_t limit);

}  // namespace quillory
