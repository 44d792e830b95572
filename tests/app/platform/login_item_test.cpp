#include "app/platform/login_item.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/text/strings.h"
#include "tests/support/file_text.h"
#include "tests/support/permission_bits.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::fileText;
using testing::permissionBits;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QCoreApplication>("login_item_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class LoginItemTest : public ::testing::Test {
protected:
    // A prefix as `cmake --install` lays it out: bin/quillory and the application entry.
    fs::path install(const std::string& prefix) {
        const fs::path root = dir_.path() / prefix;
        writeFile(root / "bin" / "quillory", "");
        writeFile(root / "share" / "applications" / "quillory.desktop", "[Desktop Entry]\nName=Quillory\n");
        return root / "bin" / "quillory";
    }
    LoginItem item(const fs::path& executable) const { return LoginItem(executable, autostart()); }
    fs::path autostart() const { return dir_.path() / "config" / "autostart"; }

    testing::TemporaryDirectory dir_{"login_item_test"};
};

TEST_F(LoginItemTest, OnlyAnInstalledExecutableCanRegister) {
    const fs::path built = dir_.path() / "build" / "app" / "quillory";
    writeFile(built, "");
    const fs::path installedWithoutEntry = dir_.path() / "bare" / "bin" / "quillory";
    writeFile(installedWithoutEntry, "");
    for (const fs::path& executable : {built, installedWithoutEntry}) {
        SCOPED_TRACE(executable.string());
        const LoginItem login = item(executable);
        EXPECT_FALSE(login.installed());
        EXPECT_EQ(login.status(), LoginItem::Status(LoginItem::Unavailable{"not running from an installed package"}));
        EXPECT_EQ(login.set(true), Strings::shared().s("err.notBundled"));
        EXPECT_EQ(login.set(false), Strings::shared().s("err.notBundled"));
        EXPECT_FALSE(fs::exists(login.entryFile()));
    }
}

TEST_F(LoginItemTest, RegisteringWritesAPrivateAutostartEntryAndUnregisteringRemovesIt) {
    const LoginItem login = item(install("my prefix"));
    ASSERT_TRUE(login.installed());
    EXPECT_EQ(login.status(), LoginItem::Status(LoginItem::NotRegistered{}));

    EXPECT_EQ(login.set(true), std::nullopt);
    EXPECT_EQ(login.status(), LoginItem::Status(LoginItem::Enabled{}));
    EXPECT_EQ(login.entryFile(), autostart() / "quillory.desktop");
    EXPECT_EQ(permissionBits(login.entryFile()), 0600u);
    EXPECT_EQ(permissionBits(autostart()), 0700u);
    const std::string entry = fileText(login.entryFile());
    EXPECT_NE(entry.find("Exec=\"" + (dir_.path() / "my prefix" / "bin" / "quillory").string() + "\"\n"),
              std::string::npos)
        << entry;
    EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));

    EXPECT_EQ(login.set(true), std::nullopt) << "registering twice is fine";
    EXPECT_EQ(login.set(false), std::nullopt);
    EXPECT_EQ(login.status(), LoginItem::Status(LoginItem::NotRegistered{}));
    EXPECT_FALSE(fs::exists(login.entryFile()));
    EXPECT_EQ(login.set(false), std::nullopt) << "unregistering twice is fine";
}

TEST_F(LoginItemTest, AnEntrySwitchedOffByTheDesktopIsNotRegistered) {
    const LoginItem login = item(install("usr"));
    const std::vector<std::pair<std::string, LoginItem::Status>> cases = {
        {"[Desktop Entry]\nExec=quillory\n", LoginItem::Enabled{}},
        {"[Desktop Entry]\nExec=quillory\nHidden=true\n", LoginItem::NotRegistered{}},
        {"[Desktop Entry]\nExec=quillory\nX-GNOME-Autostart-enabled=false\n", LoginItem::NotRegistered{}},
        {"[Desktop Entry]\nExec=quillory\nX-GNOME-Autostart-enabled=true\nHidden=false\n", LoginItem::Enabled{}},
    };
    for (const auto& [text, status] : cases) {
        writeFile(login.entryFile(), text);
        EXPECT_EQ(login.status(), status) << text;
    }
    fs::remove(login.entryFile());
    fs::create_directories(login.entryFile());
    EXPECT_EQ(login.status(), LoginItem::Status(LoginItem::Unavailable{"unknown status"}));
}

TEST_F(LoginItemTest, AFailedRegistrationComesBackAsText) {
    const LoginItem login = item(install("usr"));
    writeFile(autostart(), "a file where the folder should be");
    const std::optional<std::string> error = login.set(true);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
    EXPECT_EQ(login.status(), LoginItem::Status(LoginItem::NotRegistered{}));
}

}  // namespace
}  // namespace quillory
