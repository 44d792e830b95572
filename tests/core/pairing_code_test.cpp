#include "core/pairing_code.h"

#include <gtest/gtest.h>

#include <set>

#include "core/base64url.h"

namespace quillory {

void PrintTo(const PairingCode& code, std::ostream* os) { *os << code.encoded(); }

namespace {

using std::nullopt;

constexpr const char* kRelayKey = "Kay64UG8yvCyLhqU000LxzYeUm0L_hLIl5S8kyKWbdc";
constexpr const char* kMacId = "k5ttbwd4xoqhu3zgtzhlcuqnua";
constexpr const char* kXPub = "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8";
constexpr const char* kEdPub = "A6EHv_POEL4dcN0Y50vAmWfk1jCbpQ1fHdyGZBJVMbg";
constexpr const char* kToken = "oKGio6SlpqeoqaqrrK2urw";

PairingCode sample(std::string endpoint, std::string_view name = "Ada's Mac") {
    return PairingCode::withMacName(std::move(endpoint), kRelayKey, kMacId, kXPub, kEdPub, kToken,
                                    name);
}

TEST(PairingCode, TextFormIsThePrefixAndTheSevenFieldsJoinedByDots) {
    const PairingCode code = sample("relay.example.com:8443", "Mac");
    EXPECT_EQ(code.macNameEncoded, "TWFj");
    EXPECT_EQ(code.encoded(), std::string("QY1.relay.example.com:8443.") + kRelayKey + "." + kMacId +
                                  "." + kXPub + "." + kEdPub + "." + kToken + ".TWFj");
}

TEST(PairingCode, EncodedTextParsesBackToAnEqualRecord) {
    const PairingCode codes[] = {
        sample("relay.example.com:8443"),
        sample("10.0.0.5:8443"),
        sample("[::1]:9000"),
        sample("localhost"),
        sample("a.b.c.d.e.f.g.h:1"),  // more dots in the endpoint than fixed fields
        sample("relay:8443", "山田のMacBook Pro 🍎"),
        sample("relay:8443", "Zoë’s “Mac”"),
        // Fields are taken as they are: no alphabet or length checks.
        PairingCode{"h", "k", "m", "x", "e", "t", "n"},
    };
    for (const auto& code : codes) {
        EXPECT_EQ(PairingCode::parse(code.encoded()), code) << code.encoded();
    }
}

TEST(PairingCode, DisplayNameRoundTripsThroughItsEncodedForm) {
    for (std::string_view name : {"Mac", "Ada's Mac", "山田のMacBook", "🍎 é\u0301", "a+b/c?"}) {
        const PairingCode code = sample("r:1", name);
        EXPECT_EQ(code.macName(), name);
        // URL-safe alphabet without padding: the field never holds "." "+" "/" or "=".
        EXPECT_EQ(code.macNameEncoded.find_first_of(".+/="), std::string::npos) << name;
    }
}

TEST(PairingCode, MacNameFallsBackToTheEncodedTextWhenItDoesNotDecode) {
    struct Case {
        const char* encoded;
        const char* expected;
    };
    const Case cases[] = {
        {"not*base64", "not*base64"},  // outside both alphabets
        {"QUJDR", "QUJDR"},            // five characters: malformed length
        {"_w", "_w"},                  // decodes to 0xFF, which is not UTF-8
        {"QUJD", "ABC"},
    };
    for (const auto& c : cases) {
        PairingCode code{"h", "k", "m", "x", "e", "t", c.encoded};
        EXPECT_EQ(code.macName(), c.expected) << c.encoded;
    }
}

TEST(PairingCode, ParseToleratesSurroundingWhiteSpaceAndQuotes) {
    const PairingCode code = sample("relay.example.com:8443");
    const std::string text = code.encoded();
    const std::string accepted[] = {
        "\"" + text + "\"",
        "'" + text + "'",
        "  \"" + text + "\"\n",
        "\t" + text + "\r\n",
        "\u3000" + text + "\u2028",  // Unicode white space counts too
        "\"'" + text + "'\"",
    };
    for (const auto& t : accepted) EXPECT_EQ(PairingCode::parse(t), code) << t;
}

TEST(PairingCode, ParseRefusesEveryMalformedShape) {
    const std::string good = sample("relay:8443").encoded();
    const std::string tail = std::string(kRelayKey) + "." + kMacId + "." + kXPub + "." + kEdPub +
                             "." + kToken + ".TWFj";
    const std::string refused[] = {
        "",
        "QY1",
        "QY1.",
        "qy1.relay:8443." + tail,                  // prefix is case-sensitive
        "QY1relay:8443." + tail,                   // "QY1" not followed by "."
        "QY2.relay:8443." + tail,
        "\" " + good + "\"",                       // space inside the quotes, before the prefix
        "x" + good,
        good + ".",                                // empty last part
        "QY1." + tail,                             // only six parts
        "QY1.." + tail,                            // empty endpoint
        "QY1.relay:8443.." + std::string(kMacId) + "." + kXPub + "." + kEdPub + "." + kToken + ".TWFj",
        "QY1.relay:8443." + std::string(kRelayKey) + "." + kMacId + "." + kXPub + "." + kEdPub +
            ".." + "TWFj",                         // empty token
        "QY1.......",                              // seven empty parts
    };
    for (const auto& t : refused) EXPECT_EQ(PairingCode::parse(t), nullopt) << t;
}

TEST(PairingCode, FindLocatesTheCodeInsideTheClipboardBlock) {
    const PairingCode code = sample("relay.example.com:8443");
    const std::string block = PairingCode::clipboardText(
        code.encoded(), "Run this one line on your machine and tell me what it says:",
        "(A Quillory pairing code — good for 10 minutes, once.)");
    EXPECT_EQ(PairingCode::find(block), code);

    // An earlier word that only looks like a code is skipped.
    const std::string decoy = "see QY1.broken and then '" + code.encoded() + "' please";
    EXPECT_EQ(PairingCode::find(decoy), code);

    // No word parses: the whole text is tried, which admits an endpoint holding a space.
    const PairingCode spaced = sample("my relay:8443");
    EXPECT_EQ(PairingCode::find("  " + spaced.encoded() + "\n"), spaced);

    EXPECT_EQ(PairingCode::find("no code here"), nullopt);
    EXPECT_EQ(PairingCode::find(""), nullopt);
}

TEST(PairingCode, ClipboardTextWrapsTheCodeInTheAgentCommandLine) {
    EXPECT_EQ(PairingCode::clipboardText("QY1.a.b.c.d.e.f.g", "Lead:", "(note)"),
              "Lead:\n\nquillory-agent pair \"QY1.a.b.c.d.e.f.g\"\n\n(note)\n");
}

TEST(PairingCode, NewTokensAre16RandomBytesInBase64URL) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string token = PairingCode::newToken();
        ASSERT_EQ(token.size(), 22u);
        EXPECT_EQ(token.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << token;
        auto bytes = Base64URL::decode(token);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->size(), 16u);
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace quillory
