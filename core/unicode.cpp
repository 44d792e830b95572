#include "core/unicode.h"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <simdjson.h>

#include <memory>

namespace quillory::Unicode {
bool isASCII(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

namespace {

icu::UnicodeString toICU(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
}

std::string fromICU(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

const icu::Normalizer2* nfc() {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
}

}  // namespace

std::u32string codePoints(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t length = static_cast<int32_t>(utf8.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string utf8(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    for (char32_t c : codePoints) {
        uint8_t buffer[4];
        int32_t n = 0;
        UBool error = false;
        U8_APPEND(buffer, n, 4, static_cast<UChar32>(c), error);
        if (error) {
            out += "\xEF\xBF\xBD";
        } else {
            out.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
        }
    }
    return out;
}

// simdjson's validator: the same rules as ICU's reader (no overlong forms, surrogates or code
// points past U+10FFFF), many bytes at a time. Replies of hundreds of kilobytes pass through here.
bool isValidUTF8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

std::string repairUTF8(std::string_view bytes) {
    if (isValidUTF8(bytes)) return std::string(bytes);
    return utf8(codePoints(bytes));
}

std::string toNFC(std::string_view utf8Text) {
    if (isASCII(utf8Text)) return std::string(utf8Text);
    const icu::Normalizer2* n = nfc();
    if (n == nullptr) return std::string(utf8Text);
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString normalized = n->normalize(toICU(utf8Text), status);
    return U_SUCCESS(status) ? fromICU(normalized) : std::string(utf8Text);
}

bool isNFC(std::string_view utf8Text) {
    if (isASCII(utf8Text)) return true;
    const icu::Normalizer2* n = nfc();
    if (n == nullptr) return true;
    UErrorCode status = U_ZERO_ERROR;
    bool result = n->isNormalized(toICU(utf8Text), status);
    return U_SUCCESS(status) && result;
}

std::string lowercased(std::string_view utf8Text) {
    if (isASCII(utf8Text)) {
        std::string out(utf8Text);
        for (char& c : out) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return out;
    }
    icu::UnicodeString s = toICU(utf8Text);
    s.toLower(icu::Locale::getRoot());
    return fromICU(s);
}

bool isLetterOrNumber(char32_t c) {
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

bool isWhiteSpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

namespace {

template <typename Drop>
std::string trimmed(std::string_view utf8Text, Drop drop) {
    std::u32string cps = codePoints(utf8Text);
    size_t begin = 0;
    size_t end = cps.size();
    while (begin < end && drop(cps[begin])) ++begin;
    while (end > begin && drop(cps[end - 1])) --end;
    if (begin == 0 && end == cps.size() && isValidUTF8(utf8Text)) return std::string(utf8Text);
    return utf8(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace

std::string trimmedWhiteSpace(std::string_view utf8Text) {
    // White_Space covers NEL, U+2028 and U+2029 too, so line breaks of every kind go.
    return trimmed(utf8Text, [](char32_t c) { return isWhiteSpace(c); });
}

std::string trimmedSpacesAndTabs(std::string_view utf8Text) {
    return trimmed(utf8Text, [](char32_t c) { return c == U' ' || c == U'\t'; });
}

namespace {

// Offsets (in UTF-16 units) of the boundaries after each user-perceived character.
std::unique_ptr<icu::BreakIterator> characterIterator(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    it->setText(text);
    return it;
}

}  // namespace

std::size_t characterCount(std::string_view utf8Text) {
    if (isASCII(utf8Text)) {
        // CR LF is one character; every other ASCII byte is one.
        size_t count = utf8Text.size();
        for (size_t i = 1; i < utf8Text.size(); ++i) {
            if (utf8Text[i - 1] == '\r' && utf8Text[i] == '\n') --count;
        }
        return count;
    }
    icu::UnicodeString text = toICU(utf8Text);
    auto it = characterIterator(text);
    if (!it) return codePoints(utf8Text).size();
    size_t count = 0;
    it->first();
    while (it->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

std::string characterPrefix(std::string_view utf8Text, std::size_t n) {
    icu::UnicodeString text = toICU(utf8Text);
    auto it = characterIterator(text);
    if (!it) return std::string(utf8Text);
    it->first();
    int32_t end = 0;
    for (size_t i = 0; i < n; ++i) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) return fromICU(text);
        end = next;
    }
    return fromICU(text.tempSubString(0, end));
}

}  // namespace quillory::Unicode
