#include "core/base64url.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <unicode/utf8.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define QUILLORY_BASE64_AVX2 1
#include <immintrin.h>
#endif

#include "core/unicode.h"

namespace quillory::Base64URL {

namespace {

constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kStandardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// ---- Encoding ----
//
// Each 12-bit half of a 3-byte group maps to two output characters through one lookup,
// so the inner loop has no per-character work and no branches.

using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable makePairTable(std::string_view alphabet) {
    PairTable table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = {alphabet[i >> 6], alphabet[i & 63]};
    }
    return table;
}

constexpr PairTable kURLPairs = makePairTable(kURLAlphabet);
constexpr PairTable kStandardPairs = makePairTable(kStandardAlphabet);

std::size_t encodedLength(std::size_t size, bool padded) {
    if (padded) return (size + 2) / 3 * 4;
    return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// The alphabets differ only in the last two digits, which is all the vector encoder needs to know.
struct Alphabet {
    std::string_view digits;
    const PairTable& pairs;
    char digit62;
    char digit63;
};

const Alphabet kURL{kURLAlphabet, kURLPairs, '-', '_'};
const Alphabet kStandard{kStandardAlphabet, kStandardPairs, '+', '/'};

#ifdef QUILLORY_BASE64_AVX2

// Encodes 24-byte blocks (16 output characters per 128-bit lane) while at least 28 input bytes
// remain, as each lane's 16-byte load reads 4 bytes past its 12; returns the bytes consumed.
__attribute__((target("avx2"))) std::size_t encodeBlocksAVX2(const std::uint8_t* src, std::size_t size,
                                                             char* dst, char digit62, char digit63) {
    // Per lane: bytes b0 b1 b2 of each group become the 32-bit word b1 b0 b2 b1, so that every
    // 6-bit digit sits whole inside one 16-bit half and two multiplies move them into place.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                            1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i maskAC = _mm256_set1_epi32(0x0FC0FC00);
    const __m256i shiftAC = _mm256_set1_epi32(0x04000040);
    const __m256i maskBD = _mm256_set1_epi32(0x003F03F0);
    const __m256i shiftBD = _mm256_set1_epi32(0x01000010);
    // Digit value to character: each digit's range index picks the offset to add to it.
    const __m128i offsets128 = _mm_setr_epi8(
        'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
        '0' - 52, static_cast<char>(digit62 - 62), static_cast<char>(digit63 - 63), 'A', 0, 0);
    const __m256i offsets = _mm256_broadcastsi128_si256(offsets128);
    const __m256i fiftyOne = _mm256_set1_epi8(51);
    const __m256i twentySix = _mm256_set1_epi8(26);
    const __m256i upperIndex = _mm256_set1_epi8(13);

    std::size_t i = 0;
    for (; i + 28 <= size; i += 24) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i + 12));
        const __m256i in = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
        const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, maskAC), shiftAC);
        const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, maskBD), shiftBD);
        const __m256i digits = _mm256_or_si256(ac, bd);
        // Range index: 0 for 26..51, 1..10 for 52..61, 11 and 12 for 62 and 63, 13 for 0..25.
        __m256i range = _mm256_subs_epu8(digits, fiftyOne);
        const __m256i upper = _mm256_cmpgt_epi8(twentySix, digits);
        range = _mm256_or_si256(range, _mm256_and_si256(upper, upperIndex));
        const __m256i text = _mm256_add_epi8(digits, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), text);
        dst += 32;
    }
    return i;
}

bool hasAVX2() {
    static const bool supported = __builtin_cpu_supports("avx2");
    return supported;
}

#endif

// Writes the text of data at dst, which has room for encodedLength(size, padded) characters.
void encodeInto(const std::uint8_t* data, std::size_t size, char* dst, const Alphabet& alphabetSet, bool padded) {
    const std::string_view alphabet = alphabetSet.digits;
    const PairTable& pairs = alphabetSet.pairs;
    std::size_t i = 0;
#ifdef QUILLORY_BASE64_AVX2
    if (hasAVX2()) {
        i = encodeBlocksAVX2(data, size, dst, alphabetSet.digit62, alphabetSet.digit63);
        dst += i / 3 * 4;
    }
#endif
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                                    std::uint32_t{data[i + 2]};
        std::memcpy(dst, pairs[group >> 12].data(), 2);
        std::memcpy(dst + 2, pairs[group & 0xFFF].data(), 2);
        dst += 4;
    }
    const std::size_t rest = size - i;
    if (rest == 0) return;
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    *dst++ = alphabet[group >> 18];
    *dst++ = alphabet[(group >> 12) & 63];
    if (rest == 2) *dst++ = alphabet[(group >> 6) & 63];
    if (padded) {
        *dst++ = kPad;
        if (rest == 1) *dst++ = kPad;
    }
}

std::string encodeWith(const std::uint8_t* data, std::size_t size, const Alphabet& alphabetSet, bool padded) {
    std::string out(encodedLength(size, padded), '\0');
    encodeInto(data, size, out.data(), alphabetSet, padded);
    return out;
}

// ---- Decoding ----
//
// Every byte falls in one class: a digit of either alphabet (its value 0..63), a byte the reader
// skips (ASCII white space and '='), the lead of a multi-byte UTF-8 sequence (which may be
// Unicode white space), or a byte that makes the text malformed.

constexpr std::uint8_t kSkip = 0x40;
constexpr std::uint8_t kInvalid = 0x80;
constexpr std::uint8_t kNonASCII = 0xC0;
// Any of these bits set means "not a digit": the fast path tests four bytes with one mask.
constexpr std::uint8_t kNotDigit = 0xC0;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
    std::array<std::uint8_t, 256> table{};
    for (auto& entry : table) entry = kInvalid;
    for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = kNonASCII;
    for (std::uint8_t v = 0; v < 64; ++v) {
        table[static_cast<std::uint8_t>(kURLAlphabet[v])] = v;
        table[static_cast<std::uint8_t>(kStandardAlphabet[v])] = v;
    }
    // ASCII white space: tab, LF, VT, FF, CR, space; the File/Group/Record/Unit separators
    // 0x1C..0x1F are not White_Space and stay invalid.
    for (char c : std::string_view("\t\n\v\f\r ")) table[static_cast<std::uint8_t>(c)] = kSkip;
    table[static_cast<std::uint8_t>(kPad)] = kSkip;
    return table;
}

constexpr std::array<std::uint8_t, 256> kDecodeTable = makeDecodeTable();

// Collects 6-bit digits and writes whole bytes as groups of four complete.
class DigitSink {
public:
    explicit DigitSink(std::uint8_t* dst) : dst_(dst) {}

    void put(std::uint8_t digit) {
        bits_ = bits_ << 6 | digit;
        if (++count_ == 4) {
            writeGroup(bits_);
            bits_ = 0;
            count_ = 0;
        }
    }

    void writeGroup(std::uint32_t bits) {
        dst_[0] = static_cast<std::uint8_t>(bits >> 16);
        dst_[1] = static_cast<std::uint8_t>(bits >> 8);
        dst_[2] = static_cast<std::uint8_t>(bits);
        dst_ += 3;
    }

    bool atGroupStart() const { return count_ == 0; }

    // For bulk writers of whole groups: where the next group goes, and where they stopped.
    std::uint8_t* cursor() const { return dst_; }
    void moveTo(std::uint8_t* dst) { dst_ = dst; }

    // Flushes a partial last group; false when it cannot hold a whole byte (one digit).
    // Bits below the last whole byte are dropped whatever their value: nothing we exchange
    // produces non-zero pad bits, and accepting them costs nothing and rejects nothing valid.
    bool finish() {
        switch (count_) {
        case 1: return false;
        case 2: *dst_++ = static_cast<std::uint8_t>(bits_ >> 4); break;
        case 3:
            *dst_++ = static_cast<std::uint8_t>(bits_ >> 10);
            *dst_++ = static_cast<std::uint8_t>(bits_ >> 2);
            break;
        default: break;
        }
        return true;
    }

    std::uint8_t* end() const { return dst_; }

private:
    std::uint8_t* dst_;
    std::uint32_t bits_ = 0;
    int count_ = 0;
};

#ifdef QUILLORY_BASE64_AVX2

// The vector reader classifies a byte by its two nibbles: it is a digit exactly when the bits
// its low nibble sets in kBadForLow and its high nibble in kHighClass have nothing in common.
// High nibble classes: bit 0 for 0x2_, 1 for 0x3_, 2 for 0x4_ and 0x6_, 3 for 0x5_, 4 for 0x7_;
// every other high nibble (controls, non-ASCII) has bit 5, which every low nibble sets.
constexpr std::array<std::uint8_t, 16> kHighClass = {0x20, 0x20, 0x01, 0x02, 0x04, 0x08, 0x04, 0x10,
                                                     0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
constexpr std::array<std::uint8_t, 16> kBadForLow = {
    0x25,                                            // 0: only '0' and 'P', 'p'
    0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21, 0x21,  // 1-9: none of 0x2_
    0x23,                                            // A: nor ':'
    0x3A,                                            // B: '+' only in 0x2_; not ';', '[', '{'
    0x3B, 0x3A, 0x3B,                                // C-E: '-' only in 0x2_
    0x32,                                            // F: '/', '_', 'O', 'o'; not '?', DEL
};
// A digit's value is the byte plus an offset chosen by its high nibble; the punctuation of
// 0x2_ takes its offset from the low nibble instead, and '_' adds kUnderscoreFix to 0x5_'s.
constexpr std::array<std::int8_t, 16> kOffsetByHigh = {0, 0, 0, 52 - '0', -'A', -'A', 26 - 'a', 26 - 'a',
                                                       0, 0, 0, 0, 0, 0, 0, 0};
constexpr std::array<std::int8_t, 16> kOffsetPunctuation = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                            62 - '+', 0, 62 - '-', 0, 63 - '/'};
constexpr std::int8_t kUnderscoreFix = 63 - '_' + 'A';

constexpr bool vectorTablesAgree() {
    for (int b = 0; b < 256; ++b) {
        const int low = b & 15;
        const int high = b >> 4;
        const bool digit = (kBadForLow[low] & kHighClass[high]) == 0;
        if (digit != (kDecodeTable[b] < 64)) return false;
        if (!digit) continue;
        int offset = kOffsetByHigh[high];
        if (high == 2) offset += kOffsetPunctuation[low];
        if (b == '_') offset += kUnderscoreFix;
        if (b + offset != kDecodeTable[b]) return false;
    }
    return true;
}
static_assert(vectorTablesAgree(), "nibble tables must classify and value bytes as kDecodeTable does");

__attribute__((target("avx2"))) __m256i broadcastTable(const void* table) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(static_cast<const __m128i*>(table)));
}

// Decodes 32-character blocks while every character is a digit of either alphabet and a whole
// 32-byte store still fits before dstEnd (each block yields 24 bytes); returns the characters
// consumed, a multiple of 32, and leaves the first block holding anything else to the caller.
__attribute__((target("avx2"))) std::size_t decodeBlocksAVX2(const std::uint8_t* src, std::size_t size,
                                                             std::uint8_t*& dst, const std::uint8_t* dstEnd) {
    const __m256i highClass = broadcastTable(kHighClass.data());
    const __m256i badForLow = broadcastTable(kBadForLow.data());
    const __m256i offsetByHigh = broadcastTable(kOffsetByHigh.data());
    const __m256i offsetPunctuation = broadcastTable(kOffsetPunctuation.data());
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i highPunctuation = _mm256_set1_epi8(0x02);
    const __m256i underscore = _mm256_set1_epi8('_');
    const __m256i underscoreFix = _mm256_set1_epi8(kUnderscoreFix);
    // Four 6-bit digits d0..d3 of a 32-bit word become the 24-bit value d0 d1 d2 d3 ...
    const __m256i mergePairs = _mm256_set1_epi32(0x01400140);
    const __m256i mergeQuads = _mm256_set1_epi32(0x00011000);
    // ... whose three bytes are then taken most significant first and packed together.
    const __m256i packLane = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                              2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i packLanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);

    std::size_t i = 0;
    for (; i + 32 <= size && dstEnd - dst >= 32; i += 32) {
        const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
        const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
        const __m256i low = _mm256_and_si256(in, nibble);
        const __m256i bad =
            _mm256_and_si256(_mm256_shuffle_epi8(badForLow, low), _mm256_shuffle_epi8(highClass, high));
        if (!_mm256_testz_si256(bad, bad)) break;
        __m256i offset = _mm256_shuffle_epi8(offsetByHigh, high);
        offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpeq_epi8(high, highPunctuation),
                                                          _mm256_shuffle_epi8(offsetPunctuation, low)));
        offset = _mm256_add_epi8(offset, _mm256_and_si256(_mm256_cmpeq_epi8(in, underscore), underscoreFix));
        const __m256i digits = _mm256_add_epi8(in, offset);
        const __m256i words = _mm256_madd_epi16(_mm256_maddubs_epi16(digits, mergePairs), mergeQuads);
        const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, packLane), packLanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), packed);
        dst += 24;
    }
    return i;
}

#endif

// Runs of whole 4-digit groups, the common case of clean input; stops before the first
// group holding anything but digits.
std::size_t decodeDigitRun(const std::uint8_t* src, std::size_t i, std::size_t size, DigitSink& sink,
                           const std::uint8_t* dstEnd) {
#ifdef QUILLORY_BASE64_AVX2
    if (hasAVX2()) {
        std::uint8_t* dst = sink.cursor();
        i += decodeBlocksAVX2(src + i, size - i, dst, dstEnd);
        sink.moveTo(dst);
    }
#else
    (void)dstEnd;
#endif
    for (; i + 4 <= size; i += 4) {
        const std::uint8_t a = kDecodeTable[src[i]];
        const std::uint8_t b = kDecodeTable[src[i + 1]];
        const std::uint8_t c = kDecodeTable[src[i + 2]];
        const std::uint8_t d = kDecodeTable[src[i + 3]];
        if (((a | b | c | d) & kNotDigit) != 0) break;
        sink.writeGroup(std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d);
    }
    return i;
}

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
    return encodeWith(data, size, kURL, false);
}

std::string encodeStandard(const std::uint8_t* data, std::size_t size) {
    return encodeWith(data, size, kStandard, true);
}

void appendStandard(std::string& out, const std::uint8_t* data, std::size_t size) {
    const std::size_t start = out.size();
    out.resize(start + encodedLength(size, true));
    encodeInto(data, size, out.data() + start, kStandard, true);
}

std::optional<Bytes> decode(std::string_view text) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    // Skipped characters only shrink the output, so this bound always holds.
    Bytes out(size / 4 * 3 + 3);
    DigitSink sink(out.data());
    const std::uint8_t* outEnd = out.data() + out.size();
    std::size_t i = 0;
    while (i < size) {
        if (sink.atGroupStart()) {
            i = decodeDigitRun(src, i, size, sink, outEnd);
            if (i == size) break;
        }
        const std::uint8_t cls = kDecodeTable[src[i]];
        if (cls < 64) {
            sink.put(cls);
            ++i;
        } else if (cls == kSkip) {
            ++i;
        } else if (cls == kNonASCII) {
            // Only Unicode white space may appear beyond ASCII; ill-formed UTF-8 is malformed text.
            // A sequence is at most four bytes; a local index keeps huge texts within int32.
            std::int32_t at = 0;
            const auto length = static_cast<std::int32_t>(std::min<std::size_t>(size - i, 4));
            UChar32 c = 0;
            U8_NEXT(src + i, at, length, c);
            if (c < 0 || !Unicode::isWhiteSpace(static_cast<char32_t>(c))) return std::nullopt;
            i += static_cast<std::size_t>(at);
        } else {
            return std::nullopt;
        }
    }
    if (!sink.finish()) return std::nullopt;
    out.resize(static_cast<std::size_t>(sink.end() - out.data()));
    return out;
}

std::optional<std::string> decodeUTF8(std::string_view text) {
    std::optional<Bytes> bytes = decode(text);
    if (!bytes) return std::nullopt;
    std::string result(bytes->begin(), bytes->end());
    if (!Unicode::isValidUTF8(result)) return std::nullopt;
    return result;
}

}  // namespace quillory::Base64URL
