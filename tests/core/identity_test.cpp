#include "core/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <filesystem>
#include <new>

#include "core/base64url.h"
#include "tests/support/bytes.h"
#include "tests/support/e2e_vectors.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::bytesOf;
using testing::fromHex;
using testing::pattern;
using testing::textOf;

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}


class IdentityStoreTest : public ::testing::Test {
protected:
    std::unique_ptr<Identity> load(const std::string& name = "My Mac") {
        return Identity::loadOrCreate(store, name, [this](const std::string& line) { log.push_back(line); });
    }
    // Entries the loader put aside, sorted by name.
    std::vector<std::string> asideKeys() const {
        std::vector<std::string> keys;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename();
            if (name.starts_with("identity.v1.unreadable-")) keys.push_back(name);
        }
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    JSONValue storedRecord() {
        auto bytes = store.data("identity.v1");
        return bytes ? JSONValue::parse(textOf(*bytes)).value_or(JSONValue()) : JSONValue();
    }

    testing::TemporaryDirectory temp{"identity_test"};
    fs::path folder = temp.path() / "secrets";
    FileSecretStore store{folder};
    std::vector<std::string> log;
};

TEST_F(IdentityStoreTest, FirstLaunchStoresRecordThatLaterLaunchesReuse) {
    const double before = nowSeconds();
    auto first = load("First name");
    const double after = nowSeconds();
    EXPECT_EQ(first->name(), "First name");
    EXPECT_EQ(first->macId().size(), 26u);
    EXPECT_EQ(first->edPublicKeyB64().size(), 43u);
    EXPECT_EQ(first->xPublicKeyB64().size(), 43u);

    const JSONValue record = storedRecord();
    ASSERT_NE(record.objectValue(), nullptr);
    EXPECT_EQ(record.objectValue()->size(), 4u);  // the name is never stored
    EXPECT_EQ(testing::text(record, "macId"), first->macId());
    const double created = record["created"]->doubleValue().value_or(0);
    EXPECT_GE(created, std::floor(before));
    EXPECT_LE(created, after + 1);
    // The stored raw keys are the identity's keys.
    auto ed = Ed25519PrivateKey::fromRaw(*Base64URL::decode(testing::text(record, "ed")));
    auto x = X25519PrivateKey::fromRaw(*Base64URL::decode(testing::text(record, "x")));
    ASSERT_TRUE(ed && x);
    EXPECT_EQ(ed->publicKey(), first->edPublicKey());
    EXPECT_EQ(x->publicKey(), first->xPublicKey());

    const auto storedBytes = store.data("identity.v1");
    auto second = load("Second name");
    EXPECT_EQ(second->macId(), first->macId());
    EXPECT_EQ(second->edPublicKeyB64(), first->edPublicKeyB64());
    EXPECT_EQ(second->xPublicKeyB64(), first->xPublicKeyB64());
    EXPECT_EQ(second->name(), "Second name");
    EXPECT_EQ(store.data("identity.v1"), storedBytes);  // not rewritten
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(asideKeys().empty());
}

TEST_F(IdentityStoreTest, StoredMacIdIsUsedAsWrittenAndUnknownFieldsAreIgnored) {
    const std::string ed = Base64URL::encode(pattern(32, 1));
    const std::string x = Base64URL::encode(pattern(32, 2));
    for (std::string macId : {"", "UPPER case Id", "abc"}) {
        const std::string record = R"({"created":1.5,"ed":")" + ed + R"(","extra":[1,2],"macId":")" + macId +
                                   R"(","x":")" + x + R"("})";
        ASSERT_TRUE(store.set(bytesOf(record), "identity.v1"));
        auto identity = load();
        EXPECT_EQ(identity->macId(), macId);
        EXPECT_EQ(identity->edPublicKey(), Ed25519PrivateKey::fromRaw(pattern(32, 1))->publicKey());
        EXPECT_EQ(identity->xPublicKey(), X25519PrivateKey::fromRaw(pattern(32, 2))->publicKey());
    }
    EXPECT_TRUE(log.empty());
}

// Every unusable record is replaced by a new identity, and the old bytes are kept aside.
TEST_F(IdentityStoreTest, UnusableRecordIsKeptAsideThenReplaced) {
    const std::string ed = Base64URL::encode(pattern(32, 1));
    const std::string x = Base64URL::encode(pattern(32, 2));
    const std::string ed31 = Base64URL::encode(pattern(31, 1));
    const std::string x33 = Base64URL::encode(pattern(33, 2));
    const auto make = [](std::string body) { return "{" + body + "}"; };
    const std::string records[] = {
        "not json at all",
        "[1,2,3]",
        make(R"("created":1,"ed":"!!!","macId":"old","x":")" + x + "\""),
        make(R"("created":1,"ed":")" + ed31 + R"(","macId":"old","x":")" + x + "\""),
        make(R"("created":1,"ed":")" + ed + R"(","macId":"old","x":")" + x33 + "\""),
        make(R"("ed":")" + ed + R"(","macId":"old","x":")" + x + "\""),
        make(R"("created":"yesterday","ed":")" + ed + R"(","macId":"old","x":")" + x + "\""),
        make(R"("created":1,"ed":")" + ed + R"(","x":")" + x + "\""),
        make(R"("created":1,"ed":")" + ed + R"(","macId":7,"x":")" + x + "\""),
        make(R"("created":1,"macId":"old","x":")" + x + "\""),
        make(R"("created":1,"ed":7,"macId":"old","x":")" + x + "\""),
    };
    for (const std::string& record : records) {
        SCOPED_TRACE(record);
        fs::remove_all(folder);
        log.clear();
        ASSERT_TRUE(store.set(bytesOf(record), "identity.v1"));

        auto identity = load();
        EXPECT_NE(identity->macId(), "old");
        EXPECT_EQ(identity->macId().size(), 26u);
        EXPECT_EQ(testing::text(storedRecord(), "macId"), identity->macId());

        const auto aside = asideKeys();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(store.data(aside[0]), bytesOf(record));
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].find(aside[0]), std::string::npos) << log[0];
        // No private key, old or new, ever reaches the log.
        for (const std::string& secret : {ed, x, testing::text(storedRecord(), "ed"), testing::text(storedRecord(), "x")}) {
            EXPECT_EQ(log[0].find(secret), std::string::npos);
        }
        EXPECT_EQ(load()->macId(), identity->macId());  // the replacement is what loads next
    }
}

TEST_F(IdentityStoreTest, EntryThatCannotBeReadIsKeptAside) {
    fs::create_directories(folder / "identity.v1" / "something");
    auto identity = load();
    const auto aside = asideKeys();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(fs::exists(folder / aside[0] / "something"));
    EXPECT_EQ(testing::text(storedRecord(), "macId"), identity->macId());
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(IdentityStoreTest, LaterFailuresDoNotOverwriteEarlierOnes) {
    for (std::string_view record : {"broken one", "broken two", "broken three"}) {
        ASSERT_TRUE(store.set(bytesOf(record), "identity.v1"));
        load();
    }
    std::vector<std::string> kept;
    for (const auto& key : asideKeys()) kept.push_back(textOf(*store.data(key)));
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<std::string>{"broken one", "broken three", "broken two"}));
    EXPECT_EQ(log.size(), 3u);
}

// Stands in for the system keychain, which is not reachable here, and counts its reads: with a
// service that does not answer, each one costs the whole time limit.
class CountingKeychain : public SecretStore {
public:
    explicit CountingKeychain(int& reads) : reads_(reads) {}
    std::optional<Bytes> data(const std::string& key) override {
        ++reads_;
        auto found = values_.find(key);
        return found == values_.end() ? std::nullopt : std::optional<Bytes>(found->second);
    }
    bool set(const Bytes& value, const std::string& key) override {
        values_[key] = value;
        return true;
    }
    void remove(const std::string& key) override { values_.erase(key); }

private:
    int& reads_;
    std::map<std::string, Bytes> values_;
};

// Nothing stored anywhere: nothing to keep aside, so the keychain is asked once, not again.
TEST_F(IdentityStoreTest, FirstLaunchReadsTheKeychainOnce) {
    int reads = 0;
    FallbackSecretStore both(std::make_unique<FileSecretStore>(folder), std::make_unique<CountingKeychain>(reads));
    auto identity = Identity::loadOrCreate(both, "My Mac", [this](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(reads, 1);
    EXPECT_TRUE(log.empty());
    EXPECT_TRUE(asideKeys().empty());
    EXPECT_EQ(testing::text(storedRecord(), "macId"), identity->macId());
}

TEST_F(IdentityStoreTest, IdentityIsUsableWhenItCannotBeStored) {
    std::ofstream(folder) << "a file where the folder should be";
    auto identity = load();
    EXPECT_EQ(identity->macId().size(), 26u);
    ASSERT_TRUE(identity->sign(JSONValue("x")).has_value());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("could not be stored"), std::string::npos);
}

TEST(IdentityKeys, RawKeysMustBe32Bytes) {
    for (std::size_t size : {0, 31, 33, 64}) {
        EXPECT_FALSE(Ed25519PrivateKey::fromRaw(Bytes(size, 1))) << size;
        EXPECT_FALSE(X25519PrivateKey::fromRaw(Bytes(size, 1))) << size;
    }
    auto ed = Ed25519PrivateKey::fromRaw(pattern(32, 9));
    ASSERT_TRUE(ed);
    EXPECT_TRUE(std::ranges::equal(ed->raw(), pattern(32, 9)));
    EXPECT_NE(Ed25519PrivateKey::generate().publicKey(), Ed25519PrivateKey::generate().publicKey());
    EXPECT_NE(X25519PrivateKey::generate().publicKey(), X25519PrivateKey::generate().publicKey());
}

TEST(IdentityKeys, RFC8032Test1) {
    auto key = Ed25519PrivateKey::fromRaw(fromHex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
    ASSERT_TRUE(key);
    const PublicKey publicKey = key->publicKey();
    EXPECT_EQ(Bytes(publicKey.begin(), publicKey.end()),
              fromHex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    const Signature signature = key->sign({});
    EXPECT_EQ(Bytes(signature.begin(), signature.end()),
              fromHex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
                      "d25bf5f0595bbe24655141438e7a100b"));
}

TEST(IdentityBase32, KnownEncodings) {
    const std::pair<Bytes, std::string> cases[] = {
        {{}, ""},
        {{0x00}, "aa"},
        {{0xFF}, "74"},
        {bytesOf("f"), "my"},
        {bytesOf("fo"), "mzxq"},
        {bytesOf("foo"), "mzxw6"},
        {bytesOf("foob"), "mzxw6yq"},
        {bytesOf("fooba"), "mzxw6ytb"},
        {bytesOf("foobar"), "mzxw6ytboi"},
        {Bytes(16, 0xFF), "77777777777777777777777774"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(Identity::base32(bytes), text);
}

TEST(IdentityRandom, MacIdsAndRandomBytesAreFresh) {
    const std::string a = Identity::newMacId();
    const std::string b = Identity::newMacId();
    EXPECT_EQ(a.size(), 26u);
    EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyz234567"), std::string::npos) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(Identity::randomBytes(0).size(), 0u);
    EXPECT_EQ(Identity::randomBytes(33).size(), 33u);
    EXPECT_NE(Identity::randomBytes(32), Identity::randomBytes(32));
}

class IdentitySigningTest : public ::testing::Test {
protected:
    Identity identity{"mac", *Ed25519PrivateKey::fromRaw(pattern(32, 3)), *X25519PrivateKey::fromRaw(pattern(32, 4)),
                      "n"};
    Identity other{"other", *Ed25519PrivateKey::fromRaw(pattern(32, 5)), *X25519PrivateKey::fromRaw(pattern(32, 6)),
                   "n"};
    JSONValue payload = JSONValue(JSONValue::Object{{"role", "mac"}, {"ts", JSONValue::integer(1700000000000)}});
};

TEST_F(IdentitySigningTest, SignatureVerifiesOnlyForSamePayloadAndKey) {
    const auto signature = identity.sign(payload);
    ASSERT_TRUE(signature);
    EXPECT_EQ(signature->size(), 86u);
    EXPECT_TRUE(Identity::verify(payload, *signature, identity.edPublicKeyB64()));
    // Key order in the value does not matter: the canonical text is what is signed.
    EXPECT_TRUE(Identity::verify(*JSONValue::parse(R"({"ts":1700000000000,"role":"mac"})"), *signature,
                                 identity.edPublicKeyB64()));

    const JSONValue changed(JSONValue::Object{{"role", "mac"}, {"ts", JSONValue::integer(1700000000001)}});
    std::string flipped = *signature;
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    const struct {
        const JSONValue& payload;
        std::string signature;
        std::string key;
    } refused[] = {
        {changed, *signature, identity.edPublicKeyB64()},
        {payload, *signature, other.edPublicKeyB64()},
        {payload, flipped, identity.edPublicKeyB64()},
        {payload, "not base64 !!", identity.edPublicKeyB64()},
        {payload, *signature, "not base64 !!"},
        {payload, signature->substr(0, 84), identity.edPublicKeyB64()},  // 63 bytes
        {payload, *signature, identity.edPublicKeyB64().substr(0, 42)},  // 31 bytes
        {payload, *signature + "AAAA", identity.edPublicKeyB64()},       // 67 bytes
        {payload, "", identity.edPublicKeyB64()},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(Identity::verify(c.payload, c.signature, c.key)) << c.signature << " " << c.key;
    }
}

TEST(IdentityGolden, SignatureMatchesIndependentImplementation) {
    const JSONValue vectors = testing::loadE2EVectors();
    const JSONValue* list = vectors["signatures"];
    ASSERT_TRUE(list && list->arrayValue() && !list->arrayValue()->empty());
    for (const JSONValue& vector : *list->arrayValue()) {
        Identity identity("mac", *Ed25519PrivateKey::fromRaw(fromHex(testing::text(vector, "seedHex"))),
                          X25519PrivateKey::generate(), "n");
        const JSONValue& payload = *vector["payload"];
        EXPECT_EQ(CanonicalJSON::string(payload), testing::text(vector, "canonical"));
        EXPECT_EQ(identity.edPublicKeyB64(), testing::text(vector, "publicKeyB64"));
        EXPECT_EQ(identity.sign(payload), testing::text(vector, "signatureB64"));
        EXPECT_TRUE(Identity::verify(payload, testing::text(vector, "signatureB64"), testing::text(vector, "publicKeyB64")));
    }
}

bool contains(const unsigned char* storage, std::size_t size, const Bytes& needle) {
    return std::search(storage, storage + size, needle.begin(), needle.end()) != storage + size;
}

TEST(IdentityWiping, DestructionWipesBothPrivateKeys) {
    const Bytes seed = pattern(32, 11);
    const Bytes agreement = pattern(32, 12);
    alignas(Identity) unsigned char storage[sizeof(Identity)];
    auto* identity = new (storage) Identity("mac", *Ed25519PrivateKey::fromRaw(seed),
                                            *X25519PrivateKey::fromRaw(agreement), "n");
    ASSERT_TRUE(contains(storage, sizeof storage, seed));
    ASSERT_TRUE(contains(storage, sizeof storage, agreement));
    identity->~Identity();
    EXPECT_FALSE(contains(storage, sizeof storage, seed));
    EXPECT_FALSE(contains(storage, sizeof storage, agreement));
}

}  // namespace
}  // namespace quillory
