#pragma once
// A fresh private folder under the system's temporary directory for one test or fixture,
// removed with everything in it when the object goes.

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace quillory::testing {

class TemporaryDirectory {
public:
    // The folder's name starts with stem; the rest is unique. A folder that cannot be made
    // fails the current test and leaves path() empty.
    explicit TemporaryDirectory(std::string_view stem = "quillory-test") {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
            return;
        }
        path_ = pattern;
    }
    ~TemporaryDirectory() {
        if (path_.empty()) return;
        std::error_code ignored;
        // A test may have taken its own rights away to provoke a failure; removal needs them back.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                     ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quillory::testing
