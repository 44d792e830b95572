#include "core/json_value.h"

#include "core/unicode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
            ASSERT_EQ(canonical(JSONValue(Object{{text, JSONValue(true)}})), "{" + referenceQuoted(text) + ":true}")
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

}  // namespace
}  // namespace quillory
