#pragma once
// One end of the encrypted channel with one peer: seals frames with a fresh, strictly
// increasing counter and opens frames, refusing malformed, misdirected, replayed or stale ones.
// Not synchronised: all calls on one session must come from one thread at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/e2e_crypto.h"
#include "core/identity.h"

namespace quillory {

class E2ESession {
public:
    static constexpr std::string_view macToAgent = "m2a";
    static constexpr std::string_view agentToMac = "a2m";
    static constexpr std::uint64_t replayWindow = 4096;
    static constexpr std::size_t maxPlaintext = E2ECrypto::maxPlaintext;

    // Milliseconds since 1970-01-01 UTC; injectable so tests can move time at will.
    using Clock = std::function<double()>;
    static double systemMilliseconds();

    E2ESession(E2ECrypto::SymmetricKey key, std::string localId, std::string remoteId, std::string sendDirection,
               std::string receiveDirection, Clock clock = systemMilliseconds);

    // This machine's session with an agent: key from our agreement key and the agent's public
    // key, sends "m2a", accepts "a2m". Fails with badPublicKey or keyAgreementFailed.
    static E2EResult<E2ESession> forAgent(const Identity& identity, std::string agentId,
                                          std::span<const std::uint8_t> agentXPublicKeyRaw,
                                          Clock clock = systemMilliseconds);

    // An agent's session with this machine: the same key from the agent's agreement key and our
    // public key, sends "a2m", accepts "m2a".
    static E2EResult<E2ESession> forMac(const X25519PrivateKey& agentAgreement, std::string agentId,
                                        std::string macId, std::span<const std::uint8_t> macXPublicKeyRaw,
                                        Clock clock = systemMilliseconds);

    E2ESession(E2ESession&&) = default;
    E2ESession& operator=(E2ESession&&) = default;
    E2ESession(const E2ESession&) = delete;  // two copies would reuse counters and replay state
    E2ESession& operator=(const E2ESession&) = delete;

    // max(now ms × 1000 + jitter mod 1000, last + 1), both sums modulo 2^64.
    static std::uint64_t nextCounter(std::uint64_t last, std::uint64_t nowMilliseconds, std::uint64_t jitter);

    // Senders that share this session's key and direction (several processes of one agent) take
    // their counters from one place: given the counter the clock proposes, the claim returns
    // one no other sender has used, at least as high.
    using CounterClaim = std::function<std::uint64_t(std::uint64_t proposed)>;
    void setCounterClaim(CounterClaim claim) { claim_ = std::move(claim); }

    // Frame text (Base64URL) with a counter from the clock (and the claim). sealFailed for
    // plaintexts over maxPlaintext (nothing changes then).
    E2EResult<std::string> seal(std::span<const std::uint8_t> plaintext);
    E2EResult<std::string> seal(std::string_view plaintext);
    // The same with the caller's counter, which becomes lastSentCounter.
    E2EResult<std::string> seal(std::span<const std::uint8_t> plaintext, std::uint64_t counter);

    // Plaintext of a frame text: badBase64, then as the frame form.
    E2EResult<Bytes> open(std::string_view text);
    // Checks in order: shortFrame, wrongDirection, replay (restored floor, window floor, then
    // duplicate), decryptFailed. A refused frame leaves the session exactly as it was.
    E2EResult<Bytes> open(std::span<const std::uint8_t> frame);

    // Refuses every frame counted at or below floor, as replays: what this side accepted from
    // the peer before a restart, restored so that a recorded frame cannot be played again.
    void refuseUpTo(std::uint64_t floor);

    const std::string& localId() const { return localId_; }
    const std::string& remoteId() const { return remoteId_; }
    const std::string& sendDirection() const { return sendDirection_; }
    const std::string& receiveDirection() const { return receiveDirection_; }
    std::uint64_t lastSentCounter() const { return lastSent_; }
    std::uint64_t highestReceivedCounter() const { return lastReceived_; }
    // Counters accepted within the replay window (at most replayWindow + 1 of them).
    const std::set<std::uint64_t>& seenReceived() const { return seenReceived_; }

private:
    bool belowWindow(std::uint64_t counter) const;
    void remember(std::uint64_t counter);

    E2ECrypto::SymmetricKey key_;
    std::string localId_;
    std::string remoteId_;
    std::string sendDirection_;
    std::string receiveDirection_;
    std::string sendAssociatedData_;     // localId ">" remoteId
    std::string receiveAssociatedData_;  // remoteId ">" localId
    Clock clock_;
    CounterClaim claim_;
    std::uint64_t lastSent_ = 0;
    std::uint64_t lastReceived_ = 0;
    std::optional<std::uint64_t> restoredFloor_;
    std::set<std::uint64_t> seenReceived_;
};

}  // namespace quillory
