#include "core/e2e_crypto.h"

#include "core/chacha20_poly1305.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sodium.h>

namespace quillory {

namespace {

constexpr std::string_view kErrorNames[] = {
    "replay", "badPublicKey", "keyAgreementFailed", "shortFrame",
    "badBase64", "wrongDirection", "decryptFailed", "sealFailed",
};

constexpr std::size_t kHashLength = crypto_auth_hmacsha256_BYTES;

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HMAC-SHA256 over the concatenation of parts.
void hmac(std::span<const std::uint8_t> key, std::initializer_list<std::span<const std::uint8_t>> parts,
          std::uint8_t* out) {
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    for (auto part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
    crypto_auth_hmacsha256_final(&state, out);
    secureWipe(&state, sizeof state);
}

}  // namespace

std::string E2EError::text() const {
    std::string name(kErrorNames[static_cast<std::size_t>(kind)]);
    if (kind == Kind::replay) {
        name += '(';
        name += std::to_string(counter);
        name += ')';
    }
    return name;
}

std::ostream& operator<<(std::ostream& out, const E2EError& error) { return out << error.text(); }

namespace E2ECrypto {

DirectionTag directionTag(std::string_view label) {
    DirectionTag tag{};
    for (std::size_t i = 0; i < tag.size() && i < label.size(); ++i) tag[i] = static_cast<std::uint8_t>(label[i]);
    return tag;
}

Nonce nonce(std::string_view direction, std::uint64_t counter) {
    Nonce bytes{};
    const DirectionTag tag = directionTag(direction);
    std::copy(tag.begin(), tag.end(), bytes.begin());
    for (std::size_t i = 0; i < counterLength; ++i) {
        bytes[nonceLength - 1 - i] = static_cast<std::uint8_t>(counter >> (8 * i));
    }
    return bytes;
}

E2EResult<SharedSecret> sharedSecret(const X25519PrivateKey& privateKey,
                                     std::span<const std::uint8_t> peerPublicKeyRaw) {
    if (peerPublicKeyRaw.size() != crypto_scalarmult_BYTES) return E2EError::badPublicKey();
    ensureSodiumInitialized();
    SharedSecret secret;
    // libsodium refuses peer keys of small order, whose output would be all zeros.
    if (crypto_scalarmult(secret.data(), privateKey.raw().data(), peerPublicKeyRaw.data()) != 0) {
        return E2EError::keyAgreementFailed();
    }
    return secret;
}

std::string info(std::string_view macId, std::string_view agentId) {
    // Byte order of UTF-8 text is the order of its Unicode scalar values.
    const auto [first, second] = std::minmax(macId, agentId);
    std::string text;
    text.reserve(first.size() + 1 + second.size());
    text.append(first).append("|").append(second);
    return text;
}

std::optional<Bytes> hkdfSHA256(std::span<const std::uint8_t> ikm, std::span<const std::uint8_t> salt,
                                std::span<const std::uint8_t> info, std::size_t length) {
    if (length > maxHKDFLength) return std::nullopt;
    ensureSodiumInitialized();
    const std::array<std::uint8_t, kHashLength> zeroSalt{};
    if (salt.empty()) salt = zeroSalt;

    SecureArray<kHashLength> prk;
    hmac(salt, {ikm}, prk.data());

    Bytes output;
    output.reserve(length);
    SecureArray<kHashLength> block;
    std::span<const std::uint8_t> previous;  // T(0) is empty
    for (std::uint8_t index = 1; output.size() < length; ++index) {
        const std::uint8_t counter[1] = {index};
        hmac(prk.bytes(), {previous, info, counter}, block.data());
        const std::size_t take = std::min(kHashLength, length - output.size());
        output.insert(output.end(), block.data(), block.data() + take);
        previous = block.bytes();
    }
    return output;
}

SymmetricKey deriveKeyBytes(const SharedSecret& sharedSecret, std::string_view macId, std::string_view agentId) {
    const std::string infoText = info(macId, agentId);
    Bytes derived = *hkdfSHA256(sharedSecret.bytes(), bytesOf(saltString), bytesOf(infoText), keyLength);
    SymmetricKey key(std::span<const std::uint8_t, keyLength>(derived.data(), keyLength));
    secureWipe(derived);
    return key;
}

E2EResult<SymmetricKey> deriveKey(const X25519PrivateKey& privateKey, std::span<const std::uint8_t> peerPublicKeyRaw,
                                  std::string_view macId, std::string_view agentId) {
    E2EResult<SharedSecret> secret = sharedSecret(privateKey, peerPublicKeyRaw);
    if (!secret) return secret.error();
    return deriveKeyBytes(*secret, macId, agentId);
}

std::string associatedData(std::string_view senderId, std::string_view receiverId) {
    std::string text;
    text.reserve(senderId.size() + 1 + receiverId.size());
    text.append(senderId).append(">").append(receiverId);
    return text;
}

E2EResult<Bytes> sealFrame(std::span<const std::uint8_t> plaintext, const SymmetricKey& key, const Nonce& nonce,
                           std::string_view associatedData) {
    if (plaintext.size() > maxPlaintext) return E2EError::sealFailed();
    Bytes frame(minFrameLength + plaintext.size());
    std::copy(nonce.begin(), nonce.end(), frame.begin());
    std::uint8_t* ciphertext = frame.data() + nonceLength;
    if (!ChaCha20Poly1305::seal(ciphertext, ciphertext + plaintext.size(), plaintext, bytesOf(associatedData), nonce,
                                key.bytes())) {
        return E2EError::sealFailed();
    }
    return frame;
}

E2EResult<std::uint64_t> frameCounter(std::span<const std::uint8_t> frame, std::string_view expectedLabel) {
    if (frame.size() < minFrameLength) return E2EError::shortFrame();
    const DirectionTag expected = directionTag(expectedLabel);
    if (!std::equal(expected.begin(), expected.end(), frame.begin())) return E2EError::wrongDirection();
    std::uint64_t counter = 0;
    for (std::size_t i = directionTagLength; i < nonceLength; ++i) counter = (counter << 8) | frame[i];
    return counter;
}

E2EResult<Bytes> decryptFrame(std::span<const std::uint8_t> frame, const SymmetricKey& key,
                              std::string_view associatedData) {
    if (frame.size() < minFrameLength) return E2EError::shortFrame();
    const std::size_t length = frame.size() - minFrameLength;
    // Room past the end for a reader's padding (the JSON reader's), so that adding it moves nothing.
    Bytes plaintext;
    plaintext.reserve(length + kPlaintextSlack);
    plaintext.resize(length);
    const std::uint8_t* ciphertext = frame.data() + nonceLength;
    const std::span<const std::uint8_t, ChaCha20Poly1305::tagLength> tag(ciphertext + length, ChaCha20Poly1305::tagLength);
    const std::span<const std::uint8_t, nonceLength> frameNonce(frame.data(), nonceLength);
    if (!ChaCha20Poly1305::open(plaintext.data(), {ciphertext, length}, tag, bytesOf(associatedData), frameNonce,
                                key.bytes())) {
        return E2EError::decryptFailed();
    }
    return plaintext;
}

}  // namespace E2ECrypto
}  // namespace quillory
