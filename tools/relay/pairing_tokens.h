#pragma once
// The pairing tokens Macs announce with pair.open, kept in memory for their lifetime. A token
// is spent by the first pairing it admits; a spent token stays known until it would have expired,
// so announcing it again does not make it live again.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace quillory {

class PairingTokens {
public:
    using Clock = std::chrono::steady_clock;
    // A Mac offers one token at a time; a few more cover quick retries. Beyond this the oldest
    // goes, so no Mac can fill the relay's memory with tokens.
    static constexpr std::size_t kPerMac = 8;

    // Keeps token of macId until expiry.
    void offer(const std::string& macId, const std::string& token, Clock::time_point expiry, Clock::time_point now);
    // Whether token is one macId offered, has not expired and has not been spent.
    bool isLive(const std::string& macId, const std::string& token, Clock::time_point now) const;
    // Spends a live token (a token that is not live stays as it is).
    void spend(const std::string& macId, const std::string& token, Clock::time_point now);

private:
    struct Offer {
        std::string token;
        Clock::time_point expiry;
        bool spent = false;
    };
    void dropExpired(Clock::time_point now);

    std::map<std::string, std::vector<Offer>> offers_;  // by Mac id, oldest first
};

}  // namespace quillory
