#pragma once

#include <cstdint>
#include <span>

namespace quillory {

// ChaCha20-Poly1305 as RFC 8439 defines it (96-bit nonce, detached 16-byte tag), through
// OpenSSL's implementation, which interleaves the cipher and the MAC in one pass over the data.
// The bytes are those of libsodium's crypto_aead_chacha20poly1305_ietf_*_detached.
namespace ChaCha20Poly1305 {

inline constexpr std::size_t keyLength = 32;
inline constexpr std::size_t nonceLength = 12;
inline constexpr std::size_t tagLength = 16;

// Writes plaintext.size() bytes of ciphertext to `ciphertext` (which may be the plaintext itself)
// and the tag to `tag`. False only if the library fails.
bool seal(std::uint8_t* ciphertext, std::uint8_t* tag, std::span<const std::uint8_t> plaintext,
          std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t, nonceLength> nonce,
          std::span<const std::uint8_t, keyLength> key);

// Writes ciphertext.size() bytes of plaintext to `plaintext` and returns true when the tag
// authenticates the ciphertext and associated data; otherwise false, and the bytes written to
// `plaintext` are cleared again.
bool open(std::uint8_t* plaintext, std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t, tagLength> tag,
          std::span<const std::uint8_t> associatedData, std::span<const std::uint8_t, nonceLength> nonce,
          std::span<const std::uint8_t, keyLength> key);

// Frees what this thread holds of OpenSSL: its cipher context and the library's own per-thread
// state. A thread that may still be ending while the process exits calls it as its last work.
// A QThread is such a thread: wait() returns before its thread-local objects are destroyed, and
// those would otherwise free OpenSSL memory while the library cleans up at exit. A later seal or
// open on the same thread sets everything up again.
void releaseThreadState();

}  // namespace ChaCha20Poly1305
}  // namespace quillory
