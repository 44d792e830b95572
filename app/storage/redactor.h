#pragma once
// Hides secrets in diagnostic text before it is written anywhere: private keys, values given
// to password-like words and long opaque tokens become fixed placeholders.

#include <string>
#include <string_view>

namespace quillory::Redactor {

// Applies every rule in order, each to the whole output of the one before, replacing every match.
// Callable from any thread. Bytes that are not UTF-8 come back as U+FFFD.
std::string redact(std::string_view text);

}  // namespace quillory::Redactor
