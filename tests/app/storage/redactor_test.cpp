#include "app/storage/redactor.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillory {
namespace {

std::string run(char c, std::size_t count) { return std::string(count, c); }

// 64 Base64 characters, the width of a key body line.
const std::string kKeyLine = "MIIEvQIBADANBgkqhkiG9w0BAQEFAASCBKcwggSjAgEAAoIBAQC7VJTUt9Us8cKj";

struct Case {
    const char* name;
    std::string input;
    std::string expected;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class RedactorTable : public testing::TestWithParam<Case> {};

TEST_P(RedactorTable, Redacts) { EXPECT_EQ(Redactor::redact(GetParam().input), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(
    PrivateKeys, RedactorTable,
    testing::Values(
        Case{"block spanning lines is one match",
             "key: -----BEGIN RSA PRIVATE KEY-----\n" + kKeyLine + "\nabc\n-----END RSA PRIVATE KEY----- done",
             "key: <redacted private key> done"},
        Case{"block with nothing between BEGIN and PRIVATE KEY",
             "-----BEGIN PRIVATE KEY-----\r\nxyz\r\n-----END PRIVATE KEY-----",
             "<redacted private key>"},
        // A greedy body would swallow the text between two blocks.
        Case{"two blocks stay two",
             "-----BEGIN EC PRIVATE KEY-----a-----END EC PRIVATE KEY----- keep me "
             "-----BEGIN EC PRIVATE KEY-----b-----END EC PRIVATE KEY-----",
             "<redacted private key> keep me <redacted private key>"},
        Case{"begin marker without end, body caught as blobs",
             "-----BEGIN OPENSSH PRIVATE KEY-----\n" + kKeyLine + "\n" + kKeyLine + "\nshort tail",
             "<redacted private key marker>\n<redacted-blob>\n<redacted-blob>\nshort tail"},
        Case{"lone end marker", "tail\n-----END PRIVATE KEY-----\n", "tail\n<redacted private key marker>\n"},
        Case{"public key markers are not private keys", "-----BEGIN PUBLIC KEY-----",
             "-----BEGIN PUBLIC KEY-----"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    PasswordLikeValues, RedactorTable,
    testing::Values(
        Case{"colon and space", "got Token: abc123 from relay", "got Token: <redacted> from relay"},
        Case{"equals sign, upper case", "TOKEN=abc&x=1 next", "TOKEN=<redacted> next"},
        Case{"quoted JSON member", R"({"token": "abc", "n": 1})", R"({"token": <redacted> "n": 1})"},
        Case{"single quote after the word", "token'='abc' end", "token'=<redacted> end"},
        Case{"mixed case password with spaces", "PassWord  =  hunter2", "PassWord  =  <redacted>"},
        Case{"api_key with quoted value", "api_key='xyz',", "api_key=<redacted>"},
        Case{"every word", "passphrase:a passwd:b secret:c apikey:d",
             "passphrase:<redacted> passwd:<redacted> secret:<redacted> apikey:<redacted>"},
        Case{"value on the next line", "password:\nhunter2", "password:\n<redacted>"},
        Case{"word inside a longer word", "mytoken=abc", "mytoken=<redacted>"},
        Case{"no value after the separator", "secret: ", "secret: "},
        Case{"word without separator", "token abc", "token abc"},
        // Case-insensitive matching folds these to ASCII letters; a quick ASCII check must not skip them.
        Case{"long s folds to s", "pa\u017F\u017Fword=hunter2", "pa\u017F\u017Fword=<redacted>"},
        Case{"Kelvin sign folds to k", "to\u212Aen: abc", "to\u212Aen: <redacted>"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    LongTokens, RedactorTable,
    testing::Values(Case{"59 characters stay", "x " + run('a', 30) + run('7', 29) + " y",
                         "x " + run('a', 30) + run('7', 29) + " y"},
                    Case{"60 characters go", "x " + run('a', 30) + run('7', 30) + " y", "x <redacted-blob> y"},
                    Case{"two equals signs swallowed", run('Q', 60) + "==.", "<redacted-blob>."},
                    Case{"a third equals sign stays", run('Q', 60) + "===", "<redacted-blob>="},
                    Case{"plus, slash, underscore and hyphen count", run('+', 15) + run('/', 15) + run('_', 15) + run('-', 15),
                         "<redacted-blob>"},
                    Case{"long path of letters, digits and slashes",
                         "open /home/user/projects/quillory2026/build/output/artifacts/cache/x1 failed",
                         "open <redacted-blob> failed"},
                    Case{"a dot breaks the run", run('a', 40) + "." + run('b', 40), run('a', 40) + "." + run('b', 40)},
                    Case{"password rule runs first", "token=" + run('Z', 80), "token=<redacted>"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

INSTANTIATE_TEST_SUITE_P(
    PlainText, RedactorTable,
    testing::Values(Case{"empty", "", ""},
                    Case{"ordinary message", "relay: connected to wss://relay.example/v1/mac",
                         "relay: connected to wss://relay.example/v1/mac"},
                    Case{"non-ASCII kept", "café ✓ 日本語 " + run('a', 10), "café ✓ 日本語 " + run('a', 10)},
                    // Letters outside ASCII are not token characters.
                    Case{"accented letters break a run", run('a', 30) + "é" + run('a', 30),
                         run('a', 30) + "é" + run('a', 30)},
                    Case{"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", "a\xEF\xBF\xBD" "b"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The compiled rules are shared; each call must bring its own matching state.
TEST(RedactorThreads, ConcurrentCallsGiveTheSameAnswers) {
    const std::string input = "token=abc " + run('k', 70) + " -----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----";
    const std::string expected = "token=<redacted> <redacted-blob> <redacted private key>";
    std::vector<std::thread> threads;
    std::vector<int> mismatches(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                if (Redactor::redact(input) != expected) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quillory
