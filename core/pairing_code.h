#pragma once
// The pairing code: one line the user hands to an agent so it can reach and trust this Mac
// through the relay, and the clipboard block that wraps it in the agent's command line.
//
//   QY1.relayEndpoint.relayPublicKey.macId.macXPublicKey.macEdPublicKey.token.macNameEncoded
//
// Only relayEndpoint may contain "."; every other field is Base64URL or base32 text.

#include <optional>
#include <string>
#include <string_view>

namespace quillory {

struct PairingCode {
    static constexpr std::string_view prefix = "QY1";
    // A token is good for ten minutes; the relay is told the same lifetime.
    static constexpr int ttlSeconds = 600;
    // What the agent is asked to run: our own program, never a name in a package registry that
    // anyone could publish under. The code follows in double quotes.
    static constexpr std::string_view agentCommand = "quillory-agent pair ";

    std::string relayEndpoint{};   // relay host and port as the agent should use them
    std::string relayPublicKey{};  // Base64URL
    std::string macId{};
    std::string macXPublicKey{};   // Base64URL
    std::string macEdPublicKey{};  // Base64URL
    std::string token{};           // one-time pairing token
    std::string macNameEncoded{};  // Base64URL of the UTF-8 display name, unpadded

    // Builds a code from the display name in clear.
    static PairingCode withMacName(std::string relayEndpoint, std::string relayPublicKey,
                                   std::string macId, std::string macXPublicKey,
                                   std::string macEdPublicKey, std::string token,
                                   std::string_view macName);

    // The display name; macNameEncoded itself when it is not Base64URL of UTF-8 text.
    std::string macName() const;
    // The one-line text form.
    std::string encoded() const;

    // A code from its text form, tolerating surrounding white space and quotes.
    static std::optional<PairingCode> parse(std::string_view text);
    // The first code among the words of a longer text (such as the whole clipboard block).
    static std::optional<PairingCode> find(std::string_view text);
    // 16 random bytes as Base64URL: 22 characters.
    static std::string newToken();
    // lead, a blank line, the agent's command line with the quoted code, a blank line, note.
    static std::string clipboardText(std::string_view code, std::string_view lead,
                                     std::string_view note);

    bool operator==(const PairingCode&) const = default;
};

}  // namespace quillory
