#include "tools/relay/relay_key_file.h"

#include "core/base64url.h"
#include "core/paths.h"
#include "core/secure_bytes.h"
#include "core/private_file.h"

namespace quillory::RelayKeyFile {

namespace {

constexpr const char* kFolder = "quillory-relay";
constexpr const char* kFileName = "relay.key";
constexpr std::string_view kWhiteSpace = " \t\r\n";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
}

std::optional<Ed25519PrivateKey> create(const std::filesystem::path& path, std::string& error) {
    Ed25519PrivateKey key = Ed25519PrivateKey::generate();
    std::string text = Base64URL::encode(key.raw().data(), key.raw().size()) + "\n";
    error = PrivateFile::write(path, text);
    secureWipe(text.data(), text.size());
    if (!error.empty()) return std::nullopt;
    return key;
}

}  // namespace

std::filesystem::path defaultPath() { return Paths::dataHome() / kFolder / kFileName; }

std::optional<Ed25519PrivateKey> loadOrCreate(const std::filesystem::path& path, std::string& error) {
    std::optional<std::string> text = PrivateFile::read(path, error);
    if (!text) return error.empty() ? create(path, error) : std::nullopt;
    if (PrivateFile::isSharedWithOthers(path)) {
        secureWipe(text->data(), text->size());
        error = "the key file " + path.string() + " is open to others; make it 0600 (chmod 600)";
        return std::nullopt;
    }
    std::optional<Bytes> seed = Base64URL::decode(trimmed(*text));
    secureWipe(text->data(), text->size());
    std::optional<Ed25519PrivateKey> key;
    if (seed) key = Ed25519PrivateKey::fromRaw(*seed);
    if (seed) secureWipe(*seed);
    if (!key) error = "the key file " + path.string() + " does not hold a relay key";
    return key;
}

std::string publicKeyText(const Ed25519PrivateKey& key) {
    const PublicKey pub = key.publicKey();
    return Base64URL::encode(pub.data(), pub.size());
}

}  // namespace quillory::RelayKeyFile
