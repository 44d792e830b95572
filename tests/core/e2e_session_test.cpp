#include "core/e2e_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <new>

#include "core/base64url.h"
#include "tests/support/bytes.h"
#include "tests/support/e2e_vectors.h"

namespace quillory {
namespace {

using testing::bytesOf;
using testing::fromHex;
using testing::pattern;
using testing::textOf;
namespace C = E2ECrypto;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

C::SymmetricKey keyOf(const Bytes& bytes) { return C::SymmetricKey(std::span<const std::uint8_t, 32>(bytes.data(), 32)); }

TEST(E2EErrorTest, TextsAndEquality) {
    const std::pair<E2EError, std::string_view> cases[] = {
        {E2EError::replay(42), "replay(42)"},
        {E2EError::replay(0), "replay(0)"},
        {E2EError::replay(kMax), "replay(18446744073709551615)"},
        {E2EError::badPublicKey(), "badPublicKey"},
        {E2EError::keyAgreementFailed(), "keyAgreementFailed"},
        {E2EError::shortFrame(), "shortFrame"},
        {E2EError::badBase64(), "badBase64"},
        {E2EError::wrongDirection(), "wrongDirection"},
        {E2EError::decryptFailed(), "decryptFailed"},
        {E2EError::sealFailed(), "sealFailed"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
    EXPECT_EQ(E2EError::replay(7), E2EError::replay(7));
    EXPECT_NE(E2EError::replay(7), E2EError::replay(8));
    EXPECT_NE(E2EError::shortFrame(), E2EError::badBase64());
}

TEST(E2ESessionCounter, NextCounter) {
    const struct {
        std::uint64_t last, now, jitter, expected;
    } cases[] = {
        {0, 5, 1234, 5234},
        {5999, 5, 1234, 6000},
        {kMax, 5, 7, 5007},  // last + 1 wraps to 0
        {0, 0, 0, 1},
        {0, 0, 999, 999},
        {6000, 6, 0, 6001},
        {0, 18446744073709552, 3, 387},  // now × 1000 wraps modulo 2^64
    };
    for (const auto& c : cases) {
        EXPECT_EQ(E2ESession::nextCounter(c.last, c.now, c.jitter), c.expected) << c.last << " " << c.now;
    }
}

class E2ESessionTest : public ::testing::Test {
protected:
    E2ESessionTest() {
        agent = std::make_unique<E2ESession>(
            std::move(*E2ESession::forMac(agentKey, agentId, identity.macId(), identity.xPublicKey(), clock())));
    }

    E2ESession::Clock clock() {
        return [this] { return nowMs; };
    }
    E2ESession macSession() { return std::move(*E2ESession::forAgent(identity, agentId, agentKey.publicKey(), clock())); }
    std::string fromAgent(std::uint64_t counter, std::string_view text = "{}") {
        return *agent->seal(bytesOf(text), counter);
    }

    double nowMs = 1.7e12;
    Identity identity{"tys3eh3wm64d6usafkl7k7sdky", *Ed25519PrivateKey::fromRaw(pattern(32, 1)),
                      *X25519PrivateKey::fromRaw(pattern(32, 2)), "Mac"};
    X25519PrivateKey agentKey = *X25519PrivateKey::fromRaw(pattern(32, 3));
    std::string agentId = "agent-1";
    std::unique_ptr<E2ESession> agent;
};

TEST_F(E2ESessionTest, MacAndAgentTalkBothWays) {
    E2ESession mac = macSession();
    EXPECT_EQ(mac.localId(), identity.macId());
    EXPECT_EQ(mac.remoteId(), agentId);
    EXPECT_EQ(mac.sendDirection(), "m2a");
    EXPECT_EQ(mac.receiveDirection(), "a2m");
    EXPECT_EQ(mac.lastSentCounter(), 0u);
    EXPECT_EQ(mac.highestReceivedCounter(), 0u);

    const auto request = fromAgent(77, R"({"id":"1","m":"sys.info"})");
    const auto opened = mac.open(request);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(textOf(*opened), R"({"id":"1","m":"sys.info"})");
    EXPECT_EQ(mac.highestReceivedCounter(), 77u);

    const auto reply = mac.seal(std::string_view(R"({"id":"1","r":{}})"));
    ASSERT_TRUE(reply);
    const auto back = agent->open(*reply);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(textOf(*back), R"({"id":"1","r":{}})");
    EXPECT_EQ(agent->highestReceivedCounter(), mac.lastSentCounter());
}

TEST_F(E2ESessionTest, ForAgentRefusesBadKeys) {
    EXPECT_EQ(E2ESession::forAgent(identity, agentId, Bytes(31, 5)).error(), E2EError::badPublicKey());
    EXPECT_EQ(E2ESession::forAgent(identity, agentId, Bytes(32, 0)).error(), E2EError::keyAgreementFailed());
}

TEST(E2ESessionGolden, OpensAndReproducesIndependentFrames) {
    const JSONValue vectors = testing::loadE2EVectors();
    const JSONValue& derivation = *vectors["derivation"];
    const std::string macId = testing::text(derivation, "macId");
    const std::string agentId = testing::text(derivation, "agentId");
    const C::SymmetricKey key = keyOf(fromHex(testing::text(derivation, "keyHex")));
    for (const JSONValue& vector : *vectors["frames"]->arrayValue()) {
        const std::uint64_t counter = std::stoull(testing::text(vector, "counter"));
        const Bytes plaintext = fromHex(testing::text(vector, "plaintextHex"));
        E2ESession mac(key, macId, agentId, "m2a", "a2m");
        if (testing::text(vector, "direction") == "a2m") {
            const auto opened = mac.open(testing::text(vector, "frameText"));
            ASSERT_TRUE(opened) << opened.error();
            EXPECT_EQ(*opened, plaintext);
            EXPECT_EQ(mac.highestReceivedCounter(), counter);
        } else {
            EXPECT_EQ(mac.seal(plaintext, counter), testing::text(vector, "frameText"));
        }
    }
}

TEST_F(E2ESessionTest, CountersComeFromTheClockAndAlwaysRise) {
    E2ESession mac = macSession();
    nowMs = 5.0;
    ASSERT_TRUE(mac.seal(std::string_view("a")));
    EXPECT_GE(mac.lastSentCounter(), 5000u);
    EXPECT_LE(mac.lastSentCounter(), 5999u);

    // The same millisecond again and again, then a clock that runs backwards or breaks.
    std::uint64_t previous = mac.lastSentCounter();
    for (double time : {5.0, 5.0, 5.0, 4.0, 1.0, 0.0, -3.0, std::nan(""), 5.0, 5.4}) {
        nowMs = time;
        const auto frame = mac.seal(std::string_view("a"));
        ASSERT_TRUE(frame);
        EXPECT_GT(mac.lastSentCounter(), previous) << time;
        previous = mac.lastSentCounter();
        const Bytes bytes = *Base64URL::decode(*frame);
        EXPECT_EQ(*C::frameCounter(bytes, "m2a"), previous);  // the frame carries the counter
    }
    // Time moving on again takes over.
    nowMs = 9.0;
    ASSERT_TRUE(mac.seal(std::string_view("a")));
    EXPECT_GE(mac.lastSentCounter(), 9000u);
}

// A claim shared with other senders of the same key can only move a counter up.
TEST_F(E2ESessionTest, ACounterClaimMovesCountersUpOnly) {
    E2ESession mac = macSession();
    nowMs = 5.0;
    std::uint64_t lastClaimed = 0;
    mac.setCounterClaim([&lastClaimed](std::uint64_t proposed) { return lastClaimed = std::max<std::uint64_t>(proposed, 900'000); });
    ASSERT_TRUE(mac.seal(std::string_view("a")));
    EXPECT_EQ(mac.lastSentCounter(), 900'000u);
    EXPECT_EQ(lastClaimed, 900'000u);
    mac.setCounterClaim([](std::uint64_t) { return std::uint64_t{3}; });  // never below the clock's
    ASSERT_TRUE(mac.seal(std::string_view("a")));
    EXPECT_EQ(mac.lastSentCounter(), 900'001u);
}

TEST_F(E2ESessionTest, ClockIsRoundedToWholeMilliseconds) {
    const std::pair<double, std::uint64_t> cases[] = {{1.5, 2}, {2.4999, 2}, {2.5, 3}, {-0.7, 0}, {1.7e12 + 0.5, 1700000000001}};
    for (const auto& [time, milliseconds] : cases) {
        E2ESession mac = macSession();
        nowMs = time;
        ASSERT_TRUE(mac.seal(std::string_view("a")));
        EXPECT_GE(mac.lastSentCounter(), std::max<std::uint64_t>(milliseconds * 1000, 1)) << time;
        EXPECT_LE(mac.lastSentCounter(), milliseconds * 1000 + 999) << time;
    }
}

TEST_F(E2ESessionTest, PlaintextLimit) {
    E2ESession mac = macSession();
    const Bytes largest(E2ESession::maxPlaintext, 'x');
    const auto sealed = mac.seal(largest, 100);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(mac.lastSentCounter(), 100u);
    EXPECT_EQ(agent->open(*sealed), largest);

    const Bytes tooLarge(E2ESession::maxPlaintext + 1, 'x');
    EXPECT_EQ(mac.seal(tooLarge, 200).error(), E2EError::sealFailed());
    EXPECT_EQ(mac.seal(tooLarge).error(), E2EError::sealFailed());
    EXPECT_EQ(mac.lastSentCounter(), 100u);
}

// Every refusal carries its exact error and leaves the receiving state as it was.
TEST_F(E2ESessionTest, RefusedFramesLeaveTheSessionUnchanged) {
    E2ESession mac = macSession();
    ASSERT_TRUE(mac.open(fromAgent(10000)));

    const C::SymmetricKey wrongKey = keyOf(pattern(32, 99));
    const std::string ad = C::associatedData(agentId, identity.macId());
    const auto frameText = [&](std::string_view label, std::uint64_t counter, const C::SymmetricKey& key,
                               const std::string& associatedData) {
        return Base64URL::encode(*C::sealFrame(bytesOf("{}"), key, C::nonce(label, counter), associatedData));
    };
    Bytes tampered = *Base64URL::decode(fromAgent(10001));
    tampered[15] ^= 0x20;
    Bytes tamperedReplay = *Base64URL::decode(fromAgent(10000));
    tamperedReplay[20] ^= 0x01;
    const Bytes valid = *Base64URL::decode(fromAgent(10002));
    Bytes shortWrongTag(valid.begin(), valid.begin() + 27);
    shortWrongTag[0] = 'm';
    E2ESession macNamedAsAgent(*C::deriveKey(agentKey, identity.xPublicKey(), identity.macId(), agentId),
                               identity.macId(), agentId, "a2m", "m2a");  // seals "a2m" with ids reversed

    const std::pair<std::string, E2EError> cases[] = {
        {"not base64 !", E2EError::badBase64()},
        {"", E2EError::shortFrame()},
        {Base64URL::encode(Bytes(valid.begin(), valid.begin() + 27)), E2EError::shortFrame()},
        {Base64URL::encode(shortWrongTag), E2EError::shortFrame()},                // length is checked first
        {*macSession().seal(std::string_view("{}")), E2EError::wrongDirection()},  // our own direction
        {frameText("a2m\x01", 10003, wrongKey, ad), E2EError::wrongDirection()},
        {frameText("m2a", 10000, wrongKey, ad), E2EError::wrongDirection()},  // direction before replay
        {fromAgent(10000), E2EError::replay(10000)},
        {Base64URL::encode(tamperedReplay), E2EError::replay(10000)},  // replay refused before decryption
        {fromAgent(5904), E2EError::replay(5904)},
        {fromAgent(0), E2EError::replay(0)},
        {Base64URL::encode(tampered), E2EError::decryptFailed()},
        {frameText("a2m", 10004, wrongKey, ad), E2EError::decryptFailed()},
        {*macNamedAsAgent.seal(bytesOf("{}"), 10005), E2EError::decryptFailed()},  // associated data swapped
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto seenBefore = mac.seenReceived();
        const auto result = mac.open(text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), error);
        EXPECT_EQ(mac.highestReceivedCounter(), 10000u);
        EXPECT_EQ(mac.seenReceived(), seenBefore);
    }
    // The frames refused for decryption were never recorded: their genuine versions still open.
    EXPECT_TRUE(mac.open(fromAgent(10001)));
    EXPECT_TRUE(mac.open(std::span<const std::uint8_t>(valid)));
}

TEST_F(E2ESessionTest, ReplayWindowEdges) {
    E2ESession mac = macSession();
    // While nothing reaches 4096, any unseen counter is welcome, 0 included, in any order.
    for (std::uint64_t counter : {3000, 0, 4095, 1}) ASSERT_TRUE(mac.open(fromAgent(counter))) << counter;
    EXPECT_EQ(mac.open(fromAgent(0)).error(), E2EError::replay(0));

    ASSERT_TRUE(mac.open(fromAgent(10000)));
    EXPECT_EQ(mac.open(fromAgent(5904)).error(), E2EError::replay(5904));  // exactly 4096 behind
    EXPECT_TRUE(mac.open(fromAgent(5905)));                                // 4095 behind
    EXPECT_EQ(mac.open(fromAgent(5905)).error(), E2EError::replay(5905));
    EXPECT_TRUE(mac.open(fromAgent(9999)));  // late but inside the window
    EXPECT_EQ(mac.highestReceivedCounter(), 10000u);
    EXPECT_TRUE(mac.open(fromAgent(kMax)));
    EXPECT_EQ(mac.open(fromAgent(kMax - 4096)).error(), E2EError::replay(kMax - 4096));
    EXPECT_TRUE(mac.open(fromAgent(kMax - 4095)));
}

// A floor restored after a restart refuses everything at or below it, however far below the
// window that is, and only that.
TEST_F(E2ESessionTest, RestoredFloorRefusesWhatCameBeforeTheRestart) {
    const std::uint64_t floor = 5'000'000;
    const std::pair<std::uint64_t, bool> cases[] = {{1, false}, {floor - 1, false}, {floor, false},
                                                    {floor + 1, true}, {floor + 2, true}};
    for (const auto& [counter, accepted] : cases) {
        E2ESession mac = macSession();
        mac.refuseUpTo(floor);
        mac.refuseUpTo(floor - 10);  // a lower floor never undoes a higher one
        const auto opened = mac.open(fromAgent(counter));
        EXPECT_EQ(static_cast<bool>(opened), accepted) << counter;
        if (!accepted) {
            EXPECT_EQ(opened.error(), E2EError::replay(counter));
        }
    }
}

TEST_F(E2ESessionTest, SeenCountersArePrunedToTheWindow) {
    E2ESession mac = macSession();
    // 20000 first, then the 4095 counters just below it that the window still admits.
    ASSERT_TRUE(mac.open(fromAgent(20000)));
    for (std::uint64_t counter = 15905; counter < 20000; ++counter) ASSERT_TRUE(mac.open(fromAgent(counter)));
    EXPECT_EQ(mac.seenReceived().size(), 4096u);  // not yet over the bound: nothing pruned

    ASSERT_TRUE(mac.open(fromAgent(20001)));
    EXPECT_EQ(mac.seenReceived().size(), 4096u);
    EXPECT_GT(*mac.seenReceived().begin(), mac.highestReceivedCounter() - 4096);
    EXPECT_EQ(mac.open(fromAgent(15905)).error(), E2EError::replay(15905));  // pruned, and below the floor

    // A big jump from a full set prunes everything below the new floor.
    ASSERT_TRUE(mac.open(fromAgent(1000000)));
    EXPECT_EQ(mac.seenReceived(), (std::set<std::uint64_t>{1000000}));
    ASSERT_TRUE(mac.open(fromAgent(999999)));
    EXPECT_EQ(mac.seenReceived(), (std::set<std::uint64_t>{999999, 1000000}));
}

bool contains(const unsigned char* storage, std::size_t size, const Bytes& needle) {
    return std::search(storage, storage + size, needle.begin(), needle.end()) != storage + size;
}

TEST(E2ESessionWiping, DestructionWipesTheKey) {
    const Bytes key = pattern(32, 21);
    alignas(E2ESession) unsigned char storage[sizeof(E2ESession)];
    auto* session = new (storage) E2ESession(keyOf(key), "mac", "agent", "m2a", "a2m");
    ASSERT_TRUE(contains(storage, sizeof storage, key));
    session->~E2ESession();
    EXPECT_FALSE(contains(storage, sizeof storage, key));
}

}  // namespace
}  // namespace quillory
