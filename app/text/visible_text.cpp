#include "app/text/visible_text.h"

#include <algorithm>
#include <array>
#include <limits>

#include <unicode/uchar.h>

#include "app/text/strings.h"

namespace quillory {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// Characters that draw nothing or look like something they are not, but that Unicode does not
// class as controls, format characters or separators; and the marks this text uses itself.
constexpr auto kAlsoEscaped = std::to_array<Range>({
    {0x034F, 0x034F},  // combining grapheme joiner
    {0x115F, 0x1160},  // Hangul fillers
    {0x17B4, 0x17B5},  // Khmer inherent vowels
    {0x180B, 0x180F},  // Mongolian variation selectors and vowel separator
    {0x21AA, 0x21AA},  // ↪
    {0x23CE, 0x23CE},  // ⏎
    {0x2423, 0x2423},  // ␣
    {0x2800, 0x2800},  // braille blank
    {0x3164, 0x3164},  // Hangul filler
    {0xFFA0, 0xFFA0},  // halfwidth Hangul filler
});

// Unicode's classes of what must not be shown as itself: controls (C0, DEL, C1), format
// characters (bidirectional controls, zero-width characters, soft hyphen, tags...), line and
// paragraph separators, spaces other than U+0020 (the shell does not split on them), private
// use and unassigned code points (which draw as anything, or nothing).
bool escapedByClass(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_PRIVATE_USE_CHAR:
        case U_SURROGATE:
        case U_UNASSIGNED:
            return true;
        case U_SPACE_SEPARATOR:
            return c != ' ';
        default:
            return false;
    }
}

struct Decoded {
    char32_t codePoint = 0;
    std::size_t length = 1;
    bool valid = false;
};

// The well-formed UTF-8 sequence at `at`, or its first byte alone as not valid.
Decoded decode(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    if (lead < 0x80)
        return {lead, 1, true};
    std::size_t length = 0;
    char32_t value = 0;
    // The second byte's range is narrower after some leads: no overlong forms, no surrogates,
    // nothing above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {lead, 1, false};
    }
    if (bytes.size() - at < length)
        return {lead, 1, false};
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(bytes[at + i]);
        if (next < (i == 1 ? low : 0x80) || next > (i == 1 ? high : 0xBF))
            return {lead, 1, false};
        value = (value << 6) | (next & 0x3F);
    }
    return {value, length, true};
}

bool escaped(char32_t c) {
    for (const Range& range : kAlsoEscaped) {
        if (c >= range.first && c <= range.last)
            return true;
    }
    return escapedByClass(c);
}

// value in lower-case hexadecimal, at least `width` digits.
std::string hex(char32_t value, std::size_t width) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    std::string digits;
    do {
        digits.insert(digits.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    if (digits.size() < width)
        digits.insert(0, width - digits.size(), '0');
    return digits;
}

void appendCharacter(std::string& out, const Decoded& decoded, std::string_view bytes,
                     TextForm form) {
    const char32_t c = decoded.codePoint;
    if (!decoded.valid) {
        out += "\\x" + hex(c, 2);
    } else if (c == '\\') {
        out += "\\\\";
    } else if (c == '\n') {
        out += form == TextForm::lines ? "\n" : " ⏎ ";
    } else if (c == '\t') {
        out += "\\t";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c < 0x80 && escapedByClass(c)) {
        out += "\\x" + hex(c, 2);
    } else if (escaped(c)) {
        out += c > 0xFFFF ? "\\u{" + hex(c, 1) + "}" : "\\u" + hex(c, 4);
    } else {
        out += bytes;
    }
}

void appendSpaces(std::string& out, std::size_t count, TextForm form) {
    const std::size_t threshold = form == TextForm::lines ? kLinesSpaceRun : kOneLineSpaceRun;
    if (count < threshold) {
        out.append(count, ' ');
        return;
    }
    // Bracketed, so that digits after the run cannot pass for part of its count.
    out.append("[").append(kSpaceMark).append("×").append(std::to_string(count)).append("]");
}

// How many code points a well-formed UTF-8 text holds.
std::size_t codePoints(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// Appends the visible form of bytes to out, a piece at a time (a character, or a run of spaces,
// never cut in two), while what it shows stays within `limit` characters; returns where in
// bytes it stopped.
std::size_t appendVisible(std::string& out, std::string_view bytes, TextForm form,
                          std::size_t limit) {
    std::size_t shown = 0;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::size_t before = out.size();
        std::size_t next = 0;
        if (bytes[at] == ' ') {
            next = std::min(bytes.find_first_not_of(' ', at), bytes.size());
            appendSpaces(out, next - at, form);
        } else {
            const Decoded decoded = decode(bytes, at);
            next = at + decoded.length;
            appendCharacter(out, decoded, bytes.substr(at, decoded.length), form);
        }
        shown += codePoints(std::string_view(out).substr(before));
        if (shown > limit) {
            out.resize(before);
            return at;
        }
        at = next;
    }
    return at;
}

}  // namespace

std::string visibleText(std::string_view bytes, TextForm form) {
    std::string out;
    out.reserve(bytes.size());
    appendVisible(out, bytes, form, std::numeric_limits<std::size_t>::max());
    return out;
}

std::size_t visibleLength(std::string_view bytes) {
    std::size_t count = 0;
    for (std::size_t at = 0; at < bytes.size(); at += decode(bytes, at).length)
        ++count;
    return count;
}

VisibleCut visibleCut(std::string_view bytes, TextForm form, std::size_t limit) {
    VisibleCut cut;
    const std::size_t end = appendVisible(cut.shown, bytes, form, limit);
    cut.more = visibleLength(bytes.substr(end));
    return cut;
}

std::string cutNote(std::size_t more) {
    if (more == 0)
        return {};
    return Strings::format(Strings::shared().s(more == 1 ? "text.more.one" : "text.more"), {more});
}

std::string visibleClip(std::string_view bytes, TextForm form, std::size_t limit) {
    VisibleCut cut = visibleCut(bytes, form, limit);
    if (cut.more == 0)
        return std::move(cut.shown);
    return cut.shown + (form == TextForm::lines ? "\n" : " ") + cutNote(cut.more);
}

}  // namespace quillory
