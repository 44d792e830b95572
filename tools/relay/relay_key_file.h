#pragma once
// The relay's Ed25519 key, kept in one private file: the Base64URL of the 32-byte seed on one
// line. Made on first use; a key file others may read is refused rather than used, since anyone
// holding it can pose as the relay to every Mac that pinned it.

#include <filesystem>
#include <optional>
#include <string>

#include "core/identity.h"

namespace quillory::RelayKeyFile {

// <XDG data home>/quillory-relay/relay.key.
std::filesystem::path defaultPath();

// The key in path, or a new one written there (0600, missing folders 0700) when there is no
// file. None, with error saying why, when the file cannot be read or written, does not hold a
// key, or is open to others.
std::optional<Ed25519PrivateKey> loadOrCreate(const std::filesystem::path& path, std::string& error);

// Base64URL of the public key, as hello carries it and pairing codes name it.
std::string publicKeyText(const Ed25519PrivateKey& key);

}  // namespace quillory::RelayKeyFile
