// Quillory in a real system tray: a private X server with `trayer` holding the tray selection,
// the xcb platform, and the application's own components in a temporary home. The icon must dock
// (trayer re-parents its window), follow the relay's state, and a later launch must not
// open the main window, since the tray is where the user finds Quillory.
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_delegate.h"
#include "app/text/strings.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_relay.h"
#include "tests/support/xvfb_server.h"
#include "tests/support/quiet_broker.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::kRelayWaitMilliseconds;
using testing::TemporaryDirectory;
using testing::TestRelay;
using testing::XvfbServer;

constexpr int kTrayWaitMilliseconds = 10'000;

// The window that owns the display's system tray selection, or 0.
unsigned long trayOwner(const std::string& display) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return 0;
    const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
    const Window owner = XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), 0));
    XCloseDisplay(x);
    return owner;
}

// Whether an X window has been re-parented away from the root window, as a tray does with the
// icons it embeds.
bool embedded(const std::string& display, unsigned long window) {
    Display* x = XOpenDisplay(display.c_str());
    if (!x) return false;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    const bool known = XQueryTree(x, window, &root, &parent, &children, &n) != 0;
    if (children) XFree(children);
    XCloseDisplay(x);
    return known && parent != 0 && parent != root;
}

// The window Qt made for the tray icon: a top-level widget of its own private class.
QWidget* trayIconWindow() {
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QString::fromLatin1(widget->metaObject()->className()).contains(QStringLiteral("SystemTrayIcon")))
            return widget;
    return nullptr;
}

// Xvfb with trayer in it; the process's DISPLAY names it before the application is made.
class TrayDesktop {
public:
    TrayDesktop() : xvfb_(800, 600) {
        if (!xvfb_.started()) return;
        auto trayer = testing::findProgram("trayer");
        if (!trayer) return;
        ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
        std::vector<std::string> argv{*trayer, "--edge", "top", "--align", "right", "--widthtype", "request",
                                      "--height", "24", "--SetDockType", "true"};
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        if (posix_spawn(&trayer_, args[0], nullptr, nullptr, args.data(), environ) != 0) trayer_ = -1;
        // trayer takes the selection once it has mapped its panel.
        for (int waited = 0; trayer_ > 0 && trayOwner(xvfb_.name()) == 0 && waited < kTrayWaitMilliseconds; waited += 20)
            usleep(20'000);
    }
    ~TrayDesktop() {
        if (trayer_ <= 0) return;
        kill(trayer_, SIGTERM);
        int status = 0;
        waitpid(trayer_, &status, 0);
    }
    TrayDesktop(const TrayDesktop&) = delete;
    TrayDesktop& operator=(const TrayDesktop&) = delete;

    bool ready() const { return trayer_ > 0 && trayOwner(xvfb_.name()) != 0; }
    const std::string& display() const { return xvfb_.name(); }

private:
    XvfbServer xvfb_;
    pid_t trayer_ = -1;
};

std::unique_ptr<TrayDesktop> desktop;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("tray_test", [] {
        desktop = std::make_unique<TrayDesktop>();
        if (desktop->ready()) ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!desktop || !desktop->ready()) GTEST_SKIP() << "no Xvfb or trayer on this machine";
        ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
        settings_ = std::make_unique<SettingsStore>(home_.path() / "config" / "quillory" / "settings.json");
        settings_->update([this](Settings& s) { s.relayURL = relay_.url(); });
    }
    void TearDown() override { delegate_.reset(); }

    void launch() {
        AppDelegate::Options options;
        options.settings = settings_.get();
        options.audit = audit_.get();
        options.log = log_.get();
        options.secrets = std::make_unique<FileSecretStore>(home_.path() / "secrets");
        options.approvals = &approvals_;
        options.relay.timers = timers_;
        options.relay.notify = [](const std::string&, const std::string&) {};
        options.loginItem = LoginItem(home_.path() / "build" / "quillory", home_.path() / "config" / "autostart");
        options.alert = [](const ModalAlert&) { return 1; };
        options.open = [](const fs::path&) { return true; };
        options.quit = [] {};
        options.installSignalHandlers = false;
        // trayAvailable left unset: the delegate asks the desktop.
        delegate_ = std::make_unique<AppDelegate>(std::move(options));
        delegate_->launch();
    }
    bool docked() {
        return QTest::qWaitFor(
            [&] {
                QWidget* icon = trayIconWindow();
                return icon != nullptr && embedded(desktop->display(), icon->winId());
            },
            kTrayWaitMilliseconds);
    }

    TemporaryDirectory home_{"tray_test"};
    TestRelay relay_;
    std::shared_ptr<testing::ManualRelayTimers> timers_ = std::make_shared<testing::ManualRelayTimers>();
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<AuditLog> audit_ = std::make_unique<AuditLog>(home_.path() / "state" / "audit.log");
    std::unique_ptr<Log> log_ = std::make_unique<Log>(home_.path() / "state" / "app.log");
    ApprovalPanelController approvals_{std::make_unique<HiddenApprovalView>(), testing::quietBrokerOptions()};
    std::unique_ptr<AppDelegate> delegate_;
};

TEST_F(TrayTest, IconDocksInTheTrayAndFollowsTheRelay) {
    launch();
    ASSERT_TRUE(delegate_->trayAvailable());
    QSystemTrayIcon* icon = delegate_->statusItem()->trayIcon();
    ASSERT_NE(icon, nullptr);
    EXPECT_TRUE(icon->isVisible());
    EXPECT_TRUE(docked()) << "the icon's window was not embedded in trayer's tray";

    const QString offline = icon->toolTip();
    ASSERT_TRUE(relay_.authenticate());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::holds_alternative<RelayClient::Online>(delegate_->relay()->currentState()); },
        kRelayWaitMilliseconds));
    delegate_->refreshUI();
    EXPECT_TRUE(QTest::qWaitFor([&] { return icon->toolTip() != offline; }, kRelayWaitMilliseconds))
        << "the tooltip still says " << offline.toStdString();

    // The menu the tray opens is the one the controller rebuilds.
    EXPECT_EQ(icon->contextMenu(), delegate_->statusItem()->menu());
}

TEST_F(TrayTest, FirstLaunchShowsTheWindowOnceAndLaterLaunchesLeaveItToTheTray) {
    launch();
    ASSERT_NE(delegate_->mainWindow(), nullptr);
    EXPECT_TRUE(delegate_->mainWindow()->window()->isVisible()) << "the first launch introduces Quillory";
    delegate_.reset();

    launch();
    EXPECT_TRUE(docked());
    const bool shown = delegate_->mainWindow() != nullptr && delegate_->mainWindow()->window()->isVisible();
    EXPECT_FALSE(shown) << "with a tray, a later launch stays in the tray";
}

}  // namespace
}  // namespace quillory
