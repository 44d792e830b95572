#include "core/base64url.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <unicode/utf8.h>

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

std::string encodeWith(const std::uint8_t* data, std::size_t size, std::string_view alphabet,
                       const PairTable& pairs, bool padded) {
    std::string out(encodedLength(size, padded), '\0');
    char* dst = out.data();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t group = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 |
                                    std::uint32_t{data[i + 2]};
        std::memcpy(dst, pairs[group >> 12].data(), 2);
        std::memcpy(dst + 2, pairs[group & 0xFFF].data(), 2);
        dst += 4;
    }
    const std::size_t rest = size - i;
    if (rest == 0) return out;
    std::uint32_t group = std::uint32_t{data[i]} << 16;
    if (rest == 2) group |= std::uint32_t{data[i + 1]} << 8;
    *dst++ = alphabet[group >> 18];
    *dst++ = alphabet[(group >> 12) & 63];
    if (rest == 2) *dst++ = alphabet[(group >> 6) & 63];
    if (padded) {
        *dst++ = kPad;
        if (rest == 1) *dst++ = kPad;
    }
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

// Runs of whole 4-digit groups, the common case of clean input; stops before the first
// group holding anything but digits.
std::size_t decodeDigitRun(const std::uint8_t* src, std::size_t i, std::size_t size, DigitSink& sink) {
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
    return encodeWith(data, size, kURLAlphabet, kURLPairs, false);
}

std::string encodeStandard(const std::uint8_t* data, std::size_t size) {
    return encodeWith(data, size, kStandardAlphabet, kStandardPairs, true);
}

std::optional<Bytes> decode(std::string_view text) {
    const auto* src = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t size = text.size();
    // Skipped characters only shrink the output, so this bound always holds.
    Bytes out(size / 4 * 3 + 3);
    DigitSink sink(out.data());
    std::size_t i = 0;
    while (i < size) {
        if (sink.atGroupStart()) {
            i = decodeDigitRun(src, i, size, sink);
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
