#pragma once
// Starting Quillory when the user logs in, through the desktop's XDG autostart folder: an entry
// ~/.config/autostart/quillory.desktop that the session starts at login.
//
// Only an installed Quillory registers itself: a bare build product would leave an entry that
// points into a build folder. Installed means the executable sits in PREFIX/bin and
// PREFIX/share/applications/quillory.desktop exists (what `cmake --install` and the package do).
// Stateless apart from the two locations; every call reads the disk afresh.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillory {

class LoginItem {
public:
    struct Enabled {
        bool operator==(const Enabled&) const = default;
    };
    struct NotRegistered {
        bool operator==(const NotRegistered&) const = default;
    };
    // Kept for the other platforms' login-item services; XDG autostart never asks for approval.
    struct RequiresApproval {
        bool operator==(const RequiresApproval&) const = default;
    };
    struct Unavailable {
        std::string reason;
        bool operator==(const Unavailable&) const = default;
    };
    using Status = std::variant<Enabled, NotRegistered, RequiresApproval, Unavailable>;

    static constexpr std::string_view kEntryName = "quillory.desktop";
    static constexpr std::string_view kNotInstalled = "not running from an installed package";
    static constexpr std::string_view kUnknownStatus = "unknown status";

    // The running executable and <XDG config home>/autostart.
    LoginItem();
    LoginItem(std::filesystem::path executable, std::filesystem::path autostartDirectory);

    // Whether the executable belongs to an installed Quillory.
    bool installed() const;
    Status status() const;
    // Registers (enabled) or unregisters; an error text for the user, or none on success.
    std::optional<std::string> set(bool enabled) const;

    const std::filesystem::path& executable() const { return executable_; }
    std::filesystem::path entryFile() const { return autostartDirectory_ / kEntryName; }
    // The installed application entry that makes this executable an installed one.
    std::filesystem::path applicationEntry() const;
    // The autostart entry written for this executable.
    std::string entryText() const;

private:
    std::filesystem::path executable_;
    std::filesystem::path autostartDirectory_;
};

// Human-readable form for logs ("enabled", "unavailable: reason", ...).
std::string describe(const LoginItem::Status& status);

}  // namespace quillory
