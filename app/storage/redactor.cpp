#include "app/storage/redactor.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace quillory::Redactor {

namespace {

// Cheap tests that a rule cannot match. Each is a necessary condition of its pattern, so skipping
// a rule that fails it changes nothing; it only spares ordinary messages the regular-expression
// passes. They look at ASCII only and work on UTF-8 bytes and UTF-16 units alike.
template <typename Char>
using Text = std::basic_string_view<Char>;

template <typename Char>
bool containsASCII(Text<Char> text, std::string_view needle) {
    const auto same = [](Char c, char n) { return c == static_cast<Char>(n); };
    return std::search(text.begin(), text.end(), needle.begin(), needle.end(), same) != text.end();
}

// Only called on ASCII text.
template <typename Char>
bool containsASCIIIgnoringCase(Text<Char> text, std::string_view lowerNeedle) {
    const auto same = [](Char c, char n) {
        const Char lower = (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
        return lower == static_cast<Char>(n);
    };
    return std::search(text.begin(), text.end(), lowerNeedle.begin(), lowerNeedle.end(), same) != text.end();
}

template <typename Char>
bool isASCII(Text<Char> text) {
    for (Char c : text) {
        if (static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c)) >= 0x80) return false;
    }
    return true;
}

template <typename Char>
bool mayHoldKey(Text<Char> text) {
    return containsASCII(text, "PRIVATE KEY-----");
}

template <typename Char>
bool mayHoldPassword(Text<Char> text) {
    const bool hasSeparator = std::any_of(text.begin(), text.end(), [](Char c) { return c == ':' || c == '='; });
    if (!hasSeparator) return false;
    // Case-insensitive matching folds some non-ASCII letters to ASCII ones (long s, Kelvin sign),
    // so only ASCII text can be ruled out by comparing letters.
    if (!isASCII(text)) return true;
    // "pass" starts password, passphrase and passwd.
    for (std::string_view word : {"pass", "secret", "token", "apikey", "api_key"}) {
        if (containsASCIIIgnoringCase(text, word)) return true;
    }
    return false;
}

// The {60,} of the blob rule.
constexpr std::size_t kShortestBlob = 60;

template <typename Char>
bool mayHoldBlob(Text<Char> text) {
    std::size_t run = 0;
    for (Char c : text) {
        const bool tokenCharacter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                    c == '+' || c == '/' || c == '_' || c == '-';
        run = tokenCharacter ? run + 1 : 0;
        if (run >= kShortestBlob) return true;
    }
    return false;
}

struct RuleText {
    const char* pattern;
    const char* replacement;
    bool (*mayMatch8)(Text<char>);
    bool (*mayMatch16)(Text<char16_t>);
};

// Applied in this order: whole key blocks before lone markers, so a complete block is one
// placeholder; password-like values before blobs, so the word in front of a value stays readable.
const std::array<RuleText, 4> kRules{{
    {R"(-----BEGIN[^-]*PRIVATE KEY-----[\s\S]*?-----END[^-]*PRIVATE KEY-----)", "<redacted private key>",
     mayHoldKey<char>, mayHoldKey<char16_t>},
    {R"(-----(BEGIN|END)[^-]*PRIVATE KEY-----)", "<redacted private key marker>", mayHoldKey<char>,
     mayHoldKey<char16_t>},
    {R"re((?i)(password|passphrase|passwd|secret|token|apikey|api_key)(["']?\s*[:=]\s*)\S+)re", "$1$2<redacted>",
     mayHoldPassword<char>, mayHoldPassword<char16_t>},
    {R"([A-Za-z0-9+/_-]{60,}={0,2})", "<redacted-blob>", mayHoldBlob<char>, mayHoldBlob<char16_t>},
}};

// Stands for a whole message that could not be checked (out of memory, say): better lose the
// message than write a secret.
constexpr const char* kUncheckedMessage = "<redacted message>";

struct Rule {
    std::unique_ptr<icu::RegexPattern> regex;
    icu::UnicodeString replacement;
    const RuleText* text;
};

// Compiled once and never destroyed, since threads may still log while the process exits.
// A compiled pattern may be shared between threads; each use gets its own matcher.
const std::vector<Rule>& rules() {
    static const std::vector<Rule>* const table = [] {
        auto* compiled = new std::vector<Rule>;
        for (const RuleText& text : kRules) {
            UErrorCode status = U_ZERO_ERROR;
            UParseError where{};
            std::unique_ptr<icu::RegexPattern> regex(
                icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(text.pattern), 0, where, status));
            // A pattern that does not compile is left out rather than taking the log down with it.
            if (U_FAILURE(status) || !regex) continue;
            compiled->push_back({std::move(regex), icu::UnicodeString::fromUTF8(text.replacement), &text});
        }
        return compiled;
    }();
    return *table;
}

Text<char16_t> view(const icu::UnicodeString& text) {
    return {reinterpret_cast<const char16_t*>(text.getBuffer()), static_cast<std::size_t>(text.length())};
}

}  // namespace

std::string redact(std::string_view text) {
    const auto& table = rules();
    // The usual message: ASCII (so already valid UTF-8) and nothing any rule could match.
    const auto mayMatch = [&](const Rule& rule) { return rule.text->mayMatch8(text); };
    if (isASCII(text) && std::none_of(table.begin(), table.end(), mayMatch)) return std::string(text);
    // ICU strings hold at most 2^31 - 1 units.
    if (text.size() > static_cast<std::size_t>(INT32_MAX)) return kUncheckedMessage;
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    icu::UnicodeString current = icu::UnicodeString::fromUTF8(piece);
    for (const Rule& rule : table) {
        if (!rule.text->mayMatch16(view(current))) continue;
        UErrorCode status = U_ZERO_ERROR;
        // The matcher points into current, which outlives it.
        std::unique_ptr<icu::RegexMatcher> matcher(rule.regex->matcher(current, status));
        if (U_FAILURE(status) || !matcher) return kUncheckedMessage;
        icu::UnicodeString replaced = matcher->replaceAll(rule.replacement, status);
        matcher.reset();
        if (U_FAILURE(status)) return kUncheckedMessage;
        current = std::move(replaced);
    }
    std::string result;
    current.toUTF8String(result);
    return result;
}

}  // namespace quillory::Redactor
