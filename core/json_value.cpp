#include "core/json_value.h"

#include "core/unicode.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <system_error>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QUILLORY_JSON_AVX2 1
#include <immintrin.h>
#endif

namespace quillory {
namespace {

// ---------------------------------------------------------------------------------------------
// Key order

// Every code point below U+0300 is NFC-stable and starts no composition, and in UTF-8 such text
// has no byte of 0xCC or above. Keys like that (all ASCII keys among them) are their own NFC form.
constexpr unsigned char kFirstByteNeedingNFCCheck = 0xCC;

bool isTriviallyNFC(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= kFirstByteNeedingNFCCheck) return false;
    }
    return true;
}

// The form a key is compared in. Ordering by this image is a strict weak order whatever the key
// holds (even ill-formed UTF-8), because each key maps to one fixed image.
struct KeyImage {
    std::string_view view;
    std::string storage;
};

void makeImage(std::string_view key, KeyImage& image) {
    if (isTriviallyNFC(key) || Unicode::isNFC(key)) {
        image.view = key;
    } else {
        image.storage = Unicode::toNFC(key);
        image.view = image.storage;
    }
}

bool equivalentKeys(std::string_view a, std::string_view b) {
    KeyImage ia;
    KeyImage ib;
    makeImage(a, ia);
    makeImage(b, ib);
    return ia.view == ib.view;
}

// ---------------------------------------------------------------------------------------------
// Canonical numbers

constexpr double kTwoTo53 = 9007199254740992.0;
constexpr double kTwoTo54 = 18014398509481984.0;
// Exponent form below this decimal exponent (|x| = 0.d1d2... x 10^e).
constexpr int kSmallestFixedExponent = -3;
// Large enough for any double in scientific or fixed canonical layout.
constexpr size_t kNumberBufferSize = 64;

void appendShortestDigits(std::string& out, double x) {
    char sci[kNumberBufferSize];
    auto [end, ec] = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
    if (ec != std::errc()) {
        out += "null";  // cannot happen for a finite double with this buffer
        return;
    }
    std::string_view text(sci, static_cast<size_t>(end - sci));
    if (x < 0) text.remove_prefix(1);

    // to_chars gives d1[.d2...dn]e±XX with at least two exponent digits: exactly the exponent form.
    if (std::fabs(x) > kTwoTo54) {
        if (x < 0) out += '-';
        out += text;
        return;
    }
    size_t ePos = text.find('e');
    std::string_view mantissa = text.substr(0, ePos);
    int sciExponent = 0;
    std::string_view expText = text.substr(ePos + 1);
    if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
    std::from_chars(expText.data(), expText.data() + expText.size(), sciExponent);
    const int e = sciExponent + 1;
    if (e < kSmallestFixedExponent) {
        if (x < 0) out += '-';
        out += text;
        return;
    }

    char digits[kNumberBufferSize];
    size_t n = 0;
    for (char c : mantissa) {
        if (c != '.') digits[n++] = c;
    }
    const std::string_view d(digits, n);
    const auto count = static_cast<int>(n);

    if (x < 0) out += '-';
    if (e <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-e), '0');
        out += d;
    } else if (e < count) {
        out += d.substr(0, static_cast<size_t>(e));
        out += '.';
        out += d.substr(static_cast<size_t>(e));
    } else {
        out += d;
        out.append(static_cast<size_t>(e - count), '0');
        out += ".0";
    }
}

// ---------------------------------------------------------------------------------------------
// Quoted strings

// Short escapes; every other control character is written as \u00xx.
constexpr char kShortEscape[0x20] = {
    0, 0, 0, 0, 0, 0, 0, 0, 'b', 't', 'n', 0, 'f', 'r', 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0,   0,   0,   0, 0,   0,   0, 0,
};
constexpr char kHexDigits[] = "0123456789abcdef";

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Single characters go through push_back, which stays inline while capacity lasts.
void appendEscape(std::string& out, unsigned char c) {
    out.push_back('\\');
    if (c == '"' || c == '\\') {
        out.push_back(static_cast<char>(c));
    } else if (kShortEscape[c] != 0) {
        out.push_back(kShortEscape[c]);
    } else {
        out.push_back('u');
        out.push_back('0');
        out.push_back('0');
        out.push_back(kHexDigits[c >> 4]);
        out.push_back(kHexDigits[c & 0xF]);
    }
}

constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;

// Marks (in the high bit of each byte) the bytes of w that need an escape, and with checkUTF8
// also every non-ASCII byte. Only the lowest mark is exact, which is all the scanner uses.
uint64_t stopMarks(uint64_t w, bool checkUTF8) {
    const uint64_t quote = w ^ (kOnes * '"');
    const uint64_t backslash = w ^ (kOnes * '\\');
    const uint64_t control = (w - kOnes * 0x20) & ~w;
    const uint64_t quoteZero = (quote - kOnes) & ~quote;
    const uint64_t backslashZero = (backslash - kOnes) & ~backslash;
    const uint64_t nonASCII = checkUTF8 ? w : 0;
    return (control | quoteZero | backslashZero | nonASCII) & kHighs;
}

bool isStop(unsigned char c, bool checkUTF8) { return needsEscape(c) || (checkUTF8 && c >= 0x80); }

// Index of the first byte at or after i that stops a plain run, or size when none does.
inline size_t nextStopWords(const char* p, size_t i, size_t size, bool checkUTF8) {
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= size) {
            uint64_t w;
            std::memcpy(&w, p + i, 8);
            const uint64_t marks = stopMarks(w, checkUTF8);
            if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks) / 8);
            i += 8;
        }
    }
    while (i < size && !isStop(static_cast<unsigned char>(p[i]), checkUTF8)) ++i;
    return i;
}

#ifdef QUILLORY_JSON_AVX2

constexpr size_t kBlock = 32;

// The same scan 32 bytes at a time; the last partial block goes through the word scan.
__attribute__((target("avx2"))) size_t nextStopAVX2(const char* p, size_t i, size_t size, bool checkUTF8) {
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lastControl = _mm256_set1_epi8(0x1F);
    // Non-ASCII bytes are caught through their sign bit by movemask; without checkUTF8 they pass.
    const int nonASCII = checkUTF8 ? -1 : 0;
    while (i + kBlock <= size) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        // A byte is below 0x20 exactly when its unsigned minimum with 0x1F is itself.
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, lastControl), v);
        const __m256i escapes =
            _mm256_or_si256(control, _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
        const auto marks = static_cast<uint32_t>(_mm256_movemask_epi8(escapes) |
                                                 (_mm256_movemask_epi8(v) & nonASCII));
        if (marks != 0) return i + static_cast<size_t>(std::countr_zero(marks));
        i += kBlock;
    }
    return nextStopWords(p, i, size, checkUTF8);
}

bool hasAVX2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

// The escape of c written at out; its length.
size_t writeEscape(char* out, unsigned char c) {
    out[0] = '\\';
    if (c == '"' || c == '\\') {
        out[1] = static_cast<char>(c);
        return 2;
    }
    if (kShortEscape[c] != 0) {
        out[1] = kShortEscape[c];
        return 2;
    }
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = kHexDigits[c >> 4];
    out[5] = kHexDigits[c & 0xF];
    return 6;
}

// Text known to be valid UTF-8, escaped through a small staging buffer: each 32-byte block is
// stored whole and the staged end moved only up to its first byte that needs an escape. Program
// output has a line feed every few dozen bytes; this way each costs a few instructions instead of
// a copy call for the run before it. Only the full blocks go here; the caller writes the rest.
__attribute__((target("avx2"))) size_t appendEscapedBlocksAVX2(std::string& out, const char* p, size_t size) {
    constexpr size_t kStage = size_t{8} << 10;
    constexpr size_t kLongestEscape = 6;
    alignas(kBlock) char stage[kStage + kBlock + kLongestEscape];
    const __m256i quote = _mm256_set1_epi8('"');
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i lastControl = _mm256_set1_epi8(0x1F);
    size_t used = 0;
    size_t i = 0;
    while (i + kBlock <= size) {
        if (used > kStage) {
            out.append(stage, used);
            used = 0;
        }
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(stage + used), v);
        const __m256i control = _mm256_cmpeq_epi8(_mm256_min_epu8(v, lastControl), v);
        const __m256i escapes =
            _mm256_or_si256(control, _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, backslash)));
        const auto marks = static_cast<uint32_t>(_mm256_movemask_epi8(escapes));
        if (marks == 0) {
            used += kBlock;
            i += kBlock;
            continue;
        }
        const auto first = static_cast<size_t>(std::countr_zero(marks));
        used += first;
        used += writeEscape(stage + used, static_cast<unsigned char>(p[i + first]));
        i += first + 1;
    }
    out.append(stage, used);
    return i;
}

#endif

size_t nextStop(const char* p, size_t i, size_t size, bool checkUTF8) {
#ifdef QUILLORY_JSON_AVX2
    // Short texts (most keys and values) never reach the block scan or its feature check.
    if (size - i >= kBlock && hasAVX2()) return nextStopAVX2(p, i, size, checkUTF8);
#endif
    return nextStopWords(p, i, size, checkUTF8);
}

// A long plain run is scanned and copied in pieces of this size, so that each piece is copied
// while the scan has just brought it into the first-level cache.
constexpr size_t kRunPiece = size_t{16} << 10;

// Writes text in bulk runs between the bytes that need an escape. UTF-8 is checked once, from
// the first non-ASCII byte on, so ASCII text never pays for it. Ill-formed UTF-8 (only values
// built in memory can hold it; the reader rejects it) is written with each ill-formed sequence
// replaced by U+FFFD, so the canonical text is always valid JSON and valid UTF-8.
void appendEscaped(std::string& out, std::string_view text, bool checkUTF8) {
    const char* p = text.data();
    const size_t size = text.size();
    size_t i = 0;
#ifdef QUILLORY_JSON_AVX2
    if (!checkUTF8 && size >= kBlock && hasAVX2()) i = appendEscapedBlocksAVX2(out, p, size);
#endif
    while (i < size) {
        const size_t end = size - i > kRunPiece ? i + kRunPiece : size;
        const size_t stop = nextStop(p, i, end, checkUTF8);
        out.append(p + i, stop - i);
        if (stop == end) {
            i = stop;
            continue;
        }
        const auto c = static_cast<unsigned char>(p[stop]);
        if (c >= 0x80) {
            // A run ends on a scalar boundary, so the rest can be checked and repaired alone.
            const std::string_view rest = text.substr(stop);
            if (!simdjson::validate_utf8(rest.data(), rest.size())) {
                appendEscaped(out, Unicode::repairUTF8(rest), false);
                return;
            }
            checkUTF8 = false;
            i = stop;
            continue;
        }
        appendEscape(out, c);
        i = stop + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// Output size

// Most texts are short replies and audit lines; a text starts with room for one.
constexpr size_t kInitialCapacity = 256;
// Room reserved past a large string's quoted text for the few bytes that usually follow it
// (closing brackets, a short member or two), so that they never move a large buffer.
constexpr size_t kTrailingRoom = 64;
// Room reserved for escapes: one two-byte escape per this many bytes of text, about what line
// feeds and tabs in program output or source text take. Without it the first escapes past the
// text's own size would reallocate a large buffer and copy it.
constexpr size_t kBytesPerEscapeRoom = 32;

// Makes room for extra more bytes. A growth leaves room for what usually follows them and is at
// least geometric, so that many small reservations stay linear in total.
void reserveMore(std::string& out, size_t extra) {
    const size_t needed = out.size() + extra;
    if (needed > out.capacity()) out.reserve(std::max(needed + kTrailingRoom, 2 * out.capacity()));
}

// ---------------------------------------------------------------------------------------------
// Reading

// Documents above this size leave a parser with large buffers; such a parser is not kept.
constexpr size_t kRetainedParserCapacity = size_t{16} << 20;
namespace ondemand = simdjson::ondemand;

// A container that holds anything must lie less deep than this, the outermost being at depth 1;
// empty containers do not count (simdjson's DOM limit).
constexpr int kMaxDepth = static_cast<int>(simdjson::DEFAULT_MAX_DEPTH);
// The iterator does not enforce a depth itself (the walk below does); it is given room for the
// values inside the deepest container, which its debugging checks count.
constexpr size_t kIteratorDepth = simdjson::DEFAULT_MAX_DEPTH + 2;

// Receives what simdjson's number parser reads (the parser that its DOM uses, so that numbers are
// accepted, rejected and rounded exactly as there). It may be copied; the copies share the target.
struct NumberWriter {
    double* target;
    void append_s64(std::int64_t n) { *target = static_cast<double>(n); }
    void append_u64(std::uint64_t n) { *target = static_cast<double>(n); }
    void append_double(double d) { *target = d; }
    void skip_double() {}
};

// A number token, followed in the buffer by white space, a structural character or padding.
bool readNumber(std::string_view token, JSONValue& out) {
    double d = 0;
    NumberWriter writer{&d};
    if (simdjson::builtin::numberparsing::parse_number(
            reinterpret_cast<const uint8_t*>(token.data()), writer)) {
        return false;
    }
    out = d;
    return true;
}

// One of the literals true, false, null at p, checked as the DOM checks it (the literal, then white
// space or a structural character). The padding after the input makes the bytes readable.
bool readLiteral(const char* p, JSONValue& out) {
    namespace atoms = simdjson::builtin::atomparsing;
    const auto* src = reinterpret_cast<const uint8_t*>(p);
    switch (*p) {
    case 't':
        if (!atoms::is_valid_true_atom(src)) return false;
        out = true;
        return true;
    case 'f':
        if (!atoms::is_valid_false_atom(src)) return false;
        out = false;
        return true;
    default:
        if (!atoms::is_valid_null_atom(src)) return false;
        out = nullptr;
        return true;
    }
}

// The text of a string token without escapes: everything up to the first quotation mark. No value
// when a backslash (or a control character, which the indexer has already refused) comes first.
std::optional<std::string_view> plainString(std::string_view token) {
    const size_t stop = nextStop(token.data(), 1, token.size(), false);
    if (stop == token.size() || token[stop] != '"') return std::nullopt;
    return token.substr(1, stop - 1);
}

bool convertValue(ondemand::value value, JSONValue& out, int level);

// Whether the container token (its opening bracket and the white space after it) is closed at once.
bool isEmptyContainer(std::string_view token) {
    return token.data()[token.size()] == (token.front() == '[' ? ']' : '}');
}

// Like the DOM, a container holding anything counts towards the depth limit; an empty one does
// not. Deeper levels are refused before they are opened, so that the walk's recursion stays
// bounded.
bool levelAllowed(std::string_view token, int level) {
    return level < kMaxDepth || isEmptyContainer(token);
}

bool convertArray(ondemand::array array, JSONValue& out, int level) {
    JSONValue::Array list;
    for (auto item : array) {
        ondemand::value element;
        if (std::move(item).get(element)) return false;
        list.emplace_back();
        if (!convertValue(element, list.back(), level + 1)) return false;
    }
    out = std::move(list);
    return true;
}

bool convertObject(ondemand::object object, JSONValue& out, int level) {
    out = JSONValue::Object{};
    JSONValue::Object& map = *out.objectValue();
    for (auto item : object) {
        ondemand::field field;
        std::string_view key;
        if (std::move(item).get(field) || field.unescaped_key().get(key)) return false;
        // The first of two equivalent keys wins, in document order, matching a lookup that stops
        // at the first match. The later member is still read, so that it is checked all the same.
        auto hint = map.lower_bound(key);
        if (hint != map.end() && !map.key_comp()(key, hint->first)) {
            JSONValue ignored;
            if (!convertValue(field.value(), ignored, level + 1)) return false;
            continue;
        }
        auto it = map.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(key),
                                   std::forward_as_tuple());
        if (!convertValue(field.value(), it->second, level + 1)) return false;
    }
    return true;
}

bool convertString(ondemand::value value, std::string_view token, JSONValue& out) {
    // Long plain strings (file content) are copied once, straight from the input. The token is
    // still consumed through the iterator: one left behind would be skipped without any check.
    if (auto plain = plainString(token)) {
        simdjson::ondemand::raw_json_string raw;
        if (value.get_raw_json_string().get(raw)) return false;
        out = *plain;
        return true;
    }
    std::string_view text;
    if (value.get_string().get(text)) return false;
    out = text;
    return true;
}

// level: the depth a container here has (the outermost container has 1).
bool convertValue(ondemand::value value, JSONValue& out, int level) {
    const std::string_view token = value.raw_json_token();
    if (token.empty()) return false;
    switch (token.front()) {
    case '[': {
        ondemand::array array;
        return levelAllowed(token, level) && !value.get_array().get(array) &&
               convertArray(array, out, level);
    }
    case '{': {
        ondemand::object object;
        return levelAllowed(token, level) && !value.get_object().get(object) &&
               convertObject(object, out, level);
    }
    case '"':
        return convertString(value, token, out);
    // A literal or a number is left to the iterator, which steps over such a token by itself.
    case 't':
    case 'f':
    case 'n':
        return readLiteral(token.data(), out);
    default:
        // Anything else that is no number is refused by the number parser.
        return readNumber(token, out);
    }
}

// A scalar document: its one token runs to the end of the input. Like the DOM, the token is read
// from a copy ended by a space, since the bytes after the input are not part of it.
bool convertScalarDocument(ondemand::document& document, std::string_view token, JSONValue& out) {
    if (token.front() == '"') {
        if (auto plain = plainString(token)) {
            out = *plain;
            return true;
        }
        std::string_view text;
        if (document.get_string().get(text)) return false;
        out = text;
        return true;
    }
    std::string copy(token);
    copy.append(simdjson::SIMDJSON_PADDING, ' ');
    if (token.front() == 't' || token.front() == 'f' || token.front() == 'n')
        return readLiteral(copy.data(), out);
    return readNumber(copy, out);
}

// Whether the walk has used up every token of the document.
bool atEnd(ondemand::document& document) {
    return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
}

bool convertDocument(ondemand::document& document, std::string_view input, JSONValue& out) {
    std::string_view token;
    if (document.raw_json_token().get(token) || token.empty()) return false;
    switch (token.front()) {
    case '[': {
        ondemand::array array;
        return !document.get_array().get(array) && convertArray(array, out, 1) && atEnd(document);
    }
    case '{': {
        ondemand::object object;
        return !document.get_object().get(object) && convertObject(object, out, 1) &&
               atEnd(document);
    }
    default:
        // A scalar must be the only token.
        return token.data() + token.size() == input.data() + input.size() &&
               convertScalarDocument(document, token, out);
    }
}

ondemand::parser& threadParser(std::unique_ptr<ondemand::parser>& slot) {
    if (!slot) slot = std::make_unique<ondemand::parser>();
    return *slot;
}

}  // namespace

// -------------------------------------------------------------------------------------------------

bool NFCKeyLess::operator()(std::string_view a, std::string_view b) const {
    if (isTriviallyNFC(a) && isTriviallyNFC(b)) return a < b;
    KeyImage ia;
    KeyImage ib;
    makeImage(a, ia);
    makeImage(b, ib);
    // UTF-8 byte order is code point order.
    return ia.view < ib.view;
}

JSONValue JSONValue::strings(const std::vector<std::string>& list) {
    Array array;
    array.reserve(list.size());
    for (const auto& text : list) array.emplace_back(text);
    return JSONValue(std::move(array));
}

JSONValue::Kind JSONValue::kind() const {
    switch (value_.index()) {
    case 1: return Kind::Bool;
    case 2: return Kind::Number;
    case 3: return Kind::String;
    case 4: return Kind::Array;
    case 5: return Kind::Object;
    default: return Kind::Null;
    }
}

std::optional<std::string> JSONValue::stringValue() const {
    if (const auto* s = std::get_if<std::string>(&value_)) return *s;
    return std::nullopt;
}

std::optional<double> JSONValue::doubleValue() const {
    if (const auto* d = std::get_if<double>(&value_)) return *d;
    return std::nullopt;
}

std::optional<std::int64_t> JSONValue::intValue() const {
    constexpr double kLimit = 9e18;
    const auto* d = std::get_if<double>(&value_);
    if (d == nullptr || !std::isfinite(*d) || *d < -kLimit || *d > kLimit) return std::nullopt;
    return static_cast<std::int64_t>(*d);
}

std::optional<bool> JSONValue::boolValue() const {
    if (const auto* b = std::get_if<bool>(&value_)) return *b;
    return std::nullopt;
}

const JSONValue* JSONValue::operator[](std::string_view key) const {
    const Object* object = objectValue();
    if (object == nullptr) return nullptr;
    auto it = object->find(key);
    return it == object->end() ? nullptr : &it->second;
}

bool operator==(const JSONValue& a, const JSONValue& b) {
    if (a.value_.index() != b.value_.index()) return false;
    if (const auto* oa = a.objectValue()) {
        // Objects compare as maps: equivalent keys (same NFC form) with equal values. Both maps
        // are in the same key order, so members pair up in sequence.
        const auto& ob = *b.objectValue();
        if (oa->size() != ob.size()) return false;
        for (auto ia = oa->begin(), ib = ob.begin(); ia != oa->end(); ++ia, ++ib) {
            if (ia->first != ib->first && !equivalentKeys(ia->first, ib->first)) return false;
            if (!(ia->second == ib->second)) return false;
        }
        return true;
    }
    // Doubles compare with ==, so 0 == -0 and NaN equals nothing; arrays element by element.
    return a.value_ == b.value_;
}

namespace {

static_assert(JSONValue::kParsePadding >= simdjson::SIMDJSON_PADDING);

// One parser per thread keeps its buffers between calls.
thread_local std::unique_ptr<ondemand::parser> threadParserSlot;

std::optional<JSONValue> parseInput(simdjson::padded_string_view input) {
    ondemand::parser& parser = threadParser(threadParserSlot);
    std::optional<JSONValue> result;
    ondemand::document document;
    const bool ready =
        (parser.capacity() >= input.length() && parser.max_depth() == kIteratorDepth) ||
        !parser.allocate(input.length(), kIteratorDepth);
    if (ready && !parser.iterate(input).get(document)) {
        result.emplace();
        if (!convertDocument(document, input, *result)) result.reset();
    }
    if (parser.capacity() > kRetainedParserCapacity) threadParserSlot.reset();
    return result;
}

}  // namespace

std::optional<JSONValue> JSONValue::parse(std::string_view utf8) {
    // simdjson reads up to SIMDJSON_PADDING bytes past the end of its input; the caller's bytes
    // carry no such padding, so they are copied into a buffer that does (reading past the end of
    // the caller's object in place would be undefined, however harmless on the hardware). The
    // buffer is kept per thread like the parser, so a large request does not fault in fresh pages.
    thread_local std::string padded;
    padded.assign(utf8.data(), utf8.size());
    padded.resize(utf8.size() + simdjson::SIMDJSON_PADDING, ' ');
    std::optional<JSONValue> result = parseInput(simdjson::padded_string_view(padded.data(), utf8.size(), padded.size()));
    if (padded.capacity() > kRetainedParserCapacity) std::string().swap(padded);
    return result;
}

std::optional<JSONValue> JSONValue::parsePadded(std::string_view utf8) {
    return parseInput(simdjson::padded_string_view(utf8.data(), utf8.size(), utf8.size() + kParsePadding));
}

namespace CanonicalJSON {

void appendNumber(std::string& out, double x) {
    if (!std::isfinite(x)) {
        out += "null";
        return;
    }
    if (std::fabs(x) < kTwoTo53 && std::trunc(x) == x) {
        char buffer[kNumberBufferSize];
        auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<std::int64_t>(x));
        out.append(buffer, result.ptr);
        return;
    }
    appendShortestDigits(out, x);
}

namespace {

void appendQuotedChecking(std::string& out, std::string_view text, bool checkUTF8) {
    // A large string is the bulk of its text: one reservation for it and what follows.
    reserveMore(out, text.size() + text.size() / kBytesPerEscapeRoom + 2);
    out += '"';
    appendEscaped(out, text, checkUTF8);
    out += '"';
}

}  // namespace

void appendQuoted(std::string& out, std::string_view text) { appendQuotedChecking(out, text, true); }

void appendQuotedValidUTF8(std::string& out, std::string_view text) { appendQuotedChecking(out, text, false); }

namespace {

void appendValue(std::string& out, const JSONValue& value) {
    switch (value.kind()) {
    case JSONValue::Kind::Null:
        out += "null";
        return;
    case JSONValue::Kind::Bool:
        out += *value.boolValue() ? "true" : "false";
        return;
    case JSONValue::Kind::Number:
        appendNumber(out, *value.doubleValue());
        return;
    case JSONValue::Kind::String:
        appendQuoted(out, *value.stringPointer());
        return;
    case JSONValue::Kind::Array: {
        out += '[';
        bool first = true;
        for (const auto& element : *value.arrayValue()) {
            if (!first) out += ',';
            first = false;
            appendValue(out, element);
        }
        out += ']';
        return;
    }
    case JSONValue::Kind::Object: {
        // The map is kept in canonical key order, so iteration order is the written order.
        out += '{';
        bool first = true;
        for (const auto& [key, member] : *value.objectValue()) {
            if (!first) out += ',';
            first = false;
            appendQuoted(out, key);
            out += ':';
            appendValue(out, member);
        }
        out += '}';
        return;
    }
    }
}

}  // namespace

void append(std::string& out, const JSONValue& value) { appendValue(out, value); }

std::string string(const JSONValue& value) {
    std::string out;
    out.reserve(kInitialCapacity);
    appendValue(out, value);
    return out;
}

}  // namespace CanonicalJSON

}  // namespace quillory
