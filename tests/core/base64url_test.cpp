#include "core/base64url.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillory {
namespace {

using Bytes = Base64URL::Bytes;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes randomBytes(std::mt19937& rng, std::size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(byte(rng));
    return out;
}

// RFC 4648 section 10, with the padded text as the RFC prints it.
struct RFCVector {
    std::string_view plain;
    std::string_view padded;
    std::string_view unpadded;
};

constexpr RFCVector kRFCVectors[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
};

TEST(Base64URLTest, RFCVectors) {
    for (const auto& v : kRFCVectors) {
        SCOPED_TRACE(std::string(v.plain));
        EXPECT_EQ(Base64URL::encode(v.plain), v.unpadded);
        EXPECT_EQ(Base64URL::encodeStandard(reinterpret_cast<const std::uint8_t*>(v.plain.data()),
                                            v.plain.size()),
                  v.padded);
        EXPECT_EQ(Base64URL::decode(v.padded), bytesOf(v.plain));
        EXPECT_EQ(Base64URL::decode(v.unpadded), bytesOf(v.plain));
    }
}

TEST(Base64URLTest, EncodeUsesURLAlphabetWithoutPadding) {
    EXPECT_EQ(Base64URL::encode(Bytes{0xFB, 0xFF}), "-_8");
    EXPECT_EQ(Base64URL::encode(Bytes{0xFB, 0xFF, 0xBF}), "-_-_");
    EXPECT_EQ(Base64URL::encode(Bytes{0x00}), "AA");
    EXPECT_EQ(Base64URL::encode(Bytes{}), "");
    EXPECT_EQ(Base64URL::encodeUTF8("abc"), "YWJj");
    const Bytes high{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Base64URL::encodeStandard(high.data(), high.size()), "+/+/");
    EXPECT_EQ(Base64URL::encodeStandard(high.data(), 2), "+/8=");
}

TEST(Base64URLTest, LenientDecoding) {
    const std::optional<Bytes> fbff = Bytes{0xFB, 0xFF};
    const std::optional<Bytes> none;
    struct Case {
        std::string_view text;
        std::optional<Bytes> expected;
    };
    const Case cases[] = {
        {"-_8", fbff},
        {"+/8", fbff},
        {"-_8=", fbff},
        {"-_ 8\n", fbff},
        {"=-=_=8=", fbff},               // '=' dropped wherever it stands
        {"-/8", fbff},                   // alphabets may be mixed
        {"\t-\r\n_\v8\f", fbff},         // every ASCII white-space character
        {"-_9", fbff},                   // non-zero pad bits are accepted and dropped
        {"  \n ", Bytes{}},              // nothing but white space is the empty text
        {"====", Bytes{}},
        {"AAAAA", none},                 // remainder 1
        {"AA AA\nA==", none},            // remainder 1 after cleaning
        {"A", none},
        {"-_8*", none},
        {"-_.8", none},
        {"YW\x1F" "Jj", none},           // ASCII separators are not white space
        {std::string_view("YW\0Jj", 5), none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(Base64URL::decode(c.text), c.expected);
    }
}

TEST(Base64URLTest, UnicodeWhiteSpaceIsDroppedOtherNonASCIIFails) {
    const Bytes abc = bytesOf("abc");
    const std::string_view whiteSpace[] = {
        "\u00A0", "\u0085", "\u1680", "\u2003", "\u2028", "\u2029", "\u202F", "\u3000",
    };
    for (std::string_view ws : whiteSpace) {
        SCOPED_TRACE(std::string(ws));
        const std::string inside = "YW" + std::string(ws) + "Jj";
        const std::string around = std::string(ws) + "YWJj" + std::string(ws);
        EXPECT_EQ(Base64URL::decode(inside), abc);
        EXPECT_EQ(Base64URL::decode(around), abc);
    }
    const std::string_view notWhiteSpace[] = {
        "\u00E9",          // a letter
        "\u200B",          // zero-width space is not White_Space
        "\uFEFF",          // byte-order mark
        "\xFF",            // never valid in UTF-8
        "\xC2",            // truncated sequence
        "\xE2\x80",        // truncated U+2028
        "\xC0\xA0",        // overlong space
        "\x80",            // lone continuation byte
        "\xED\xA0\x80",    // surrogate
        "\uFF21",          // full-width 'A' is not a digit
    };
    for (std::string_view bad : notWhiteSpace) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        EXPECT_EQ(Base64URL::decode("YW" + std::string(bad) + "Jj"), std::nullopt);
        EXPECT_EQ(Base64URL::decode("YWJj" + std::string(bad)), std::nullopt);
    }
}

TEST(Base64URLTest, OnlyAlphabetWhiteSpaceAndPadPassForEveryByte) {
    const std::string_view accepted =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_+/=\t\n\v\f\r ";
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        // Eleven or twelve digits are both well formed, so only c's class decides.
        const std::string text = "QUJDREVG" + std::string(1, c) + "QUJ";
        const bool ok = accepted.find(c) != std::string_view::npos;
        SCOPED_TRACE(b);
        EXPECT_EQ(Base64URL::decode(text).has_value(), ok);
    }
}

// libsodium's codec is an independent implementation of the same alphabet.
TEST(Base64URLTest, AgreesWithLibsodiumOnEveryLength) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 rng(20240601);
    for (std::size_t n = 0; n <= 300; ++n) {
        SCOPED_TRACE(n);
        const Bytes bytes = randomBytes(rng, n);
        const std::string encoded = Base64URL::encode(bytes);

        std::string reference(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
        sodium_bin2base64(reference.data(), reference.size(), bytes.data(), n,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING);
        reference.resize(reference.size() - 1);  // trailing NUL
        EXPECT_EQ(encoded, reference);

        std::string standard(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
        sodium_bin2base64(standard.data(), standard.size(), bytes.data(), n, sodium_base64_VARIANT_ORIGINAL);
        standard.resize(standard.size() - 1);
        EXPECT_EQ(Base64URL::encodeStandard(bytes.data(), n), standard);
        std::string appended = "prefix";
        Base64URL::appendStandard(appended, bytes.data(), n);
        EXPECT_EQ(appended, "prefix" + standard);

        EXPECT_EQ(Base64URL::decode(encoded), bytes);
        EXPECT_EQ(Base64URL::decode(standard), bytes);
    }
}

// Skipped characters at arbitrary positions, including inside a group, must switch between the
// fast and the careful reader without losing or shifting a bit.
TEST(Base64URLTest, NoiseAnywhereDecodesToTheSameBytes) {
    std::mt19937 rng(7);
    const std::string_view noise[] = {"\n", " ", "=", "\r\n", "\u2028", "\u3000", "\u00A0"};
    std::uniform_int_distribution<std::size_t> pickNoise(0, std::size(noise) - 1);
    std::bernoulli_distribution insert(0.15);
    for (std::size_t n = 0; n <= 300; n += 7) {
        SCOPED_TRACE(n);
        const Bytes bytes = randomBytes(rng, n);
        const std::string clean = Base64URL::encode(bytes);
        std::string noisy;
        for (char c : clean) {
            if (insert(rng)) noisy += noise[pickNoise(rng)];
            noisy += c;
        }
        noisy += "\n";
        EXPECT_EQ(Base64URL::decode(noisy), bytes);
    }
}

// The reading rules spelled out one character at a time, with no fast path: drop Unicode white
// space and '=', map both alphabets to values, refuse anything else and a lone last digit.
std::optional<Bytes> referenceDecode(std::string_view text) {
    const std::string_view alphabets[] = {
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_",
    };
    std::vector<std::uint32_t> digits;
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(text.data(), i, length, c);
        if (c < 0) return std::nullopt;
        if (c == '=' || u_isUWhiteSpace(c)) continue;
        if (c > 0x7F) return std::nullopt;
        std::size_t value = std::string_view::npos;
        for (std::string_view alphabet : alphabets) {
            value = std::min(value, alphabet.find(static_cast<char>(c)));
        }
        if (value == std::string_view::npos) return std::nullopt;
        digits.push_back(static_cast<std::uint32_t>(value));
    }
    if (digits.size() % 4 == 1) return std::nullopt;
    Bytes out;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::uint32_t digit : digits) {
        bits = (bits << 6 | digit) & 0xFFFF;
        held += 6;
        if (held >= 8) {
            held -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> held));
        }
    }
    return out;
}

// Swaps each of the last two digits to the other alphabet's spelling with probability one half.
std::string mixAlphabets(std::mt19937& rng, std::string text) {
    std::bernoulli_distribution flip(0.5);
    for (char& c : text) {
        if (!flip(rng)) continue;
        switch (c) {
        case '-': c = '+'; break;
        case '+': c = '-'; break;
        case '_': c = '/'; break;
        case '/': c = '_'; break;
        default: break;
        }
    }
    return text;
}

// One foreign character at every position of the first blocks, whether the block reader or the
// per-character reader meets it first; skippable ones change nothing, others refuse the text.
TEST(Base64URLTest, ForeignCharacterAtEveryPositionOfTheFirstBlocks) {
    std::mt19937 rng(11);
    const Bytes bytes = randomBytes(rng, 150);  // 200 digits: six 32-digit blocks and a tail
    const std::string clean = mixAlphabets(rng, Base64URL::encode(bytes));
    struct Foreign {
        std::string_view text;
        bool skipped;
    };
    const Foreign foreign[] = {
        {" ", true},       {"\n", true},      {"=", true},       {"\u3000", true}, {"\u00A0", true},
        {"*", false},      {".", false},      {"\x80", false},   {"\xFF", false},  {"\u00E9", false},
        {std::string_view("\0", 1), false},   {"\x7F", false},   {"\x1F", false},  {"@", false},
        {"[", false},      {"`", false},      {"{", false},      {":", false},     {"?", false},
    };
    for (const Foreign& f : foreign) {
        SCOPED_TRACE(testing::PrintToString(std::string(f.text)));
        for (std::size_t at = 0; at <= 140; ++at) {
            SCOPED_TRACE(at);
            std::string text = clean;
            text.insert(at, f.text);
            const std::optional<Bytes> decoded = Base64URL::decode(text);
            if (f.skipped) {
                EXPECT_EQ(decoded, bytes);
            } else {
                EXPECT_EQ(decoded, std::nullopt);
            }
            // Replacing a digit instead keeps the length a whole number of blocks.
            text = clean;
            text.replace(at, 1, f.text);
            EXPECT_EQ(Base64URL::decode(text), referenceDecode(text));
        }
    }
}

// Random texts around block sizes with random noise, junk, missing digits and both alphabets
// mixed, against the one-character-at-a-time reader.
TEST(Base64URLTest, AgreesWithReferenceReaderOnNoisyTexts) {
    std::mt19937 rng(2024);
    const std::string_view noise[] = {
        " ", "\n", "\r\n", "\t", "=", "==", "\u2028", "\u3000", "\u0085",               // skipped
        "*", "\x80", "\xE2\x80", "\xFF", "\u00E9", "\u200B", ".", std::string_view("\0", 1),  // refused
    };
    std::uniform_int_distribution<std::size_t> pickNoise(0, std::size(noise) - 1);
    std::uniform_int_distribution<std::size_t> pickLength(0, 400);
    std::uniform_int_distribution<int> pickRate(0, 3);
    std::size_t decodedCount = 0;
    for (int round = 0; round < 3000; ++round) {
        const Bytes bytes = randomBytes(rng, pickLength(rng));
        std::string text = mixAlphabets(rng, Base64URL::encode(bytes));
        // Most rounds keep the text clean or nearly so, which is where the block reader runs.
        const double rate = std::array{0.0, 0.002, 0.01, 0.05}[static_cast<std::size_t>(pickRate(rng))];
        std::bernoulli_distribution insert(rate);
        std::bernoulli_distribution drop(rate / 4);
        std::string noisy;
        for (char c : text) {
            if (insert(rng)) noisy += noise[pickNoise(rng)];
            if (!drop(rng)) noisy += c;
        }
        SCOPED_TRACE(testing::PrintToString(noisy));
        const std::optional<Bytes> expected = referenceDecode(noisy);
        ASSERT_EQ(Base64URL::decode(noisy), expected);
        if (expected) ++decodedCount;
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(decodedCount, 1000U);
    EXPECT_LT(decodedCount, 2900U);
}

// Lengths on both sides of every block size either reader uses, from one alphabet or both.
TEST(Base64URLTest, RoundTripsAroundBlockSizes) {
    std::mt19937 rng(5);
    for (std::size_t blocks = 1; blocks <= 8; ++blocks) {
        for (std::size_t base : {blocks * 24, blocks * 32 / 4 * 3}) {
            for (std::size_t n = base - std::min<std::size_t>(base, 5); n <= base + 5; ++n) {
                SCOPED_TRACE(n);
                const Bytes bytes = randomBytes(rng, n);
                const std::string url = Base64URL::encode(bytes);
                const std::string standard = Base64URL::encodeStandard(bytes.data(), bytes.size());
                EXPECT_EQ(url.find_first_of("+/="), std::string::npos);
                EXPECT_EQ(Base64URL::decode(url), bytes);
                EXPECT_EQ(Base64URL::decode(standard), bytes);
                EXPECT_EQ(Base64URL::decode(mixAlphabets(rng, url)), bytes);
                // One more digit after whole groups leaves a lone digit.
                if (n % 3 == 0) {
                    EXPECT_EQ(Base64URL::decode(url + "A"), std::nullopt);
                }
            }
        }
    }
}

TEST(Base64URLTest, DecodeUTF8) {
    const std::string text = "h\u00E9llo \u4E16\u754C \U0001F600";
    EXPECT_EQ(Base64URL::decodeUTF8(Base64URL::encodeUTF8(text)), text);
    EXPECT_EQ(Base64URL::decodeUTF8(""), std::string());
    EXPECT_EQ(Base64URL::decodeUTF8("*"), std::nullopt);
    const std::string_view invalid[] = {"\xFF", "a\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"};
    for (std::string_view bytes : invalid) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        EXPECT_EQ(Base64URL::decodeUTF8(Base64URL::encode(bytes)), std::nullopt);
    }
}

}  // namespace
}  // namespace quillory
