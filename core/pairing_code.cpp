#include "core/pairing_code.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

#include "core/base64url.h"
#include "core/unicode.h"

namespace quillory {
namespace {

constexpr std::size_t kFieldCount = 7;
constexpr std::size_t kTokenBytes = 16;

bool isQuote(char32_t c) { return c == U'"' || c == U'\''; }

std::string codeStart() { return std::string(PairingCode::prefix) + "."; }

// Splits at every "." and keeps empty parts, so "a..b." gives a, "", b, "".
std::vector<std::string_view> splitAtDots(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, dot - start));
        start = dot + 1;
    }
}

std::string_view trimmedQuotes(std::string_view text) {
    while (!text.empty() && isQuote(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && isQuote(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// Words of a text, separated by white space of any kind and by quotes.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> result;
    std::u32string word;
    auto flush = [&] {
        if (!word.empty()) result.push_back(Unicode::utf8(word));
        word.clear();
    };
    for (char32_t c : Unicode::codePoints(text)) {
        if (Unicode::isWhiteSpace(c) || isQuote(c)) {
            flush();
        } else {
            word.push_back(c);
        }
    }
    flush();
    return result;
}

}  // namespace

PairingCode PairingCode::withMacName(std::string relayEndpoint, std::string relayPublicKey,
                                     std::string macId, std::string macXPublicKey,
                                     std::string macEdPublicKey, std::string token,
                                     std::string_view macName) {
    return PairingCode{std::move(relayEndpoint), std::move(relayPublicKey), std::move(macId),
                       std::move(macXPublicKey), std::move(macEdPublicKey), std::move(token),
                       Base64URL::encodeUTF8(macName)};
}

std::string PairingCode::macName() const {
    return Base64URL::decodeUTF8(macNameEncoded).value_or(macNameEncoded);
}

std::string PairingCode::encoded() const {
    std::string out(prefix);
    for (const std::string* field : {&relayEndpoint, &relayPublicKey, &macId, &macXPublicKey,
                                     &macEdPublicKey, &token, &macNameEncoded}) {
        out += '.';
        out += *field;
    }
    return out;
}

std::optional<PairingCode> PairingCode::parse(std::string_view text) {
    const std::string trimmed = Unicode::trimmedWhiteSpace(text);
    std::string_view code = trimmedQuotes(trimmed);
    const std::string start = codeStart();
    if (!code.starts_with(start)) return std::nullopt;
    code.remove_prefix(start.size());

    std::vector<std::string_view> parts = splitAtDots(code);
    if (parts.size() < kFieldCount) return std::nullopt;

    // The endpoint may hold dots (host names, addresses), so the fixed fields count from the end.
    const std::size_t endpointParts = parts.size() - (kFieldCount - 1);
    std::string endpoint;
    for (std::size_t i = 0; i < endpointParts; ++i) {
        if (i > 0) endpoint += '.';
        endpoint += parts[i];
    }
    auto tail = [&](std::size_t k) { return std::string(parts[endpointParts + k]); };
    PairingCode result{std::move(endpoint), tail(0), tail(1), tail(2), tail(3), tail(4), tail(5)};

    for (const std::string* field :
         {&result.relayEndpoint, &result.relayPublicKey, &result.macId, &result.macXPublicKey,
          &result.macEdPublicKey, &result.token, &result.macNameEncoded}) {
        if (field->empty()) return std::nullopt;
    }
    return result;
}

std::optional<PairingCode> PairingCode::find(std::string_view text) {
    const std::string start = codeStart();
    for (const std::string& word : words(text)) {
        if (!word.starts_with(start)) continue;
        if (auto code = parse(word)) return code;
    }
    return parse(text);
}

std::string PairingCode::newToken() {
    // sodium_init is idempotent and thread-safe; it seeds the random source once.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::array<std::uint8_t, kTokenBytes> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return Base64URL::encode(bytes.data(), bytes.size());
}

std::string PairingCode::clipboardText(std::string_view code, std::string_view lead,
                                       std::string_view note) {
    std::string out;
    out.reserve(lead.size() + agentCommand.size() + code.size() + note.size() + 8);
    out += lead;
    out += "\n\n";
    out += agentCommand;
    out += '"';
    out += code;
    out += '"';
    out += "\n\n";
    out += note;
    out += '\n';
    return out;
}

}  // namespace quillory
