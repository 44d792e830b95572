#pragma once
// HOME pointed at a fresh empty folder for as long as the object lives, then put back. Commands
// run through a login shell read the user's start-up files from HOME; a test that runs commands
// must neither depend on those files nor wait for them (a real profile may take seconds).

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_directory.h"

namespace quillory::testing {

class PrivateHome {
public:
    PrivateHome() {
        if (const char* home = ::getenv("HOME")) saved_ = home;
        if (!folder_.path().empty()) ::setenv("HOME", folder_.path().c_str(), 1);
    }
    ~PrivateHome() {
        if (saved_) ::setenv("HOME", saved_->c_str(), 1);
        else ::unsetenv("HOME");
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

private:
    TemporaryDirectory folder_{"quillory-home"};
    std::optional<std::string> saved_;
};

}  // namespace quillory::testing
