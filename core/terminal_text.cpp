#include "core/terminal_text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace quillory {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char32_t kLastByteEscape = 0x7f;  // C0 and DEL as \xHH, C1 as \uHHHH

void appendHex(std::string& out, std::uint32_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xf];
}

void appendByteEscape(std::string& out, std::uint8_t byte) {
    out += "\\x";
    appendHex(out, byte, 2);
}

bool hidden(UChar32 c, TerminalLines lines) {
    if (c == '\t' || (c == '\n' && lines == TerminalLines::kept)) return false;
    return u_charType(c) == U_CONTROL_CHAR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

}  // namespace

std::string terminalText(std::string_view bytes, TerminalLines lines) {
    std::string out;
    out.reserve(bytes.size());
    const auto* text = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const auto length = static_cast<std::int64_t>(bytes.size());
    std::int64_t next = 0;
    while (next < length) {
        const std::int64_t start = next;
        UChar32 c = 0;
        U8_NEXT(text, next, length, c);
        if (c < 0) {
            for (std::int64_t i = start; i < next; ++i) appendByteEscape(out, text[i]);
        } else if (c == '\\') {
            out += "\\\\";
        } else if (!hidden(c, lines)) {
            out.append(bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
        } else if (static_cast<char32_t>(c) <= kLastByteEscape) {
            appendByteEscape(out, static_cast<std::uint8_t>(c));
        } else {
            out += "\\u";
            appendHex(out, static_cast<std::uint32_t>(c), 4);
        }
    }
    return out;
}

std::string terminalJSON(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    const auto* text = reinterpret_cast<const std::uint8_t*>(json.data());
    const auto length = static_cast<std::int64_t>(json.size());
    std::int64_t next = 0;
    while (next < length) {
        const std::int64_t start = next;
        UChar32 c = 0;
        U8_NEXT(text, next, length, c);
        if (c >= 0 && hidden(c, TerminalLines::kept)) {
            out += "\\u";
            appendHex(out, static_cast<std::uint32_t>(c), 4);
        } else {
            out.append(json.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(next - start)));
        }
    }
    return out;
}

}  // namespace quillory
