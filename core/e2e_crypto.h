#pragma once
// End-to-end cryptography between this machine and one paired agent: X25519 key agreement,
// HKDF-SHA256 key derivation and ChaCha20-Poly1305 frames. Every byte here is a wire contract
// shared with the agents' own software. Stateless; the per-agent state is E2ESession.
//
// Frame: direction tag (4) ‖ counter (8, big-endian) ‖ ciphertext ‖ Poly1305 tag (16);
// the first 12 bytes are the nonce, the associated data is "<sender id>><receiver id>".

#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "core/identity.h"
#include "core/secure_bytes.h"

namespace quillory {

// The end-to-end layer's failures. Equal when the kind (and, for replay, the counter) match.
struct E2EError {
    enum class Kind {
        replay,              // counter accepted before, or at or below the window floor
        badPublicKey,        // the peer's X25519 public key bytes do not form a key
        keyAgreementFailed,  // the X25519 agreement failed (a low-order peer key)
        shortFrame,          // fewer bytes than an empty frame
        badBase64,           // the frame text is not Base64URL
        wrongDirection,      // the direction tag is not the one this end accepts
        decryptFailed,       // decryption or tag check failed
        sealFailed,          // plaintext too long, or encryption failed
    };

    Kind kind;
    std::uint64_t counter = 0;  // the frame's counter for replay; 0 otherwise

    static E2EError replay(std::uint64_t counter) { return {Kind::replay, counter}; }
    static E2EError badPublicKey() { return {Kind::badPublicKey}; }
    static E2EError keyAgreementFailed() { return {Kind::keyAgreementFailed}; }
    static E2EError shortFrame() { return {Kind::shortFrame}; }
    static E2EError badBase64() { return {Kind::badBase64}; }
    static E2EError wrongDirection() { return {Kind::wrongDirection}; }
    static E2EError decryptFailed() { return {Kind::decryptFailed}; }
    static E2EError sealFailed() { return {Kind::sealFailed}; }

    // The case name, and for replay its counter: "shortFrame", "replay(42)".
    std::string text() const;

    friend bool operator==(const E2EError&, const E2EError&) = default;
};

std::ostream& operator<<(std::ostream& out, const E2EError& error);  // its text()

// A value or the E2EError that prevented it.
template <class T>
class E2EResult {
public:
    E2EResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    E2EResult(E2EError error) : state_(std::in_place_index<1>, error) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    // Only when !ok().
    const E2EError& error() const { return std::get<1>(state_); }

    // Equal when both hold equal values or equal errors.
    friend bool operator==(const E2EResult& a, const E2EResult& b) { return a.state_ == b.state_; }

private:
    std::variant<T, E2EError> state_;
};

namespace E2ECrypto {

inline constexpr std::string_view saltString = "quillory-v1";
inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t directionTagLength = 4;
inline constexpr std::size_t counterLength = 8;
inline constexpr std::size_t nonceLength = directionTagLength + counterLength;
inline constexpr std::size_t tagLength = 16;
inline constexpr std::size_t minFrameLength = nonceLength + tagLength;
// Capacity an opened plaintext has past its end, for a reader that pads it (JSONValue::parsePadded).
inline constexpr std::size_t kPlaintextSlack = 64;
inline constexpr std::size_t maxPlaintext = 700 * 1024;
// HKDF-SHA256 can produce at most 255 blocks of 32 bytes.
inline constexpr std::size_t maxHKDFLength = 255 * 32;

using SymmetricKey = SecureArray<keyLength>;
using SharedSecret = SecureArray<32>;
using DirectionTag = std::array<std::uint8_t, directionTagLength>;
using Nonce = std::array<std::uint8_t, nonceLength>;

// The label's first 4 UTF-8 bytes, zero-padded to 4: "m2a" -> 6D 32 61 00.
DirectionTag directionTag(std::string_view label);
// Direction tag of the sender's label, then the counter big-endian.
Nonce nonce(std::string_view direction, std::uint64_t counter);

// X25519 of our private key and the peer's raw public key. badPublicKey unless the peer key
// is 32 bytes; keyAgreementFailed for low-order keys (an all-zero result).
E2EResult<SharedSecret> sharedSecret(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> peerPublicKeyRaw);

// The two identifiers in ascending order joined by "|": the same on both ends.
std::string info(std::string_view macId, std::string_view agentId);

// RFC 5869 with HMAC-SHA256; an empty salt stands for 32 zero bytes. Nothing when length
// exceeds maxHKDFLength.
std::optional<Bytes> hkdfSHA256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> info, std::size_t length);

// HKDF(shared secret, "quillory-v1", info(macId, agentId), 32).
SymmetricKey deriveKeyBytes(const SharedSecret& sharedSecret, std::string_view macId, std::string_view agentId);
// sharedSecret followed by deriveKeyBytes.
E2EResult<SymmetricKey> deriveKey(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> peerPublicKeyRaw,
                                  std::string_view macId, std::string_view agentId);

// Sender id, ">", receiver id.
std::string associatedData(std::string_view senderId, std::string_view receiverId);

// nonce ‖ ciphertext ‖ tag. sealFailed when the plaintext exceeds maxPlaintext.
E2EResult<Bytes> sealFrame(std::span<const std::uint8_t> plaintext, const SymmetricKey& key, const Nonce& nonce,
                           std::string_view associatedData);

// Checks a received frame's length and direction and reads its counter, without decrypting:
// shortFrame, wrongDirection.
E2EResult<std::uint64_t> frameCounter(std::span<const std::uint8_t> frame, std::string_view expectedLabel);

// Authenticates and decrypts a frame whose length has been checked: decryptFailed.
E2EResult<Bytes> decryptFrame(std::span<const std::uint8_t> frame, const SymmetricKey& key,
                              std::string_view associatedData);

}  // namespace E2ECrypto
}  // namespace quillory
