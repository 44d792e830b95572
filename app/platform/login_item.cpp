#include "app/platform/login_item.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QSettings>

#include <system_error>

#include "app/text/strings.h"
#include "core/paths.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

// The desktop's key that switches an autostart entry off without removing it.
constexpr const char* kAutostartEnabledKey = "Desktop Entry/X-GNOME-Autostart-enabled";
constexpr const char* kHiddenKey = "Desktop Entry/Hidden";

// An entry switched off by hand (Hidden=true, or the GNOME switch) counts as not registered.
bool entrySwitchedOff(const fs::path& entry) {
    // Desktop entries are close enough to INI for the two boolean keys read here.
    QSettings file(QString::fromStdString(entry.string()), QSettings::IniFormat);
    return file.value(kHiddenKey, false).toBool() || !file.value(kAutostartEnabledKey, true).toBool();
}

}  // namespace

LoginItem::LoginItem()
    : LoginItem(QCoreApplication::applicationFilePath().toStdString(), Paths::configHome() / "autostart") {}

LoginItem::LoginItem(fs::path executable, fs::path autostartDirectory)
    : executable_(std::move(executable)), autostartDirectory_(std::move(autostartDirectory)) {}

fs::path LoginItem::applicationEntry() const {
    return executable_.parent_path().parent_path() / "share" / "applications" / kEntryName;
}

bool LoginItem::installed() const {
    std::error_code error;
    return !executable_.empty() && executable_.parent_path().filename() == "bin" &&
           fs::is_regular_file(applicationEntry(), error);
}

LoginItem::Status LoginItem::status() const {
    if (!installed()) return Unavailable{std::string(kNotInstalled)};
    std::error_code error;
    const fs::file_status entry = fs::status(entryFile(), error);
    if (entry.type() == fs::file_type::not_found) return NotRegistered{};
    if (error || entry.type() != fs::file_type::regular) return Unavailable{std::string(kUnknownStatus)};
    return entrySwitchedOff(entryFile()) ? Status{NotRegistered{}} : Status{Enabled{}};
}

std::string LoginItem::entryText() const {
    // Exec is quoted so that a prefix with spaces still starts.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Quillory\n"
           "Exec=\"" + executable_.string() + "\"\n"
           "Icon=quillory\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::optional<std::string> LoginItem::set(bool enabled) const {
    if (!installed()) return Strings::shared().s("err.notBundled");
    if (!enabled) {
        std::error_code error;
        fs::remove(entryFile(), error);
        if (error) return error.message();
        return std::nullopt;
    }
    if (!Paths::ensureDirectory(autostartDirectory_))
        return "cannot create " + autostartDirectory_.string();
    QSaveFile file(QString::fromStdString(entryFile().string()));
    if (!file.open(QIODevice::WriteOnly)) return file.errorString().toStdString();
    const std::string text = entryText();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(text.data(), static_cast<qint64>(text.size()));
    if (!file.commit()) return file.errorString().toStdString();
    return std::nullopt;
}

std::string describe(const LoginItem::Status& status) {
    struct Describe {
        std::string operator()(const LoginItem::Enabled&) const { return "enabled"; }
        std::string operator()(const LoginItem::NotRegistered&) const { return "not registered"; }
        std::string operator()(const LoginItem::RequiresApproval&) const { return "requires approval"; }
        std::string operator()(const LoginItem::Unavailable& u) const { return "unavailable: " + u.reason; }
    };
    return std::visit(Describe{}, status);
}

}  // namespace quillory
