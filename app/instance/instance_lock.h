#pragma once
// One running Quillory per user: the first process takes an exclusive lock on a file in the
// user's runtime folder and keeps it until it ends; later ones find it taken and talk to the
// first over the socket beside it. The kernel drops the lock with the process, so a crash
// leaves nothing stale behind.

#include <filesystem>
#include <optional>
#include <string>

#include "core/file_descriptor.h"

namespace quillory {

class InstanceLock {
public:
    // $XDG_RUNTIME_DIR/quillory (or /tmp/quillory-UID without a runtime folder), made 0700 when
    // missing. Refused, with the reason in error, unless it is a real folder of this user that
    // no one else may enter: the socket in it is how the user's Quillory takes orders.
    static std::optional<std::filesystem::path> directory(std::string& error);
    static std::filesystem::path socketIn(const std::filesystem::path& directory);

    // Tries to take the lock in directory; never waits.
    explicit InstanceLock(const std::filesystem::path& directory);
    // Whether this process holds it: no other Quillory of this user runs.
    bool held() const { return held_; }
    // Lets the lock go (for a process that only looked).
    void release();

private:
    FileDescriptor file_;
    bool held_ = false;
};

}  // namespace quillory
