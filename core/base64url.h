#pragma once
// URL-safe Base64 (RFC 4648 section 5): unpadded on output, lenient on input.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::Base64URL {

using Bytes = std::vector<std::uint8_t>;

std::string encode(const std::uint8_t* data, std::size_t size);
inline std::string encode(const Bytes& bytes) { return encode(bytes.data(), bytes.size()); }
inline std::string encode(std::string_view bytes) {
    return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}
// encode of the UTF-8 bytes of text.
inline std::string encodeUTF8(std::string_view text) { return encode(text); }

// Drops all Unicode white space and '=', accepts both alphabets; nothing on malformed input.
std::optional<Bytes> decode(std::string_view text);
// decode, then the bytes as UTF-8 text; nothing when either step fails.
std::optional<std::string> decodeUTF8(std::string_view text);

// Standard alphabet (RFC 4648 section 4), padded: used where a method answers in plain Base64.
std::string encodeStandard(const std::uint8_t* data, std::size_t size);
// The same text appended to out, for writers that put it straight into a larger text.
void appendStandard(std::string& out, const std::uint8_t* data, std::size_t size);

}  // namespace quillory::Base64URL
