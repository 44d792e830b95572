#pragma once
// Named blobs of secret bytes kept across launches: one private file per key, or a primary
// store backed by a secondary one (the system keychain, provided by the application).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory {

using Bytes = std::vector<std::uint8_t>;

// What moveAside found under the key it was asked to move.
enum class MoveOutcome {
    moved,         // the value (readable or not) now lives under the new key only
    nothingThere,  // the key holds nothing
    failed,        // something is there but could not be moved (or the new key is taken)
};

// What one read found under a key.
struct Lookup {
    std::optional<Bytes> value;  // the stored bytes, when they could be read
    bool present = false;        // something is stored under the key, readable or not
};

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored bytes; nothing when the key is absent or unreadable.
    virtual std::optional<Bytes> data(const std::string& key) = 0;
    // data, and whether anything is stored at all: tells an absent key from one that cannot be
    // read, in the same single read. The default knows only what data tells: an unreadable
    // value counts as absent.
    virtual Lookup lookup(const std::string& key);
    // True when the value was stored.
    virtual bool set(const Bytes& value, const std::string& key) = 0;
    // Removing an absent key is not an error; failures are ignored.
    virtual void remove(const std::string& key) = 0;

    // Keeps whatever is stored under key under newKey instead, never overwriting newKey.
    // Lets a caller put aside a value it cannot use (even one it cannot read) before replacing it.
    // The default works through the three operations above, so it only moves readable values.
    virtual MoveOutcome moveAside(const std::string& key, const std::string& newKey);
};

// One file per key in a private folder: folder 0700, files 0600, whole-file writes through a
// temporary file, fsync and an atomic rename, so a crash leaves either the old or the new value.
class FileSecretStore final : public SecretStore {
public:
    // Does not touch the disk.
    FileSecretStore();  // defaultDirectory()
    explicit FileSecretStore(std::filesystem::path directory);

    // <XDG data home>/quillory/secrets.
    static std::filesystem::path defaultDirectory();

    // Keys are file names inside the folder: empty keys, and keys with "/", ".." or NUL,
    // are refused (reads give nothing, writes false) so no key can reach outside it.
    static bool isValidKey(std::string_view key);

    const std::filesystem::path& directory() const { return directory_; }

    std::optional<Bytes> data(const std::string& key) override;
    // A file that cannot be read (or is no regular file) is present.
    Lookup lookup(const std::string& key) override;
    bool set(const Bytes& value, const std::string& key) override;
    void remove(const std::string& key) override;
    MoveOutcome moveAside(const std::string& key, const std::string& newKey) override;

private:
    std::filesystem::path directory_;
};

// A primary store backed by a secondary one; values found only in the secondary move to the
// primary when read.
class FallbackSecretStore final : public SecretStore {
public:
    FallbackSecretStore(std::unique_ptr<SecretStore> primary, std::unique_ptr<SecretStore> secondary)
        : primary_(std::move(primary)), secondary_(std::move(secondary)) {}

    SecretStore& primary() { return *primary_; }
    SecretStore& secondary() { return *secondary_; }

    std::optional<Bytes> data(const std::string& key) override;
    // Present when either store holds something; the secondary is read only when the primary
    // gives no value.
    Lookup lookup(const std::string& key) override;
    bool set(const Bytes& value, const std::string& key) override;
    void remove(const std::string& key) override;
    MoveOutcome moveAside(const std::string& key, const std::string& newKey) override;

private:
    std::unique_ptr<SecretStore> primary_;
    std::unique_ptr<SecretStore> secondary_;
};

}  // namespace quillory
