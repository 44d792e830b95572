#include "core/secret_store.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file_descriptor.h"
#include "core/paths.h"
#include "core/secure_bytes.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecretsFolder = "secrets";
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::optional<Bytes> readWholeFile(const fs::path& path) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    Bytes bytes;
    // Room for the whole file up front: a growing vector would leave copies of the secret in
    // the blocks it frees, which no wipe reaches.
    if (info.st_size > 0) bytes.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t chunk[4096];
    for (;;) {
        const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            secureWipe(bytes);
            secureWipe(chunk, sizeof chunk);
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + got);
    }
    secureWipe(chunk, sizeof chunk);
    return bytes;
}

bool writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        done += static_cast<std::size_t>(wrote);
    }
    return true;
}

// The file is born 0600 (and forced to it before any byte is written), so the secret is never
// readable by others, not even for a moment.
bool writePrivateFile(const fs::path& path, const Bytes& bytes) {
    ::unlink(path.c_str());  // a stale temporary from an interrupted write
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
    if (!file.valid()) return false;
    return ::fchmod(file.get(), kFileMode) == 0 && writeAll(file.get(), bytes) && ::fsync(file.get()) == 0 &&
           file.close();
}

// Makes a completed rename durable; the rename itself has already taken effect.
void syncDirectory(const fs::path& directory) {
    FileDescriptor folder(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) ::fsync(folder.get());
}

}  // namespace

Lookup SecretStore::lookup(const std::string& key) {
    Lookup found;
    found.value = data(key);
    found.present = found.value.has_value();
    return found;
}

MoveOutcome SecretStore::moveAside(const std::string& key, const std::string& newKey) {
    std::optional<Bytes> value = data(key);
    if (!value) return MoveOutcome::nothingThere;
    const bool stored = !data(newKey) && set(*value, newKey);
    secureWipe(*value);
    if (!stored) return MoveOutcome::failed;
    remove(key);
    return MoveOutcome::moved;
}

// ---- FileSecretStore ----

FileSecretStore::FileSecretStore() : directory_(defaultDirectory()) {}

FileSecretStore::FileSecretStore(fs::path directory) : directory_(std::move(directory)) {}

fs::path FileSecretStore::defaultDirectory() { return Paths::appDataDirectory() / kSecretsFolder; }

bool FileSecretStore::isValidKey(std::string_view key) {
    return !key.empty() && key.find('/') == std::string_view::npos && key.find('\0') == std::string_view::npos &&
           key.find("..") == std::string_view::npos && key != ".";
}

std::optional<Bytes> FileSecretStore::data(const std::string& key) { return lookup(key).value; }

Lookup FileSecretStore::lookup(const std::string& key) {
    if (!isValidKey(key)) return {};
    const fs::path path = directory_ / key;
    Lookup found;
    found.value = readWholeFile(path);
    struct stat entry {};
    found.present = found.value.has_value() || ::lstat(path.c_str(), &entry) == 0;
    return found;
}

bool FileSecretStore::set(const Bytes& value, const std::string& key) {
    if (!isValidKey(key)) return false;
    if (!Paths::ensureDirectory(directory_) || ::chmod(directory_.c_str(), kFolderMode) != 0) return false;
    const fs::path temporary = directory_ / ("." + key + ".tmp");
    const fs::path target = directory_ / key;
    // One rename replaces the old file atomically: there is no moment without a value.
    if (!writePrivateFile(temporary, value) || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());  // never leave a stray copy of the secret behind
        return false;
    }
    syncDirectory(directory_);
    return true;
}

void FileSecretStore::remove(const std::string& key) {
    if (!isValidKey(key)) return;
    ::unlink((directory_ / key).c_str());
}

MoveOutcome FileSecretStore::moveAside(const std::string& key, const std::string& newKey) {
    if (!isValidKey(key) || !isValidKey(newKey)) return MoveOutcome::failed;
    const fs::path from = directory_ / key;
    const fs::path to = directory_ / newKey;
    // A rename moves the entry without reading it, so unreadable values are kept too.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        syncDirectory(directory_);
        return MoveOutcome::moved;
    }
    if (errno == EINVAL && ::link(from.c_str(), to.c_str()) == 0) {  // file system without RENAME_NOREPLACE
        ::unlink(from.c_str());
        syncDirectory(directory_);
        return MoveOutcome::moved;
    }
    return errno == ENOENT || errno == ENOTDIR ? MoveOutcome::nothingThere : MoveOutcome::failed;
}

// ---- FallbackSecretStore ----

std::optional<Bytes> FallbackSecretStore::data(const std::string& key) { return lookup(key).value; }

Lookup FallbackSecretStore::lookup(const std::string& key) {
    Lookup inPrimary = primary_->lookup(key);
    if (inPrimary.value) return inPrimary;
    Lookup found = secondary_->lookup(key);
    if (found.value && primary_->set(*found.value, key)) secondary_->remove(key);
    found.present = found.present || inPrimary.present;
    return found;
}

bool FallbackSecretStore::set(const Bytes& value, const std::string& key) {
    if (primary_->set(value, key)) {
        secondary_->remove(key);
        return true;
    }
    return secondary_->set(value, key);
}

void FallbackSecretStore::remove(const std::string& key) {
    primary_->remove(key);
    secondary_->remove(key);
}

MoveOutcome FallbackSecretStore::moveAside(const std::string& key, const std::string& newKey) {
    const MoveOutcome outcome = primary_->moveAside(key, newKey);
    return outcome == MoveOutcome::nothingThere ? secondary_->moveAside(key, newKey) : outcome;
}

}  // namespace quillory
