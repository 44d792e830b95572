#include "core/identity.h"

#include <chrono>
#include <ctime>
#include <sodium.h>

#include "core/base64url.h"

namespace quillory {

namespace {

constexpr std::string_view kBase32Alphabet = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::size_t kMacIdRandomBytes = 16;
// Second and later failures within one second get a numbered suffix instead of overwriting.
constexpr int kAsideAttempts = 10;

// Record fields, written in canonical (sorted) order.
constexpr std::string_view kFieldCreated = "created";
constexpr std::string_view kFieldEd = "ed";
constexpr std::string_view kFieldMacId = "macId";
constexpr std::string_view kFieldX = "x";

double secondsSinceEpoch() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string utcStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Overwrites the text of a string member in place (the JSON value owns the only copy we reach).
void wipeMember(JSONValue::Object& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return;
    if (const std::string* text = found->second.stringPointer()) secureWipe(*const_cast<std::string*>(text));
}

std::optional<Bytes> decodeKey(const JSONValue::Object& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    const std::string* text = found->second.stringPointer();
    return text ? Base64URL::decode(*text) : std::nullopt;
}

std::unique_ptr<Identity> identityFromRecord(const Bytes& stored, const std::string& name) {
    std::optional<JSONValue> record =
        JSONValue::parse(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    JSONValue::Object* object = record ? record->objectValue() : nullptr;
    if (object == nullptr) return nullptr;

    std::optional<Bytes> edRaw = decodeKey(*object, kFieldEd);
    std::optional<Bytes> xRaw = decodeKey(*object, kFieldX);
    wipeMember(*object, kFieldEd);
    wipeMember(*object, kFieldX);
    std::optional<Ed25519PrivateKey> signing = edRaw ? Ed25519PrivateKey::fromRaw(*edRaw) : std::nullopt;
    std::optional<X25519PrivateKey> agreement = xRaw ? X25519PrivateKey::fromRaw(*xRaw) : std::nullopt;
    if (edRaw) secureWipe(*edRaw);
    if (xRaw) secureWipe(*xRaw);

    const JSONValue* macId = (*record)[kFieldMacId];
    const JSONValue* created = (*record)[kFieldCreated];
    const std::string* macIdText = macId ? macId->stringPointer() : nullptr;
    if (!signing || !agreement || macIdText == nullptr || created == nullptr || !created->doubleValue()) {
        return nullptr;
    }
    return std::make_unique<Identity>(*macIdText, std::move(*signing), std::move(*agreement), name);
}

// The record text is built here rather than through a JSON value so that every copy of the
// private keys lives in a buffer this function can wipe.
std::string recordText(const Identity& identity, double created) {
    std::string ed = Base64URL::encode(identity.signing().raw().data(), Ed25519PrivateKey::rawLength);
    std::string x = Base64URL::encode(identity.agreement().raw().data(), X25519PrivateKey::rawLength);
    std::string text;
    text.reserve(160 + identity.macId().size());
    const auto field = [&text](std::string_view key) {
        text += text.empty() ? "{" : ",";
        CanonicalJSON::appendQuoted(text, key);
        text += ':';
    };
    field(kFieldCreated);
    CanonicalJSON::appendNumber(text, created);
    field(kFieldEd);
    CanonicalJSON::appendQuoted(text, ed);
    field(kFieldMacId);
    CanonicalJSON::appendQuoted(text, identity.macId());
    field(kFieldX);
    CanonicalJSON::appendQuoted(text, x);
    text += '}';
    secureWipe(ed);
    secureWipe(x);
    return text;
}

void keepUnusableRecordAside(SecretStore& store, const Identity::DiagnosticLog& log) {
    const std::string key(Identity::storeKey);
    const std::string base = key + ".unreadable-" + utcStamp();
    for (int attempt = 0; attempt < kAsideAttempts; ++attempt) {
        const std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt + 1);
        switch (store.moveAside(key, aside)) {
        case MoveOutcome::nothingThere:
            return;
        case MoveOutcome::moved:
            if (log) log("identity: the stored identity could not be used; kept it as \"" + aside + "\" and created a new one");
            return;
        case MoveOutcome::failed:
            break;
        }
    }
    if (log) log("identity: the stored identity could not be used nor kept aside; a new identity replaces it");
}

}  // namespace

// ---- keys ----

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != rawLength) return std::nullopt;
    ensureSodiumInitialized();
    Ed25519PrivateKey key;
    PublicKey publicKey;
    crypto_sign_seed_keypair(publicKey.data(), key.secret_.data(), raw.data());
    return key;
}

Ed25519PrivateKey Ed25519PrivateKey::generate() {
    ensureSodiumInitialized();
    SecureArray<rawLength> seed;
    randombytes_buf(seed.data(), seed.size());
    return *fromRaw(seed.bytes());
}

PublicKey Ed25519PrivateKey::publicKey() const {
    PublicKey result;
    crypto_sign_ed25519_sk_to_pk(result.data(), secret_.data());
    return result;
}

Signature Ed25519PrivateKey::sign(std::span<const std::uint8_t> message) const {
    Signature signature;
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
    return signature;
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    if (raw.size() != rawLength) return std::nullopt;
    ensureSodiumInitialized();
    X25519PrivateKey key;
    std::copy(raw.begin(), raw.end(), key.secret_.data());
    if (crypto_scalarmult_base(key.public_.data(), key.secret_.data()) != 0) return std::nullopt;
    return key;
}

X25519PrivateKey X25519PrivateKey::generate() {
    ensureSodiumInitialized();
    SecureArray<rawLength> raw;
    randombytes_buf(raw.data(), raw.size());
    return *fromRaw(raw.bytes());
}

// ---- Identity ----

Identity::Identity(std::string macId, Ed25519PrivateKey signing, X25519PrivateKey agreement, std::string name)
    : macId_(std::move(macId)), signing_(std::move(signing)), agreement_(std::move(agreement)), name_(std::move(name)) {}

std::unique_ptr<Identity> Identity::loadOrCreate(SecretStore& store, std::string name, const DiagnosticLog& log) {
    ensureSodiumInitialized();
    const std::string key(storeKey);
    Lookup found = store.lookup(key);
    if (found.value) {
        std::unique_ptr<Identity> loaded = identityFromRecord(*found.value, name);
        secureWipe(*found.value);
        if (loaded) return loaded;
    }
    // A record that is there (unparseable, or present but unreadable) is kept aside. Nothing is
    // looked for when the read found nothing: a second read of a slow keychain would only
    // delay the first start.
    if (found.present) keepUnusableRecordAside(store, log);

    auto signing = Ed25519PrivateKey::generate();
    auto agreement = X25519PrivateKey::generate();
    auto created = std::make_unique<Identity>(newMacId(), std::move(signing), std::move(agreement), std::move(name));
    std::string text = recordText(*created, secondsSinceEpoch());
    Bytes bytes(text.begin(), text.end());
    secureWipe(text);
    const bool stored = store.set(bytes, key);
    secureWipe(bytes);
    if (!stored && log) log("identity: the new identity could not be stored; the next start will create another");
    return created;
}

std::string Identity::newMacId() { return base32(randomBytes(kMacIdRandomBytes)); }

Bytes Identity::randomBytes(std::size_t count) {
    ensureSodiumInitialized();
    Bytes bytes(count);
    if (count > 0) randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::string Identity::base32(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve((bytes.size() * 8 + 4) / 5);
    std::uint32_t buffer = 0;
    int count = 0;
    for (std::uint8_t byte : bytes) {
        buffer = ((buffer << 8) | byte) & 0xFFFFu;  // never more than 12 bits are pending
        count += 8;
        while (count >= 5) {
            count -= 5;
            text += kBase32Alphabet[(buffer >> count) & 31u];
        }
    }
    if (count > 0) text += kBase32Alphabet[(buffer << (5 - count)) & 31u];
    return text;
}

std::string Identity::edPublicKeyB64() const {
    const PublicKey key = edPublicKey();
    return Base64URL::encode(key.data(), key.size());
}

std::string Identity::xPublicKeyB64() const { return Base64URL::encode(xPublicKey().data(), xPublicKey().size()); }

std::optional<std::string> Identity::sign(const JSONValue& payload) const {
    const std::string text = CanonicalJSON::string(payload);
    const Signature signature =
        signing_.sign(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return Base64URL::encode(signature.data(), signature.size());
}

bool Identity::verify(const JSONValue& payload, std::string_view signatureB64URL, std::string_view edPublicKeyB64URL) {
    const std::optional<Bytes> signature = Base64URL::decode(signatureB64URL);
    const std::optional<Bytes> publicKey = Base64URL::decode(edPublicKeyB64URL);
    if (!signature || !publicKey || publicKey->size() != crypto_sign_PUBLICKEYBYTES ||
        signature->size() != crypto_sign_BYTES) {
        return false;
    }
    ensureSodiumInitialized();
    const std::string text = CanonicalJSON::string(payload);
    return crypto_sign_verify_detached(signature->data(), reinterpret_cast<const std::uint8_t*>(text.data()),
                                       text.size(), publicKey->data()) == 0;
}

}  // namespace quillory
