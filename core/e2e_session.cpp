#include "core/e2e_session.h"

#include <chrono>
#include <cmath>
#include <sodium.h>

#include "core/base64url.h"

namespace quillory {

namespace {

constexpr std::uint64_t kJitterRange = 1000;

// Rounded to the nearest millisecond (halves away from zero), never below 0.
std::uint64_t wholeMilliseconds(double milliseconds) {
    if (!(milliseconds > 0)) return 0;  // also NaN
    constexpr double kLimit = 18446744073709549568.0;  // largest double below 2^64
    if (milliseconds >= kLimit) return static_cast<std::uint64_t>(kLimit);
    return static_cast<std::uint64_t>(std::round(milliseconds));
}

}  // namespace

double E2ESession::systemMilliseconds() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

E2ESession::E2ESession(E2ECrypto::SymmetricKey key, std::string localId, std::string remoteId,
                       std::string sendDirection, std::string receiveDirection, Clock clock)
    : key_(std::move(key)),
      localId_(std::move(localId)),
      remoteId_(std::move(remoteId)),
      sendDirection_(std::move(sendDirection)),
      receiveDirection_(std::move(receiveDirection)),
      sendAssociatedData_(E2ECrypto::associatedData(localId_, remoteId_)),
      receiveAssociatedData_(E2ECrypto::associatedData(remoteId_, localId_)),
      clock_(clock ? std::move(clock) : Clock(systemMilliseconds)) {
    ensureSodiumInitialized();
}

E2EResult<E2ESession> E2ESession::forAgent(const Identity& identity, std::string agentId,
                                           std::span<const std::uint8_t> agentXPublicKeyRaw, Clock clock) {
    E2EResult<E2ECrypto::SymmetricKey> key =
        E2ECrypto::deriveKey(identity.agreement(), agentXPublicKeyRaw, identity.macId(), agentId);
    if (!key) return key.error();
    return E2ESession(*key, identity.macId(), std::move(agentId), std::string(macToAgent), std::string(agentToMac),
                      std::move(clock));
}

E2EResult<E2ESession> E2ESession::forMac(const X25519PrivateKey& agentAgreement, std::string agentId,
                                         std::string macId, std::span<const std::uint8_t> macXPublicKeyRaw,
                                         Clock clock) {
    E2EResult<E2ECrypto::SymmetricKey> key = E2ECrypto::deriveKey(agentAgreement, macXPublicKeyRaw, macId, agentId);
    if (!key) return key.error();
    return E2ESession(*key, std::move(agentId), std::move(macId), std::string(agentToMac), std::string(macToAgent),
                      std::move(clock));
}

std::uint64_t E2ESession::nextCounter(std::uint64_t last, std::uint64_t nowMilliseconds, std::uint64_t jitter) {
    const std::uint64_t fromClock = nowMilliseconds * 1000 + jitter % kJitterRange;
    return std::max(fromClock, last + 1);
}

E2EResult<std::string> E2ESession::seal(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > maxPlaintext) return E2EError::sealFailed();
    const std::uint64_t now = wholeMilliseconds(clock_());
    const std::uint64_t jitter = randombytes_uniform(kJitterRange);
    const std::uint64_t proposed = nextCounter(lastSent_, now, jitter);
    return seal(plaintext, claim_ ? std::max(claim_(proposed), proposed) : proposed);
}

E2EResult<std::string> E2ESession::seal(std::string_view plaintext) {
    return seal(std::span(reinterpret_cast<const std::uint8_t*>(plaintext.data()), plaintext.size()));
}

E2EResult<std::string> E2ESession::seal(std::span<const std::uint8_t> plaintext, std::uint64_t counter) {
    if (plaintext.size() > maxPlaintext) return E2EError::sealFailed();
    lastSent_ = counter;  // a counter is spent even if encryption then fails
    E2EResult<Bytes> frame =
        E2ECrypto::sealFrame(plaintext, key_, E2ECrypto::nonce(sendDirection_, counter), sendAssociatedData_);
    if (!frame) return frame.error();
    return Base64URL::encode(*frame);
}

E2EResult<Bytes> E2ESession::open(std::string_view text) {
    const std::optional<Bytes> frame = Base64URL::decode(text);
    if (!frame) return E2EError::badBase64();
    return open(std::span<const std::uint8_t>(*frame));
}

E2EResult<Bytes> E2ESession::open(std::span<const std::uint8_t> frame) {
    const E2EResult<std::uint64_t> counter = E2ECrypto::frameCounter(frame, receiveDirection_);
    if (!counter) return counter.error();
    // Replays are refused before any decryption work.
    if (belowWindow(*counter) || seenReceived_.contains(*counter)) return E2EError::replay(*counter);
    E2EResult<Bytes> plaintext = E2ECrypto::decryptFrame(frame, key_, receiveAssociatedData_);
    if (plaintext) remember(*counter);
    return plaintext;
}

void E2ESession::refuseUpTo(std::uint64_t floor) {
    restoredFloor_ = std::max(restoredFloor_.value_or(0), floor);
}

bool E2ESession::belowWindow(std::uint64_t counter) const {
    if (restoredFloor_ && counter <= *restoredFloor_) return true;
    return lastReceived_ >= replayWindow && counter <= lastReceived_ - replayWindow;
}

void E2ESession::remember(std::uint64_t counter) {
    seenReceived_.insert(counter);
    lastReceived_ = std::max(lastReceived_, counter);
    if (seenReceived_.size() <= replayWindow) return;
    const std::uint64_t floor = lastReceived_ >= replayWindow ? lastReceived_ - replayWindow : 0;
    seenReceived_.erase(seenReceived_.begin(), seenReceived_.upper_bound(floor));
}

}  // namespace quillory
