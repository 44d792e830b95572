#include "tools/relay/pairing_tokens.h"

#include <algorithm>
#include <cstdint>

#include "core/secure_bytes.h"

namespace quillory {

namespace {

// Tokens are secrets; the comparison gives no hint of how much of a guess was right.
bool sameToken(const std::string& a, const std::string& b) {
    return a.size() == b.size() && constantTimeEqual(reinterpret_cast<const std::uint8_t*>(a.data()),
                                                     reinterpret_cast<const std::uint8_t*>(b.data()), a.size());
}

}  // namespace

void PairingTokens::offer(const std::string& macId, const std::string& token, Clock::time_point expiry,
                          Clock::time_point now) {
    dropExpired(now);
    std::vector<Offer>& offers = offers_[macId];
    const auto known = std::find_if(offers.begin(), offers.end(), [&](const Offer& o) { return sameToken(o.token, token); });
    if (known != offers.end()) return;  // live or spent, it keeps its first lifetime
    if (offers.size() >= kPerMac) offers.erase(offers.begin());
    offers.push_back(Offer{token, expiry, false});
}

bool PairingTokens::isLive(const std::string& macId, const std::string& token, Clock::time_point now) const {
    const auto mac = offers_.find(macId);
    if (mac == offers_.end()) return false;
    return std::any_of(mac->second.begin(), mac->second.end(),
                       [&](const Offer& o) { return sameToken(o.token, token) && !o.spent && now < o.expiry; });
}

void PairingTokens::spend(const std::string& macId, const std::string& token, Clock::time_point now) {
    const auto mac = offers_.find(macId);
    if (mac == offers_.end()) return;
    for (Offer& o : mac->second) {
        if (sameToken(o.token, token) && now < o.expiry) o.spent = true;
    }
}

void PairingTokens::dropExpired(Clock::time_point now) {
    for (auto mac = offers_.begin(); mac != offers_.end();) {
        std::erase_if(mac->second, [now](const Offer& o) { return o.expiry <= now; });
        mac = mac->second.empty() ? offers_.erase(mac) : std::next(mac);
    }
}

}  // namespace quillory
