// The approval panel on a real X server: showing it leaves the keyboard focus where it was and
// tells the window manager so (the hints a window manager reads before focusing a new window);
// a click into it makes it the active window. (The offscreen platform activates every window
// it shows, so this needs Xvfb.)
#include "app/ui/approval_panel.h"

#include <gtest/gtest.h>

#include <QtGui/qguiapplication_platform.h>
#include <QApplication>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/text/strings.h"
#include "tests/support/qt_application.h"
#include "tests/support/xvfb_server.h"

#include <X11/Xatom.h>

namespace quillory {
namespace {

constexpr int kActivationWaitMilliseconds = 5000;

std::unique_ptr<testing::XvfbServer> server;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("approval_panel_focus_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
        server = std::make_unique<testing::XvfbServer>(1280, 800);
        if (!server->started())
            return;
        ::setenv("DISPLAY", server->name().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }));

// The window that has the X input focus, asked on Qt's own connection after everything Qt has
// sent so far (a round trip), so an activation Qt asked for would already show.
Window inputFocus() {
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x11->display(), &focus, &revert);
    return focus;
}

// What a window manager reads before it gives a newly mapped window the focus: the ICCCM input
// hint (false: the window takes no keyboard input) and _NET_WM_USER_TIME (0: do not focus on map).
struct FocusHints {
    std::optional<bool> input;
    std::optional<long> userTime;
};

FocusHints focusHints(WId window) {
    Display* display = qApp->nativeInterface<QNativeInterface::QX11Application>()->display();
    FocusHints hints;
    if (XWMHints* wm = XGetWMHints(display, window)) {
        if (wm->flags & InputHint)
            hints.input = wm->input != 0;
        XFree(wm);
    }
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    const Atom userTime = XInternAtom(display, "_NET_WM_USER_TIME", 0);
    if (XGetWindowProperty(display, window, userTime, 0, 1, 0, XA_CARDINAL, &type, &format, &count,
                           &after,
                           &data) == 0 &&  // Success
        data != nullptr) {
        if (count == 1)
            hints.userTime = *reinterpret_cast<long*>(data);
        XFree(data);
    }
    return hints;
}

ApprovalRequest request(std::string subject) {
    return ApprovalRequest{"r",          "A",         "Claude", "run", std::move(subject),
                           std::nullopt, std::nullopt};
}

TEST(ApprovalPanelFocus, ShowingLeavesTheFocusAndAClickTakesIt) {
    if (!server || !server->started())
        GTEST_SKIP() << "no Xvfb";
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    QWidget work;
    work.resize(400, 300);
    work.show();
    work.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &work; },
                                kActivationWaitMilliseconds));
    ASSERT_EQ(inputFocus(), work.winId());

    ApprovalPanel panel;
    panel.setAnswerHandler([](ApprovalOutcome) {});
    panel.show(request("ls"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.window(), kActivationWaitMilliseconds));
    QApplication::processEvents();
    EXPECT_EQ(inputFocus(), work.winId()) << "the panel took the focus";
    EXPECT_EQ(QApplication::activeWindow(), &work);
    const FocusHints shown = focusHints(panel.window()->winId());
    EXPECT_EQ(shown.input, false);
    EXPECT_EQ(shown.userTime, 0L);

    // A click on the panel's background (its title) makes it the key window.
    QTest::mouseClick(panel.window(), Qt::LeftButton, {}, QPoint(200, 24));
    EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == panel.window(); },
                                kActivationWaitMilliseconds));
    EXPECT_EQ(focusHints(panel.window()->winId()).input, true);

    // The next request does not take the focus again.
    work.activateWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &work; },
                                kActivationWaitMilliseconds));
    panel.hide();
    panel.show(request("pwd"));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel.window(), kActivationWaitMilliseconds));
    QApplication::processEvents();
    EXPECT_EQ(inputFocus(), work.winId());
    EXPECT_EQ(focusHints(panel.window()->winId()).input, false);
}

}  // namespace
}  // namespace quillory
