#pragma once
// The few Unicode operations the core needs, over ICU, on UTF-8 text.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::Unicode {

// Code points of a UTF-8 text; ill-formed sequences become U+FFFD.
std::u32string codePoints(std::string_view utf8);
std::string utf8(std::u32string_view codePoints);

bool isValidUTF8(std::string_view bytes);
// No byte at or above 0x80 (so valid UTF-8, and one character per byte but for CR LF).
bool isASCII(std::string_view text);
// Decodes bytes as UTF-8, replacing each ill-formed sequence with U+FFFD.
std::string repairUTF8(std::string_view bytes);

// Normalization form C; isNFC is a cheap check that is exact for ASCII.
std::string toNFC(std::string_view utf8);
bool isNFC(std::string_view utf8);

// Full lower-case mapping in the root locale (U+0130 becomes two code points).
std::string lowercased(std::string_view utf8);

// General category L or N (includes U+00BD and U+2167, unlike u_isalnum).
bool isLetterOrNumber(char32_t c);
// Unicode White_Space property (spaces, tabs, line breaks, U+2028, U+3000, ...).
bool isWhiteSpace(char32_t c);

// Trims Unicode white space and line breaks from both ends.
std::string trimmedWhiteSpace(std::string_view utf8);
// Trims only U+0020 and U+0009 from both ends.
std::string trimmedSpacesAndTabs(std::string_view utf8);

// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(std::string_view utf8);
// The first n user-perceived characters (all of the text when it has fewer).
std::string characterPrefix(std::string_view utf8, std::size_t n);

}  // namespace quillory::Unicode
