#include "core/chacha20_poly1305.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <thread>
#include <vector>

namespace quillory {
namespace {

namespace AEAD = ChaCha20Poly1305;
using Bytes = std::vector<std::uint8_t>;

Bytes randomBytes(std::mt19937& random, std::size_t length) {
    Bytes bytes(length);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

// A random key and nonce, and the fixed-size views of them that the cipher takes.
struct Secret {
    explicit Secret(std::mt19937& random)
        : key(randomBytes(random, AEAD::keyLength)),
          nonce(randomBytes(random, AEAD::nonceLength)),
          keySpan(key.data(), AEAD::keyLength),
          nonceSpan(nonce.data(), AEAD::nonceLength) {}
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;

    Bytes key;
    Bytes nonce;
    std::span<const std::uint8_t, AEAD::keyLength> keySpan;
    std::span<const std::uint8_t, AEAD::nonceLength> nonceSpan;
};

// libsodium's detached ChaCha20-Poly1305 is the reference: every length around the cipher's
// 64-byte blocks and the MAC's 16-byte blocks, with and without associated data, a piece of a
// file, and in-place sealing as the frame writer does it.
TEST(ChaCha20Poly1305, SealsAndOpensAsLibsodiumDoes) {
    ASSERT_GE(sodium_init(), 0);
    std::mt19937 random(7);
    const Secret secret(random);
    const auto& [key, nonce, keySpan, nonceSpan] = secret;

    std::vector<std::size_t> lengths;
    for (std::size_t length = 0; length <= 200; ++length) lengths.push_back(length);
    for (std::size_t length : {255u, 256u, 257u, 4095u, 4096u, 65537u, 524288u, 699053u}) lengths.push_back(length);

    for (std::size_t adLength : {0u, 1u, 15u, 16u, 17u, 73u}) {
        const Bytes ad = randomBytes(random, adLength);
        for (std::size_t length : lengths) {
            SCOPED_TRACE(testing::Message() << "length " << length << ", associated data " << adLength);
            const Bytes plaintext = randomBytes(random, length);
            Bytes expected(length + AEAD::tagLength);
            ASSERT_EQ(crypto_aead_chacha20poly1305_ietf_encrypt_detached(
                          expected.data(), expected.data() + length, nullptr, plaintext.data(), length, ad.data(),
                          ad.size(), nullptr, nonce.data(), key.data()),
                      0);

            Bytes sealed = plaintext;  // in place
            sealed.resize(length + AEAD::tagLength);
            ASSERT_TRUE(AEAD::seal(sealed.data(), sealed.data() + length, {sealed.data(), length}, ad, nonceSpan, keySpan));
            ASSERT_EQ(sealed, expected);

            Bytes opened(length + 1, 0xEE);
            const std::span<const std::uint8_t, AEAD::tagLength> tag(expected.data() + length, AEAD::tagLength);
            ASSERT_TRUE(AEAD::open(opened.data(), {expected.data(), length}, tag, ad, nonceSpan, keySpan));
            ASSERT_EQ(Bytes(opened.begin(), opened.begin() + static_cast<std::ptrdiff_t>(length)), plaintext);
            ASSERT_EQ(opened.back(), 0xEE);  // nothing written past the plaintext
        }
    }
}

// The cipher runs before the tag is checked; a refused message leaves zeros, not its plaintext.
TEST(ChaCha20Poly1305, ARefusedMessageLeavesNothingOfItsPlaintext) {
    std::mt19937 random(11);
    const Secret secret(random);
    const auto& [key, nonce, keySpan, nonceSpan] = secret;
    const Bytes plaintext = randomBytes(random, 1000);
    const Bytes ad = {'a', '>', 'b'};
    Bytes sealed(plaintext.size() + AEAD::tagLength);
    ASSERT_TRUE(AEAD::seal(sealed.data(), sealed.data() + plaintext.size(), plaintext, ad, nonceSpan, keySpan));

    struct Case {
        const char* name;
        std::size_t flip;  // byte of the sealed message to alter
        Bytes ad;
    };
    for (const Case& change : {Case{"ciphertext", 500, ad}, Case{"tag", plaintext.size() + 3, ad},
                               Case{"associated data", sealed.size(), Bytes{'b', '>', 'a'}}}) {
        SCOPED_TRACE(change.name);
        Bytes altered = sealed;
        if (change.flip < altered.size()) altered[change.flip] ^= 0x01;
        Bytes opened(plaintext.size(), 0xEE);
        const std::span<const std::uint8_t, AEAD::tagLength> tag(altered.data() + plaintext.size(), AEAD::tagLength);
        EXPECT_FALSE(AEAD::open(opened.data(), {altered.data(), plaintext.size()}, tag, change.ad, nonceSpan, keySpan));
        EXPECT_EQ(opened, Bytes(plaintext.size(), 0));
    }
}

// A thread lets go of OpenSSL as its last work before it ends; should it seal once more, it
// sets everything up again and seals the same bytes.
TEST(ChaCha20Poly1305, AThreadThatLetGoOfOpenSSLSealsAgainAlike) {
    std::mt19937 random(13);
    const Secret secret(random);
    const Bytes plaintext = randomBytes(random, 5000);
    const auto sealed = [&] {
        Bytes out(plaintext.size() + AEAD::tagLength);
        EXPECT_TRUE(AEAD::seal(out.data(), out.data() + plaintext.size(), plaintext, {}, secret.nonceSpan,
                               secret.keySpan));
        return out;
    };
    Bytes before;
    Bytes after;
    std::thread([&] {
        before = sealed();
        AEAD::releaseThreadState();
        AEAD::releaseThreadState();
        after = sealed();
        AEAD::releaseThreadState();
    }).join();
    EXPECT_EQ(after, before);
    EXPECT_EQ(sealed(), before);
}

}  // namespace
}  // namespace quillory
