#pragma once
// The machine's long-lived identity: an identifier, an Ed25519 signing key and an X25519
// key-agreement key, kept in a secret store under one record and reloaded at every start.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/json_value.h"
#include "core/secret_store.h"
#include "core/secure_bytes.h"

namespace quillory {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// Ed25519 private key. Its raw form is the 32-byte seed; the expanded secret stays inside.
class Ed25519PrivateKey {
public:
    static constexpr std::size_t rawLength = 32;

    // Nothing unless raw is exactly 32 bytes.
    static std::optional<Ed25519PrivateKey> fromRaw(std::span<const std::uint8_t> raw);
    static Ed25519PrivateKey generate();

    std::span<const std::uint8_t, rawLength> raw() const { return secret_.bytes().first<rawLength>(); }
    PublicKey publicKey() const;
    Signature sign(std::span<const std::uint8_t> message) const;

private:
    Ed25519PrivateKey() = default;
    SecureArray<64> secret_;  // libsodium's layout: seed followed by the public key
};

// X25519 private key (32 raw bytes; clamping happens inside every scalar multiplication).
class X25519PrivateKey {
public:
    static constexpr std::size_t rawLength = 32;

    // Nothing unless raw is exactly 32 bytes.
    static std::optional<X25519PrivateKey> fromRaw(std::span<const std::uint8_t> raw);
    static X25519PrivateKey generate();

    std::span<const std::uint8_t, rawLength> raw() const { return secret_.bytes(); }
    const PublicKey& publicKey() const { return public_; }

private:
    X25519PrivateKey() = default;
    SecureArray<rawLength> secret_;
    PublicKey public_{};
};

class Identity {
public:
    static constexpr std::string_view storeKey = "identity.v1";
    // Receives one line of diagnostic text (never any key material).
    using DiagnosticLog = std::function<void(const std::string&)>;

    Identity(std::string macId, Ed25519PrivateKey signing, X25519PrivateKey agreement, std::string name);
    Identity(const Identity&) = delete;
    Identity& operator=(const Identity&) = delete;

    // Loads the record under storeKey, or creates, stores and returns a new identity when there
    // is none or it cannot be used. An unusable record is first moved to a key of its own
    // ("identity.v1.unreadable-<UTC time>") and reported to log, so it is never lost silently.
    static std::unique_ptr<Identity> loadOrCreate(SecretStore& store, std::string name,
                                                  const DiagnosticLog& log = {});

    // 26 lower-case base32 characters from 16 random bytes.
    static std::string newMacId();
    // Bytes from the system's cryptographically secure random source.
    static Bytes randomBytes(std::size_t count);
    // RFC 4648 bit order, alphabet a-z2-7, no padding.
    static std::string base32(std::span<const std::uint8_t> bytes);

    const std::string& macId() const { return macId_; }
    const Ed25519PrivateKey& signing() const { return signing_; }
    const X25519PrivateKey& agreement() const { return agreement_; }
    const std::string& name() const { return name_; }
    void setName(std::string name) { name_ = std::move(name); }

    PublicKey edPublicKey() const { return signing_.publicKey(); }
    PublicKey xPublicKey() const { return agreement_.publicKey(); }
    std::string edPublicKeyB64() const;
    std::string xPublicKeyB64() const;

    // Ed25519 signature of the canonical JSON text of payload, as Base64URL (86 characters).
    std::optional<std::string> sign(const JSONValue& payload) const;
    // False on any failure: undecodable text, a key that is not 32 bytes, a bad signature.
    static bool verify(const JSONValue& payload, std::string_view signatureB64URL,
                       std::string_view edPublicKeyB64URL);

private:
    std::string macId_;
    Ed25519PrivateKey signing_;
    X25519PrivateKey agreement_;
    std::string name_;
};

}  // namespace quillory
