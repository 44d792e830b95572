#include "core/json_value.h"

#include "core/unicode.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>

namespace quillory {
namespace {

using Object = JSONValue::Object;
using Array = JSONValue::Array;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string canonical(const JSONValue& v) { return CanonicalJSON::string(v); }

// ---------------------------------------------------------------------------------------------
// Numbers

struct NumberCase {
    double value;
    const char* text;
};

TEST(CanonicalJSONNumber, LayoutTable) {
    const NumberCase cases[] = {
        {0.0, "0"},
        {-0.0, "0"},
        {1.0, "1"},
        {-42, "-42"},
        {0.5, "0.5"},
        {-0.5, "-0.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1.5, "1.5"},
        {1234.75, "1234.75"},
        {-1234.75, "-1234.75"},
        {1234567890123.0, "1234567890123"},
        {9007199254740991.0, "9007199254740991"},
        {-9007199254740991.0, "-9007199254740991"},
        // Integral from 2^53 up to 2^54: fixed form with a ".0" suffix.
        {9007199254740992.0, "9007199254740992.0"},
        {-9007199254740992.0, "-9007199254740992.0"},
        {1e16, "10000000000000000.0"},
        {18014398509481984.0, "18014398509481984.0"},
        {4503599627370495.5, "4503599627370495.5"},
        // Above 2^54: exponent form.
        {18014398509481988.0, "1.8014398509481988e+16"},
        {1152921504606846976.0, "1.152921504606847e+18"},
        {-1152921504606846976.0, "-1.152921504606847e+18"},
        {1e17, "1e+17"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        // Small magnitudes: fixed down to 1e-4, exponent form below.
        {0.001, "0.001"},
        {0.0001, "0.0001"},
        {-0.0001, "-0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {0.000015, "1.5e-05"},
        {-1e-7, "-1e-07"},
        {5e-324, "5e-324"},
        {kNaN, "null"},
        {kInf, "null"},
        {-kInf, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical(JSONValue(c.value)), c.text) << "value " << c.value;
    }
}

TEST(CanonicalJSONNumber, IntegerConstructorAndArrays) {
    EXPECT_EQ(canonical(JSONValue::integer(-42)), "-42");
    EXPECT_EQ(canonical(JSONValue::integer(std::numeric_limits<std::int64_t>::max())),
              "9.223372036854776e+18");
    EXPECT_EQ(canonical(JSONValue(Array{JSONValue(kNaN), JSONValue(1.0), JSONValue(-0.0)})),
              "[null,1,0]");
}

// The canonical text of any finite double must read back to exactly that double.
TEST(CanonicalJSONNumber, RandomDoublesRoundTrip) {
    std::mt19937_64 random(20240601);
    for (int i = 0; i < 200000; ++i) {
        uint64_t bits = random();
        double x;
        std::memcpy(&x, &bits, sizeof x);
        if (!std::isfinite(x)) continue;
        std::string text = canonical(JSONValue(x));
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), x) << text;
        // Integers and fixed forms never carry an exponent; exponent forms always do.
        bool exponent = text.find('e') != std::string::npos;
        double m = std::fabs(x);
        bool expectExponent = m > 18014398509481984.0 || (m != 0 && m < 1e-4);
        ASSERT_EQ(exponent, expectExponent) << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Strings

struct QuoteCase {
    std::string text;
    std::string quoted;
};

TEST(CanonicalJSONString, EscapeTable) {
    const QuoteCase cases[] = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\nb\tc\"d\\e", R"("a\nb\tc\"d\\e")"},
        {"\b\f\r", R"("\b\f\r")"},
        {std::string("\0", 1), R"("\u0000")"},
        {"\x01", R"("\u0001")"},
        {"\x0b", R"("\u000b")"},
        {"\x1b", R"("\u001b")"},
        {"\x1f", R"("\u001f")"},
        {"/ \x7f", "\"/ \x7f\""},
        {"\xC3\xA9", "\"\xC3\xA9\""},
        {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
        // Bytes next to a control character that a word-wise scan could mistake for escapes.
        {std::string("\0!\x21#]\x5d\x20 ", 8), "\"\\u0000!!#]]  \""},
        {"!!!!!!!!\x1f!!!!!!!", "\"!!!!!!!!\\u001f!!!!!!!\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(canonical(JSONValue(c.text)), c.quoted);
    }
    EXPECT_EQ(CanonicalJSON::data(JSONValue("\xC3\xA9")), std::string("\"\xC3\xA9\""));
    EXPECT_EQ(CanonicalJSON::data(JSONValue("\xC3\xA9")).size(), 4u);
}

// Every special byte at every offset of strings long enough to cross several 8-byte words.
TEST(CanonicalJSONString, EscapesAtEveryOffset) {
    const QuoteCase specials[] = {
        {"\"", R"(\")"}, {"\\", R"(\\)"}, {"\n", R"(\n)"},
        {std::string("\0", 1), R"(\u0000)"}, {"\x1f", R"(\u001f)"},
    };
    const std::string fillers[] = {"a", "\x7f", "\xC3\xA9"};
    for (const auto& filler : fillers) {
        for (const auto& special : specials) {
            for (size_t count = 0; count < 24; ++count) {
                for (size_t at = 0; at <= count; ++at) {
                    std::string text, expected = "\"";
                    for (size_t i = 0; i < count; ++i) {
                        if (i == at) {
                            text += special.text;
                            expected += special.quoted;
                        }
                        text += filler;
                        expected += filler;
                    }
                    if (at == count) {
                        text += special.text;
                        expected += special.quoted;
                    }
                    expected += '"';
                    ASSERT_EQ(canonical(JSONValue(text)), expected) << count << " " << at;
                }
            }
        }
    }
}

// An independent writer of the quoted form, one byte at a time: ill-formed UTF-8 is repaired
// first, then each byte is written or escaped by itself.
std::string referenceQuoted(std::string_view text) {
    const std::string valid = Unicode::isValidUTF8(text) ? std::string(text) : Unicode::repairUTF8(text);
    std::string out = "\"";
    for (unsigned char c : valid) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

// Bytes that stop a plain run (every control character, quote, backslash, well- and ill-formed
// non-ASCII) and their plain neighbours that a block-wise scan could confuse with them.
std::vector<std::string> specialTexts() {
    std::vector<std::string> list;
    for (int c = 0; c < 0x20; ++c) list.emplace_back(1, static_cast<char>(c));
    for (const char* s : {"\"", "\\", " ", "!", "#", "/", "[", "]", "\x7f", "\xC3\xA9", "\xE6\x97\xA5",
                          "\xF0\x9F\x98\x80", "\xFF", "\x80", "\xC3", "\xE6\x97", "\xED\xA0\x80", "\xC0\xAF"}) {
        list.emplace_back(s);
    }
    return list;
}

// A long ASCII text with no byte that needs an escape.
std::string plainText(size_t size) {
    static const std::string_view pattern = "The quick brown fox, 0123456789; jumps/over (the) lazy dog. ";
    std::string text;
    while (text.size() < size) text += pattern;
    text.resize(size);
    return text;
}

TEST(CanonicalJSONString, SpecialAtEveryPositionOfALongText) {
    const std::string base = plainText(160);
    for (const std::string& special : specialTexts()) {
        for (size_t at = 0; at <= 100; ++at) {
            // Once alone, and again with a second special one block and one byte later, so the scan
            // must pick up exactly where it stopped.
            std::string once = base;
            once.insert(at, special);
            ASSERT_EQ(canonical(JSONValue(once)), referenceQuoted(once)) << testing::PrintToString(special) << at;
            std::string twice = once;
            twice.insert(at + special.size() + 33, special);
            ASSERT_EQ(canonical(JSONValue(twice)), referenceQuoted(twice)) << testing::PrintToString(special) << at;
        }
    }
}

TEST(CanonicalJSONString, SpecialsAroundLargeOffsets) {
    const std::string base = plainText(70000);
    for (const std::string& special : {std::string("\""), std::string("\x01"), std::string("\xC3\xA9"),
                                       std::string("\xFF")}) {
        for (size_t power = 4096; power <= 65536; power *= 2) {
            for (size_t at : {power - 33, power - 32, power - 1, power, power + 1, power + 31}) {
                std::string text = base;
                text.insert(at, special);
                ASSERT_EQ(canonical(JSONValue(text)), referenceQuoted(text)) << testing::PrintToString(special) << at;
            }
        }
    }
}

// Random texts of lengths around the block sizes: uniform bytes (mostly ill-formed UTF-8), and
// mostly plain ASCII with rare escapes, well-formed characters and stray ill-formed bytes.
TEST(CanonicalJSONString, RandomBytesMatchTheReference) {
    std::mt19937 rng(20240611);
    const std::vector<std::string> specials = specialTexts();
    const size_t lengths[] = {0, 1, 7, 8, 9, 31, 32, 33, 63, 64, 65, 95, 96, 97, 127, 128, 129, 1000, 50000};
    for (size_t length : lengths) {
        for (int round = 0; round < 24; ++round) {
            std::string text;
            if (round % 3 == 0) {
                for (size_t i = 0; i < length; ++i) text += static_cast<char>(rng() & 0xFF);
            } else {
                const unsigned rarity = round % 3 == 1 ? 40 : 400;
                text = plainText(length);
                for (size_t i = 0; i < length; ++i) {
                    if (rng() % rarity == 0) text.replace(i, 1, specials[rng() % specials.size()]);
                }
            }
            ASSERT_EQ(canonical(JSONValue(text)), referenceQuoted(text)) << length << " " << round;
            // Keys go through the same writer.
            ASSERT_EQ(canonical(JSONValue(Object{{text, JSONValue(true)}})), std::string("{").append(referenceQuoted(text)).append(":true}"))
                << length << " " << round;
        }
    }
}

// Text that is mostly multi-byte characters (as in Chinese or Japanese output), with line feeds,
// quotes and, in some rounds, a stray ill-formed byte that may sit anywhere among them.
TEST(CanonicalJSONString, DenseMultiByteTextMatchesTheReference) {
    std::mt19937 rng(20240612);
    const std::vector<std::string> units = {"\xE4\xB8\xAD", "\xE6\x97\xA5", "\xC3\xA9", "\xF0\x9F\x98\x80", "a",
                                            " ", "\n", "\"", "\\", "\t"};
    const std::vector<std::string> illFormed = {"\xFF", "\x80", "\xE4\xB8", "\xF0\x9F\x98", "\xED\xA0\x80"};
    for (size_t length : {1u, 31u, 32u, 33u, 100u, 4096u, 70000u}) {
        for (int round = 0; round < 12; ++round) {
            std::string text;
            while (text.size() < length) {
                // Multi-byte characters four times in five, so runs between escapes are short.
                text += rng() % 5 != 0 ? units[rng() % 4] : units[4 + rng() % (units.size() - 4)];
            }
            if (round % 2 == 1) text.insert(rng() % (text.size() + 1), illFormed[rng() % illFormed.size()]);
            ASSERT_EQ(canonical(JSONValue(text)), referenceQuoted(text)) << length << " " << round;
        }
    }
}

// Ill-formed UTF-8 can only come from values built in memory; it is written as U+FFFD so the
// canonical text stays valid JSON.
TEST(CanonicalJSONString, IllFormedUTF8BecomesReplacementCharacter) {
    const QuoteCase cases[] = {
        {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
        {"\xC3", "\"\xEF\xBF\xBD\""},
        {"\xED\xA0\x80\n", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\\n\""},
        // Ill-formed bytes after a long ASCII run and after well-formed non-ASCII text.
        {"abcdefghij\xC3(\t", "\"abcdefghij\xEF\xBF\xBD(\\t\""},
        {"\xC3\xA9 ok \xFF\"", "\"\xC3\xA9 ok \xEF\xBF\xBD\\\"\""},
    };
    for (const auto& c : cases) {
        std::string text = canonical(JSONValue(c.text));
        EXPECT_EQ(text, c.quoted);
        EXPECT_TRUE(JSONValue::parse(text).has_value());
    }
    EXPECT_EQ(canonical(JSONValue(Object{{"\xFF", JSONValue(true)}})), "{\"\xEF\xBF\xBD\":true}");
}

// ---------------------------------------------------------------------------------------------
// Objects and key order

TEST(CanonicalJSONObject, SortsKeysWhateverTheInsertionOrder) {
    std::vector<std::pair<std::string, JSONValue>> members = {
        {"b", JSONValue::integer(1)},
        {"a", JSONValue(Array{JSONValue(true), JSONValue(), JSONValue("x")})},
        {"aa", JSONValue("y")},
        {"B", JSONValue(Object{})},
        {"_", JSONValue(Array{})},
        {"\xC3\xA9", JSONValue(false)},
    };
    const std::string expected =
        R"({"B":{},"_":[],"a":[true,null,"x"],"aa":"y","b":1,")" "\xC3\xA9" R"(":false})";
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
        Object object;
        for (size_t i : order) object.emplace(members[i].first, members[i].second);
        ASSERT_EQ(canonical(JSONValue(object)), expected);
    } while (std::next_permutation(order.begin(), order.end()));

    auto parsed = JSONValue::parse(R"({"b":1,"a":[true,null,"x"]})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(canonical(*parsed), R"({"a":[true,null,"x"],"b":1})");
    EXPECT_EQ(canonical(JSONValue(Object{})), "{}");
    EXPECT_EQ(canonical(JSONValue(Array{})), "[]");
}

// Keys sort by the code points of their NFC form, not by their bytes as given.
TEST(CanonicalJSONObject, OrdersByNormalizedCodePoints) {
    struct Case {
        std::vector<std::string> keys;  // in the expected order
    };
    const Case cases[] = {
        {{"B", "_", "a", "aa"}},
        {{"a", "ab", "b"}},
        // e + combining acute is U+00E9 in NFC, which sorts after "z" (its raw bytes would not).
        {{"f", "z", "e\xCC\x81"}},
        // U+1100 U+1161 compose to U+AC00: after U+1200, before U+AC01.
        {{"\xE1\x88\x80", "\xE1\x84\x80\xE1\x85\xA1", "\xEA\xB0\x81"}},
        // Code point order, not UTF-16 order: U+FFFD before U+1F600.
        {{"\xEF\xBF\xBD", "\xF0\x9F\x98\x80"}},
    };
    for (const auto& c : cases) {
        Object object;
        for (auto it = c.keys.rbegin(); it != c.keys.rend(); ++it) object.emplace(*it, JSONValue());
        std::string expected = "{";
        for (const auto& key : c.keys) {
            if (expected.size() > 1) expected += ',';
            expected += '"' + key + "\":null";
        }
        expected += '}';
        EXPECT_EQ(canonical(JSONValue(object)), expected);
    }
}

TEST(CanonicalJSONObject, CanonicallyEquivalentKeysAreOneKey) {
    const std::string composed = "\xC3\xA9";       // U+00E9
    const std::string decomposed = "e\xCC\x81";    // e U+0301
    Object object;
    object.emplace(decomposed, JSONValue::integer(1));
    EXPECT_FALSE(object.emplace(composed, JSONValue::integer(2)).second);
    ASSERT_EQ(object.size(), 1u);
    // The first spelling stays and is the one written.
    EXPECT_EQ(canonical(JSONValue(object)), "{\"" + decomposed + "\":1}");
    JSONValue value(object);
    ASSERT_NE(value[composed], nullptr);
    EXPECT_EQ(value[composed]->intValue(), 1);
}

// ---------------------------------------------------------------------------------------------
// Views

TEST(JSONValueViews, IntValue) {
    struct Case {
        JSONValue value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {JSONValue(3.7), 3},
        {JSONValue(-3.7), -3},
        {JSONValue(9e18), 9000000000000000000},
        {JSONValue(-9e18), -9000000000000000000},
        {JSONValue(1e19), std::nullopt},
        {JSONValue(-1e19), std::nullopt},
        {JSONValue(9.0000000000000020e18), std::nullopt},
        {JSONValue(kNaN), std::nullopt},
        {JSONValue(kInf), std::nullopt},
        {JSONValue("5"), std::nullopt},
        {JSONValue(true), std::nullopt},
        {JSONValue(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.intValue(), c.expected) << canonical(c.value);
}

TEST(JSONValueViews, NoConversionBetweenCases) {
    const JSONValue one(1.0);
    EXPECT_EQ(one.boolValue(), std::nullopt);
    EXPECT_EQ(one.stringValue(), std::nullopt);
    EXPECT_EQ(one.doubleValue(), 1.0);
    EXPECT_FALSE(one.isNull());
    EXPECT_EQ(JSONValue(true).doubleValue(), std::nullopt);
    EXPECT_EQ(JSONValue("1").doubleValue(), std::nullopt);
    EXPECT_EQ(JSONValue("1").stringValue(), "1");
    EXPECT_TRUE(JSONValue().isNull());
    EXPECT_TRUE(JSONValue(nullptr).isNull());
    EXPECT_EQ(JSONValue(Array{}).objectValue(), nullptr);
    EXPECT_EQ(JSONValue(Object{}).arrayValue(), nullptr);

    const JSONValue object(Object{{"k", JSONValue("v")}});
    ASSERT_NE(object["k"], nullptr);
    EXPECT_EQ(object["k"]->stringValue(), "v");
    EXPECT_EQ(object["missing"], nullptr);
    EXPECT_EQ(JSONValue(Array{JSONValue("k")})["k"], nullptr);
    EXPECT_EQ(JSONValue("k")["k"], nullptr);

    EXPECT_EQ(canonical(JSONValue::strings({"a", "b\n"})), R"(["a","b\n"])");
    EXPECT_EQ(JSONValue::strings({}).kind(), JSONValue::Kind::Array);
}

// ---------------------------------------------------------------------------------------------
// Equality

TEST(JSONValueEquality, Semantics) {
    EXPECT_EQ(JSONValue(0.0), JSONValue(-0.0));
    EXPECT_NE(JSONValue(kNaN), JSONValue(kNaN));
    EXPECT_NE(JSONValue(Array{JSONValue(kNaN)}), JSONValue(Array{JSONValue(kNaN)}));
    EXPECT_NE(JSONValue(1.0), JSONValue(true));
    EXPECT_NE(JSONValue(), JSONValue(false));
    EXPECT_NE(JSONValue("1"), JSONValue(1.0));
    EXPECT_EQ(JSONValue(), JSONValue(nullptr));
    EXPECT_NE(JSONValue(Array{JSONValue(1.0), JSONValue(2.0)}),
              JSONValue(Array{JSONValue(2.0), JSONValue(1.0)}));
    EXPECT_NE(JSONValue(Array{JSONValue(1.0)}), JSONValue(Array{JSONValue(1.0), JSONValue(1.0)}));

    Object a{{"x", JSONValue(1.0)}, {"y", JSONValue(Object{{"z", JSONValue()}})}};
    Object b{{"y", JSONValue(Object{{"z", JSONValue()}})}, {"x", JSONValue(1.0)}};
    EXPECT_EQ(JSONValue(a), JSONValue(b));
    b["x"] = JSONValue(2.0);
    EXPECT_NE(JSONValue(a), JSONValue(b));
    EXPECT_NE(JSONValue(Object{{"x", JSONValue()}}), JSONValue(Object{{"x2", JSONValue()}}));
    EXPECT_NE(JSONValue(a), JSONValue(Object{{"x", JSONValue(1.0)}}));

    // Maps with equivalent key spellings hold the same key set.
    EXPECT_EQ(JSONValue(Object{{"e\xCC\x81", JSONValue(1.0)}}),
              JSONValue(Object{{"\xC3\xA9", JSONValue(1.0)}}));
}

// ---------------------------------------------------------------------------------------------
// Parsing

TEST(JSONValueParse, AcceptedInputs) {
    struct Case {
        std::string input;
        JSONValue expected;
    };
    const Case cases[] = {
        {"42", JSONValue(42.0)},
        {"true", JSONValue(true)},
        {"false", JSONValue(false)},
        {"1", JSONValue(1.0)},
        {"0", JSONValue(0.0)},
        {"null", JSONValue()},
        {"-0", JSONValue(0.0)},
        {R"("x")", JSONValue("x")},
        {" [1, 2.5, -3e2] ", JSONValue(Array{JSONValue(1.0), JSONValue(2.5), JSONValue(-300.0)})},
        {"18446744073709551615", JSONValue(18446744073709551615.0)},
        {"-9223372036854775808", JSONValue(-9223372036854775808.0)},
        {"1.5e300", JSONValue(1.5e300)},
        {R"("a\u00e9\ud83d\ude00\n\/")", JSONValue("a\xC3\xA9\xF0\x9F\x98\x80\n/")},
        {R"({"a":{"b":[{}]},"c":null})",
         JSONValue(Object{{"a", JSONValue(Object{{"b", JSONValue(Array{JSONValue(Object{})})}})},
                          {"c", JSONValue()}})},
    };
    for (const auto& c : cases) {
        auto parsed = JSONValue::parse(c.input);
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(*parsed, c.expected) << c.input;
        EXPECT_EQ(parsed->kind(), c.expected.kind()) << c.input;
    }
}

TEST(JSONValueParse, RejectedInputs) {
    const std::string cases[] = {
        "",
        "   ",
        "{",
        "[1,]",
        R"({"a":1,})",
        "[1] x",
        "{} {}",
        "'a'",
        "NaN",
        "01",
        "1e400",
        "-1e400",
        "18446744073709551616",
        "\"\xFF\"",
        "\"\xC3\"",
        "\"a\nb\"",
        std::string("\"a\0\"", 4),
        std::string(2000, '[') + std::string(2000, ']'),
        std::string(100000, '['),
        std::string(100000, '{'),
    };
    for (const auto& input : cases) {
        EXPECT_FALSE(JSONValue::parse(input).has_value()) << input.substr(0, 40);
    }
}

TEST(JSONValueParse, ModerateNestingIsAccepted) {
    const size_t depth = 500;
    auto parsed = JSONValue::parse(std::string(depth, '[') + std::string(depth, ']'));
    ASSERT_TRUE(parsed.has_value());
    size_t levels = 0;
    for (const JSONValue* v = &*parsed; const Array* array = v->arrayValue(); v = &array->front()) {
        ++levels;
        if (array->empty()) break;
    }
    EXPECT_EQ(levels, depth);
}

// Of two equivalent keys the first in document order survives, with its spelling and value.
TEST(JSONValueParse, DuplicateKeysKeepTheFirstMember) {
    struct Case {
        std::string input;
        std::string canonical;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", R"({"a":1})"},
        {R"({"a":1,"b":0,"a":{"x":1}})", R"({"a":1,"b":0})"},
        {R"({"e\u0301":1,"\u00e9":2})", "{\"e\xCC\x81\":1}"},
        {R"({"\u00e9":2,"e\u0301":1})", "{\"\xC3\xA9\":2}"},
    };
    for (const auto& c : cases) {
        auto parsed = JSONValue::parse(c.input);
        ASSERT_TRUE(parsed.has_value()) << c.input;
        EXPECT_EQ(canonical(*parsed), c.canonical);
    }
}

TEST(JSONValueParse, CanonicalTextReadsBackToTheSameValue) {
    const std::string input =
        R"({"id":"7","m":"fs.put","p":{"path":"/tmp/\u00e9 x","n":[0.1,-2,1e-7,9007199254740993,)"
        R"(1.152921504606847e18,true,false,null],"s":"tab\tquote\"ctl\u0001"}})";
    auto first = JSONValue::parse(input);
    ASSERT_TRUE(first.has_value());
    std::string text = canonical(*first);
    auto second = JSONValue::parse(text);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(canonical(*second), text);
    EXPECT_EQ(text,
              "{\"id\":\"7\",\"m\":\"fs.put\",\"p\":{\"n\":[0.1,-2,1e-07,9007199254740992.0,"
              "1.152921504606847e+18,true,false,null],\"path\":\"/tmp/\xC3\xA9 x\","
              "\"s\":\"tab\\tquote\\\"ctl\\u0001\"}}");
}

// ---------------------------------------------------------------------------------------------
// The reader against a DOM reference
//
// parse walks simdjson's On-Demand iterator, which checks only what it is asked to visit. The
// reference below is the plain conversion of simdjson's DOM (which checks the whole document
// before anything is converted); for every input both must accept or reject alike and give the
// same value, down to the sign of zero and the spelling of each kept key.

void convertDom(simdjson::dom::element element, JSONValue& out);

void convertDomObject(simdjson::dom::object object, JSONValue& out) {
    out = Object{};
    Object& map = *out.objectValue();
    for (auto field : object) {
        auto hint = map.lower_bound(field.key);
        if (hint != map.end() && !map.key_comp()(field.key, hint->first)) continue;
        auto it = map.emplace_hint(hint, std::piecewise_construct, std::forward_as_tuple(field.key),
                                   std::forward_as_tuple());
        convertDom(field.value, it->second);
    }
}

void convertDom(simdjson::dom::element element, JSONValue& out) {
    using simdjson::dom::element_type;
    switch (element.type()) {
    case element_type::NULL_VALUE:
        out = nullptr;
        return;
    case element_type::BOOL:
        out = element.get_bool().value_unsafe();
        return;
    case element_type::INT64:
        out = JSONValue::integer(element.get_int64().value_unsafe());
        return;
    case element_type::UINT64:
        out = static_cast<double>(element.get_uint64().value_unsafe());
        return;
    case element_type::DOUBLE:
        out = element.get_double().value_unsafe();
        return;
    case element_type::STRING:
        out = element.get_string().value_unsafe();
        return;
    case element_type::ARRAY: {
        Array list;
        const simdjson::dom::array array = element.get_array().value_unsafe();
        for (auto child : array) {
            list.emplace_back();
            convertDom(child, list.back());
        }
        out = std::move(list);
        return;
    }
    case element_type::OBJECT:
        convertDomObject(element.get_object().value_unsafe(), out);
        return;
    }
}

std::optional<JSONValue> parseWithDom(std::string_view text) {
    static simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size(), true).get(root)) return std::nullopt;
    JSONValue value;
    convertDom(root, value);
    return value;
}

// Equality that also tells -0 from 0 and one key spelling from an equivalent one.
bool identical(const JSONValue& a, const JSONValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
    case JSONValue::Kind::Number: {
        const double x = *a.doubleValue();
        const double y = *b.doubleValue();
        return std::memcmp(&x, &y, sizeof(double)) == 0;
    }
    case JSONValue::Kind::Array:
        return std::equal(a.arrayValue()->begin(), a.arrayValue()->end(), b.arrayValue()->begin(),
                          b.arrayValue()->end(), identical);
    case JSONValue::Kind::Object:
        return std::equal(a.objectValue()->begin(), a.objectValue()->end(),
                          b.objectValue()->begin(), b.objectValue()->end(),
                          [](const auto& x, const auto& y) {
                              return x.first == y.first && identical(x.second, y.second);
                          });
    default:
        return a == b;
    }
}

constexpr size_t kPage = 4096;

// Bytes placed right after the text: what the reader may see past the end when it parses in place.
constexpr char kTrailers[] = {' ', ']', '}', ',', '"', '1', ':', '[', '\0'};

// Checks one text against the reference, read from a std::string and from memory followed by
// each trailer, both where the read-ahead stays in the page and where it does not.
::testing::AssertionResult matchesDom(const std::string& text) {
    const auto expected = parseWithDom(text);
    std::vector<std::string_view> views{text};
    const size_t half = (text.size() / kPage + 2) * kPage;
    std::vector<std::unique_ptr<char, decltype(&std::free)>> buffers;
    for (char trailer : kTrailers) {
        auto* mem = static_cast<char*>(std::aligned_alloc(kPage, 2 * half));
        buffers.emplace_back(mem, &std::free);
        std::memset(mem, trailer, 2 * half);
        std::memcpy(mem, text.data(), text.size());
        views.emplace_back(mem, text.size());
        // In the second half, ending 8 bytes before a page boundary: the read-ahead would cross it.
        char* late = mem + 2 * half - 8 - text.size();
        std::memcpy(late, text.data(), text.size());
        views.emplace_back(late, text.size());
    }
    // Read in place from a buffer that carries the reader's padding: the same outcome as a copy.
    std::string padded = text + std::string(JSONValue::kParsePadding, ' ');
    const auto inPlace = JSONValue::parsePadded(std::string_view(padded.data(), text.size()));
    const auto copied = JSONValue::parse(text);
    if (inPlace.has_value() != copied.has_value() || (inPlace && !identical(*inPlace, *copied))) {
        return ::testing::AssertionFailure() << "read in place differs from the padded copy";
    }
    for (size_t i = 0; i < views.size(); ++i) {
        const auto actual = JSONValue::parse(views[i]);
        if (actual.has_value() != expected.has_value()) {
            return ::testing::AssertionFailure()
                   << (expected ? "rejected" : "accepted") << " (layout " << i << ")";
        }
        if (actual && !identical(*actual, *expected)) {
            return ::testing::AssertionFailure()
                   << "different value: " << canonical(*actual) << " vs " << canonical(*expected);
        }
    }
    return ::testing::AssertionSuccess();
}

std::string shown(const std::string& text) {
    std::string out;
    for (unsigned char c : text.substr(0, 400)) {
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string nested(size_t depth, const std::string& open, const std::string& close,
                   const std::string& inner) {
    std::string out;
    for (size_t i = 0; i < depth; ++i) out += open;
    out += inner;
    for (size_t i = 0; i < depth; ++i) out += close;
    return out;
}

TEST(JSONValueParseAgainstDom, EdgeCases) {
    std::vector<std::string> cases = {
        "",
        " ",
        "\n\t\r ",
        "\v1",
        "1",
        " 1 ",
        "-0",
        "-0.0",
        "0e5",
        "-0e-5",
        "1 2",
        "1,",
        "[1]]",
        "[[1]",
        "{}}",
        "{{}",
        "true",
        "false",
        "null",
        " true ",
        "truex",
        "tru",
        "nul",
        "nulll",
        "true1",
        "true,",
        "[true,false,null]",
        "[truex]",
        "[nul]",
        "{\"a\":tru}",
        "{\"a\":nullx}",
        "[-]",
        "[--1]",
        "[+1]",
        "[.5]",
        "[1.]",
        "[1e]",
        "[01]",
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "-18446744073709551615",
        "99999999999999999999",
        "10000000000000000000",
        "[9223372036854775808,-9223372036854775809,18446744073709551616]",
        "[-9223372036854775808]",
        "1e308",
        "1e309",
        "-1e309",
        "1e-400",
        "-1e-400",
        "[1e400]",
        "4.9e-324",
        "2.2250738585072011e-308",
        "0.1e1",
        "123456789012345678901234567890e-10",
        "1E+2",
        "1e+",
        "3.14159265358979323846264338327950288419716939937510582097494459230781640628620899",
        std::string("1") + std::string(1200, '0'),
        std::string("0.") + std::string(1500, '0') + "1",
        "[" + std::string("0.") + std::string(1500, '0') + "1]",
        "[1" + std::string(1200, '0') + "]",
        "\"\"",
        "\"a\\u0000b\"",
        "[\"\\u0000\"]",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800\\u0041\"",
        "\"\\ud83d\\ude00\"",
        "\"\\x\"",
        "\"\\u12\"",
        "\"\\u12g4\"",
        "\"\\\"",
        "\"a\\\"b\"",
        "\"\\/\\b\\f\\n\\r\\t\"",
        "\"\xC3\xA9\"",
        "\"\xE2\x82\"",
        "\"\xED\xA0\x80\"",
        "\"\xC0\xAF\"",
        "\"\xF4\x90\x80\x80\"",
        "\"\xFF\"",
        "{\"\xFF\":1}",
        "{\"a\xC3\":1}",
        "[1]\xFF",
        "\xEF\xBB\xBF[1]",
        "[1,\xC3\xA9]",
        "[1]  \xC3",
        "\"a\x01\"",
        "\"\x7F\"",
        "\"\t\"",
        std::string("\"a\0b\"", 5),
        std::string("[1]\0", 4),
        std::string("\0", 1),
        "{\"a\":1,\"a\":2}",
        "{\"a\":1,\"a\":[1,]}",
        "{\"a\":1,\"a\":1e400}",
        "{\"a\":1,\"a\":\"\\x\"}",
        "{\"a\":1,\"a\":\"\xFF\"}",
        "{\"a\":1,\"a\":{\"b\":tru}}",
        "{\"a\":1,\"a\":99999999999999999999}",
        "{\"e\\u0301\":1,\"\\u00e9\":2}",
        "{\"\xC3\xA9\":1,\"e\xCC\x81\":2}",
        "{\"a\\u0000\":1,\"a\":2}",
        "{\"\\x\":1}",
        "{\"\\ud800\":1}",
        "{\"\\u00e9\":1,\"\xC3\xA9\":2}",
        "{\"\xC3\":1}",
        "[\"a\":1]",
        "{\"a\":\"b\":1}",
        "{\"a\":1,\"b\"}",
        "{\"a\" 1}",
        "{\"a\"::1}",
        "{1:1}",
        "{\"a\":1 \"b\":2}",
        "{,}",
        "[,]",
        "[,1]",
        "[1 2]",
        "[1,,2]",
        "{\"a\":}",
        "[\"a\"x]",
        "[\"a\":1]",
        "{\"a\",1}",
        "[1}",
        "{\"a\":1]",
        "[{]",
        "[{\"a\":1]",
        "{\"a\":[1}",
        "[]",
        "{}",
        "[[]]",
        "[{}]",
        "{\"\":{}}",
        "  [ 1 , { \"a\" : [ ] } ]  ",
        "\"x\" \"y\"",
        "\"x\"1",
        "\"x\",",
    };
    for (size_t depth : {1022, 1023, 1024, 1025, 1026}) {
        cases.push_back(nested(depth, "[", "]", ""));
        cases.push_back(nested(depth, "[", "]", "1"));
        cases.push_back(nested(depth - 1, "[", "]", "{}"));
        cases.push_back(nested(depth - 1, "[", "]", "{\"a\":1}"));
        cases.push_back(nested(depth, "{\"a\":", "}", "1"));
        cases.push_back(nested(depth / 2, "[{\"k\":", "}]", "[]"));
        cases.push_back("{\"a\":0,\"a\":" + nested(depth - 1, "[", "]", "") + "}");
    }
    // Every byte after a backslash, and \u escapes around the surrogate ranges, alone and in pairs.
    for (int c = 0; c < 256; ++c) {
        cases.push_back("[\"a\\" + std::string(1, static_cast<char>(c)) + "b\"]");
        cases.push_back("{\"\\" + std::string(1, static_cast<char>(c)) + "\":0}");
    }
    const char* const units[] = {"0000", "001f", "007f", "0080", "07ff", "0800",
                                 "d7ff", "d800", "dbff", "dc00", "dfff", "e000",
                                 "fffd", "ffff", "D83D", "DE00", "12",   "zz00"};
    for (const char* first : units) {
        cases.push_back(std::string("\"\\u") + first + "\"");
        for (const char* second : units)
            cases.push_back(std::string("[\"\\u") + first + "\\u" + second + "x\"]");
    }
    for (const auto& text : cases) EXPECT_TRUE(matchesDom(text)) << shown(text);
}

TEST(JSONValueParseAgainstDom, CorpusFilesAndTheirCuts) {
    const std::filesystem::path corpus =
        std::filesystem::path(QUILLORY_TEST_DATA) / ".." / ".." / "fuzz" / "corpus";
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        ++files;
        EXPECT_TRUE(matchesDom(text)) << entry.path();
        for (size_t cut = 0; cut < text.size(); ++cut) {
            EXPECT_TRUE(matchesDom(text.substr(0, cut))) << entry.path() << " cut at " << cut;
        }
    }
    EXPECT_GT(files, 0u);
}

// Small random documents, some intact, most damaged.
class RandomJSON {
public:
    explicit RandomJSON(unsigned seed) : rng_(seed) {}

    std::string document() {
        std::string out;
        value(out, 0);
        return out;
    }

    std::string damaged(std::string text) {
        const int edits = pick(4);
        for (int i = 0; i < edits && !text.empty(); ++i) {
            const size_t at = static_cast<size_t>(pick(static_cast<int>(text.size())));
            switch (pick(5)) {
            case 0:
                text.resize(at);
                break;
            case 1:
                text[at] = static_cast<char>(pick(256));
                break;
            case 2:
                text.insert(at, junk());
                break;
            case 3:
                text.erase(at, 1);
                break;
            default:
                text.insert(at, text.substr(at, static_cast<size_t>(pick(8))));
                break;
            }
        }
        return text;
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

    std::string junk() {
        static const char* const pieces[] = {
            "]",    "}",        "[",    "{",  ",", ":", "\"", "\\", "\\u", "\\ud800", "\xFF",
            "\xC3", "\xE2\x82", "\x01", "\n", " ", "0", "-",  "e",  ".",   "true",    "n"};
        return pieces[pick(static_cast<int>(std::size(pieces)))];
    }

    void space(std::string& out) {
        static const char* const spaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        out += spaces[pick(static_cast<int>(std::size(spaces)))];
    }

    void string(std::string& out) {
        static const char* const pieces[] = {"a",
                                             "key",
                                             "\xC3\xA9",
                                             "e\xCC\x81",
                                             "\\u00e9",
                                             "e\\u0301",
                                             "\\n",
                                             "\\\"",
                                             "\\\\",
                                             "\\u0000",
                                             "\\ud83d\\ude00",
                                             "\xF0\x9F\x98\x80",
                                             "/",
                                             "\\/",
                                             " ",
                                             "\xE4\xB8\xAD",
                                             "\\t",
                                             "x\\u001f"};
        out += '"';
        for (int n = pick(4); n > 0; --n) out += pieces[pick(static_cast<int>(std::size(pieces)))];
        out += '"';
    }

    void number(std::string& out) {
        static const char* const numbers[] = {"0",
                                              "-0",
                                              "1",
                                              "-1",
                                              "42",
                                              "0.5",
                                              "-2.5e-3",
                                              "1e308",
                                              "1E+2",
                                              "123456789",
                                              "9223372036854775807",
                                              "9223372036854775808",
                                              "18446744073709551615",
                                              "-9223372036854775808",
                                              "4.9e-324",
                                              "0.1",
                                              "1e-7",
                                              "12345678901234567890"};
        out += numbers[pick(static_cast<int>(std::size(numbers)))];
    }

    void value(std::string& out, int depth) {
        space(out);
        switch (depth > 4 ? pick(4) : pick(7)) {
        case 0:
            number(out);
            break;
        case 1:
            string(out);
            break;
        case 2:
            out += pick(2) ? "true" : "false";
            break;
        case 3:
            out += "null";
            break;
        case 4:
        case 5: {
            out += '[';
            for (int n = pick(4), i = 0; i < n; ++i) {
                if (i > 0) out += ',';
                value(out, depth + 1);
            }
            space(out);
            out += ']';
            break;
        }
        default: {
            out += '{';
            for (int n = pick(4), i = 0; i < n; ++i) {
                if (i > 0) out += ',';
                space(out);
                string(out);
                space(out);
                out += ':';
                value(out, depth + 1);
            }
            space(out);
            out += '}';
            break;
        }
        }
        space(out);
    }

    std::mt19937 rng_;
};

TEST(JSONValueParseAgainstDom, RandomAndDamagedDocuments) {
    RandomJSON random(20261215);
    size_t accepted = 0;
    for (int i = 0; i < 4000; ++i) {
        const std::string intact = random.document();
        const std::string text = i % 4 == 0 ? intact : random.damaged(intact);
        if (parseWithDom(text)) ++accepted;
        ASSERT_TRUE(matchesDom(text)) << shown(text);
    }
    // Both outcomes must be well represented for the comparison to mean anything.
    EXPECT_GT(accepted, 1000u);
    EXPECT_LT(accepted, 3500u);
}

// A long string with and without escapes, at every placement of the one escape near its end.
TEST(JSONValueParseAgainstDom, LongStrings) {
    const std::string body(70000, 'x');
    for (size_t tail = 0; tail < 40; ++tail) {
        std::string text = "{\"data\":\"" + body.substr(0, body.size() - tail) + "\\n" +
                           std::string(tail, 'y') + "\"}";
        ASSERT_TRUE(matchesDom(text)) << tail;
        text = "[\"" + body.substr(0, body.size() - tail) + "\xFF" + std::string(tail, 'y') + "\"]";
        ASSERT_TRUE(matchesDom(text)) << tail;
    }
    ASSERT_TRUE(matchesDom("\"" + body + "\""));
    ASSERT_TRUE(matchesDom("\"" + body + "\"   "));
}

}  // namespace
}  // namespace quillory
