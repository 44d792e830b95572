#include "core/e2e_crypto.h"

#include <gtest/gtest.h>

#include "core/base64url.h"
#include "tests/support/e2e_vectors.h"

namespace quillory {
namespace {

using testing::fromHex;
namespace C = E2ECrypto;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }
template <std::size_t N>
Bytes bytesOf(const std::array<std::uint8_t, N>& array) { return Bytes(array.begin(), array.end()); }
template <std::size_t N>
Bytes bytesOf(const SecureArray<N>& array) { return Bytes(array.data(), array.data() + N); }

C::SymmetricKey keyFromHex(std::string_view hex) {
    const Bytes bytes = fromHex(hex);
    return C::SymmetricKey(std::span<const std::uint8_t, 32>(bytes.data(), 32));
}

X25519PrivateKey x25519(std::string_view hex) { return *X25519PrivateKey::fromRaw(fromHex(hex)); }

TEST(E2ECryptoStandardVectors, HKDFSHA256FromRFC5869) {
    const Bytes ikm(22, 0x0b);
    // Test case 1.
    EXPECT_EQ(C::hkdfSHA256(ikm, fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"), 42),
              fromHex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"));
    // Test case 3: an empty salt stands for 32 zero bytes, and info may be empty.
    EXPECT_EQ(C::hkdfSHA256(ikm, {}, {}, 42),
              fromHex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
    EXPECT_EQ(C::hkdfSHA256(ikm, Bytes(32, 0), {}, 42), C::hkdfSHA256(ikm, {}, {}, 42));
    // Output is a prefix of the longest stream; beyond 255 blocks there is no output.
    const auto longest = C::hkdfSHA256(ikm, {}, {}, C::maxHKDFLength);
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), C::maxHKDFLength);
    const Bytes prefix = *C::hkdfSHA256(ikm, {}, {}, 65);
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), longest->begin()));
    EXPECT_EQ(C::hkdfSHA256(ikm, {}, {}, 0), Bytes{});
    EXPECT_EQ(C::hkdfSHA256(ikm, {}, {}, C::maxHKDFLength + 1), std::nullopt);
}

TEST(E2ECryptoStandardVectors, ChaCha20Poly1305FromRFC8439) {
    const auto key = keyFromHex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    // Nonce 07 00 00 00 ‖ 40 41 … 47: the nonce layout carries it as label "\x07" and that counter.
    const C::Nonce nonce = C::nonce("\x07", 0x4041424344454647);
    EXPECT_EQ(bytesOf(nonce), fromHex("070000004041424344454647"));
    const Bytes aadBytes = fromHex("50515253c0c1c2c3c4c5c6c7");
    const std::string aad(aadBytes.begin(), aadBytes.end());
    const std::string plaintext =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be it.";

    const auto frame = C::sealFrame(bytesOf(plaintext), key, nonce, aad);
    ASSERT_TRUE(frame);
    Bytes expected = bytesOf(nonce);
    for (const Bytes& part :
         {fromHex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
                  "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
                  "3ff4def08e4b7a9de576d26586cec64b6116"),
          fromHex("1ae10b594f09e26a7e902ecbd0600691")}) {
        expected.insert(expected.end(), part.begin(), part.end());
    }
    EXPECT_EQ(*frame, expected);
    const auto opened = C::decryptFrame(*frame, key, aad);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, bytesOf(plaintext));
}

TEST(E2ECryptoStandardVectors, X25519FromRFC7748) {
    const auto alice = x25519("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = x25519("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(bytesOf(alice.publicKey()), fromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(bytesOf(bob.publicKey()), fromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    const Bytes shared = fromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    auto fromAlice = C::sharedSecret(alice, bob.publicKey());
    auto fromBob = C::sharedSecret(bob, alice.publicKey());
    ASSERT_TRUE(fromAlice && fromBob);
    EXPECT_EQ(bytesOf(*fromAlice), shared);
    EXPECT_EQ(bytesOf(*fromBob), shared);
}

TEST(E2ECryptoKeys, BadAndLowOrderPeerKeysAreRefused) {
    const auto mine = X25519PrivateKey::generate();
    for (std::size_t size : {0, 31, 33}) {
        const auto result = C::deriveKey(mine, Bytes(size, 9), "mac", "agent");
        ASSERT_FALSE(result) << size;
        EXPECT_EQ(result.error(), E2EError::badPublicKey());
    }
    const std::string_view lowOrder[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (std::string_view hex : lowOrder) {
        const auto result = C::deriveKey(mine, fromHex(hex), "mac", "agent");
        ASSERT_FALSE(result) << hex;
        EXPECT_EQ(result.error(), E2EError::keyAgreementFailed()) << hex;
    }
}

TEST(E2ECryptoKeys, BothEndsDeriveTheSameKeyWhateverTheIdentifierOrder) {
    const auto mac = X25519PrivateKey::generate();
    const auto agent = X25519PrivateKey::generate();
    const auto onMac = C::deriveKey(mac, agent.publicKey(), "mac-id", "agent-id");
    const auto onAgent = C::deriveKey(agent, mac.publicKey(), "mac-id", "agent-id");
    const auto swapped = C::deriveKey(mac, agent.publicKey(), "agent-id", "mac-id");
    const auto otherAgent = C::deriveKey(mac, agent.publicKey(), "mac-id", "agent-id2");
    ASSERT_TRUE(onMac && onAgent && swapped && otherAgent);
    EXPECT_EQ(*onMac, *onAgent);
    EXPECT_EQ(*onMac, *swapped);
    EXPECT_FALSE(*onMac == *otherAgent);
}

TEST(E2ECryptoKeys, InfoSortsIdentifiersByCodePoint) {
    const struct {
        std::string_view a, b, info;
    } cases[] = {
        {"mac", "agent", "agent|mac"},
        {"agent", "mac", "agent|mac"},
        {"a", "ab", "a|ab"},
        {"Z", "a", "Z|a"},                  // upper case sorts first
        {"\u00e9", "z", "z|\u00e9"},        // é (U+00E9) after z
        {"\U0001F600", "\uFFFD", "\uFFFD|\U0001F600"},  // astral after the BMP
        {"same", "same", "same|same"},
    };
    for (const auto& c : cases) EXPECT_EQ(C::info(c.a, c.b), c.info) << c.a << " " << c.b;
}

TEST(E2ECryptoFrames, DirectionTagsAndNonceLayout) {
    const std::pair<std::string_view, std::string_view> tags[] = {
        {"m2a", "6d326100"}, {"a2m", "61326d00"}, {"", "00000000"}, {"abcdef", "61626364"}, {"\u00e9", "c3a90000"},
    };
    for (const auto& [label, hex] : tags) EXPECT_EQ(bytesOf(C::directionTag(label)), fromHex(hex)) << label;
    EXPECT_EQ(bytesOf(C::nonce("a2m", 1)), fromHex("61326d000000000000000001"));
    EXPECT_EQ(bytesOf(C::nonce("m2a", 0x0102030405060708)), fromHex("6d3261000102030405060708"));
    EXPECT_EQ(bytesOf(C::nonce("m2a", ~0ull)), fromHex("6d326100ffffffffffffffff"));
}

class E2ECryptoGolden : public ::testing::Test {
protected:
    JSONValue vectors = testing::loadE2EVectors();
    const JSONValue& derivation = *vectors["derivation"];
    C::SymmetricKey key = keyFromHex(testing::text(derivation, "keyHex"));
};

TEST_F(E2ECryptoGolden, KeyDerivationMatchesIndependentImplementation) {
    const auto mac = x25519(testing::text(derivation, "macPrivateHex"));
    const auto agent = x25519(testing::text(derivation, "agentPrivateHex"));
    const std::string macId = testing::text(derivation, "macId");
    const std::string agentId = testing::text(derivation, "agentId");
    EXPECT_EQ(bytesOf(mac.publicKey()), fromHex(testing::text(derivation, "macPublicHex")));
    EXPECT_EQ(bytesOf(agent.publicKey()), fromHex(testing::text(derivation, "agentPublicHex")));
    const auto shared = C::sharedSecret(mac, agent.publicKey());
    ASSERT_TRUE(shared);
    EXPECT_EQ(bytesOf(*shared), fromHex(testing::text(derivation, "sharedHex")));
    EXPECT_EQ(C::info(macId, agentId), testing::text(derivation, "info"));
    EXPECT_EQ(bytesOf(C::deriveKeyBytes(*shared, macId, agentId)), fromHex(testing::text(derivation, "keyHex")));
    const auto derived = C::deriveKey(mac, agent.publicKey(), macId, agentId);
    ASSERT_TRUE(derived);
    EXPECT_EQ(*derived, key);
}

TEST_F(E2ECryptoGolden, FramesSealAndOpenByteForByte) {
    const JSONValue* frames = vectors["frames"];
    ASSERT_TRUE(frames && frames->arrayValue() && frames->arrayValue()->size() >= 3);
    for (const JSONValue& vector : *frames->arrayValue()) {
        const std::string direction = testing::text(vector, "direction");
        const std::uint64_t counter = std::stoull(testing::text(vector, "counter"));
        const std::string ad = C::associatedData(testing::text(vector, "sender"), testing::text(vector, "receiver"));
        const Bytes plaintext = fromHex(testing::text(vector, "plaintextHex"));
        const Bytes expected = fromHex(testing::text(vector, "frameHex"));
        SCOPED_TRACE(direction + " " + std::to_string(counter));

        const auto frame = C::sealFrame(plaintext, key, C::nonce(direction, counter), ad);
        ASSERT_TRUE(frame);
        EXPECT_EQ(*frame, expected);
        EXPECT_EQ(Base64URL::encode(*frame), testing::text(vector, "frameText"));

        const auto decoded = Base64URL::decode(testing::text(vector, "frameText"));
        ASSERT_TRUE(decoded);
        const auto readCounter = C::frameCounter(*decoded, direction);
        ASSERT_TRUE(readCounter);
        EXPECT_EQ(*readCounter, counter);
        const auto opened = C::decryptFrame(*decoded, key, ad);
        ASSERT_TRUE(opened);
        EXPECT_EQ(*opened, plaintext);
    }
}

TEST_F(E2ECryptoGolden, EveryAlteredFrameIsRefused) {
    const JSONValue& vector = (*vectors["frames"]->arrayValue())[0];
    const Bytes frame = fromHex(testing::text(vector, "frameHex"));
    const std::string sender = testing::text(vector, "sender");
    const std::string receiver = testing::text(vector, "receiver");
    const std::string ad = C::associatedData(sender, receiver);
    ASSERT_TRUE(C::decryptFrame(frame, key, ad));

    // Every single-bit flip anywhere in the frame.
    for (std::size_t i = 0; i < frame.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            Bytes altered = frame;
            altered[i] ^= static_cast<std::uint8_t>(1u << bit);
            const auto header = C::frameCounter(altered, "a2m");
            if (i < C::directionTagLength) {
                ASSERT_FALSE(header);
                EXPECT_EQ(header.error(), E2EError::wrongDirection());
            } else {
                ASSERT_TRUE(header);
                const auto opened = C::decryptFrame(altered, key, ad);
                ASSERT_FALSE(opened) << i << ":" << bit;
                EXPECT_EQ(opened.error(), E2EError::decryptFailed());
            }
        }
    }
    // Right bytes, wrong context.
    EXPECT_EQ(C::decryptFrame(frame, key, C::associatedData(receiver, sender)).error(), E2EError::decryptFailed());
    EXPECT_EQ(C::decryptFrame(frame, key, sender + receiver).error(), E2EError::decryptFailed());
    EXPECT_EQ(C::decryptFrame(frame, C::SymmetricKey(), ad).error(), E2EError::decryptFailed());
    EXPECT_EQ(C::frameCounter(frame, "m2a").error(), E2EError::wrongDirection());
}

TEST_F(E2ECryptoGolden, FrameLengthLimits) {
    const auto empty = C::sealFrame({}, key, C::nonce("a2m", 5), "a>b");
    ASSERT_TRUE(empty);
    ASSERT_EQ(empty->size(), C::minFrameLength);
    EXPECT_EQ(Base64URL::encode(*empty).size(), 38u);
    EXPECT_EQ(C::decryptFrame(*empty, key, "a>b"), Bytes{});

    const Bytes short27(empty->begin(), empty->end() - 1);
    EXPECT_EQ(C::frameCounter(short27, "a2m").error(), E2EError::shortFrame());
    EXPECT_EQ(C::decryptFrame(short27, key, "a>b").error(), E2EError::shortFrame());
    EXPECT_EQ(C::frameCounter({}, "a2m").error(), E2EError::shortFrame());

    const auto largest = C::sealFrame(Bytes(C::maxPlaintext, 0x41), key, C::nonce("a2m", 5), "a>b");
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), C::maxPlaintext + C::minFrameLength);
    EXPECT_EQ(C::sealFrame(Bytes(C::maxPlaintext + 1, 0x41), key, C::nonce("a2m", 5), "a>b").error(),
              E2EError::sealFailed());
}

}  // namespace
}  // namespace quillory
