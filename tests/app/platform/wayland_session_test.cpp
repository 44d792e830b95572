// Screenshots, displays and the clipboard in a Wayland session, on a private sway desktop with
// the real desktop portal; refusals and a missing portal on a private bus with a stand-in portal
// or none at all.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QImage>
#include <QTimer>
#include <QVariantMap>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/methods/clipboard_methods.h"
#include "app/methods/screen_methods.h"
#include "app/platform/desktop_session.h"
#include "app/platform/portal_screenshot.h"
#include "app/text/strings.h"
#include "core/json_value.h"
#include "tests/support/file_text.h"
#include "tests/support/qt_application.h"
#include "tests/support/screen_reply.h"
#include "tests/support/temp_directory.h"
#include "tests/support/wayland_desktop.h"

namespace quillory {
namespace {

using testing::WaylandDesktop;

const auto* const application =
    ::testing::AddGlobalTestEnvironment(new testing::QtApplicationEnvironment<QCoreApplication>("wayland_session_test"));

constexpr QRgb kWindowColour = 0xFFFF8000;
constexpr QRgb kMarkColour = 0xFFFFFFFF;  // the painter's mark at 10, 10, 100 × 50

// A connection named after its bus too: a name once used stays bound to its first bus.
QDBusConnection connectTo(const std::string& address, const char* name) {
    return QDBusConnection::connectToBus(QString::fromStdString(address),
                                         QString::fromLatin1(name) + QString::fromStdString(address));
}

// Runs work on a thread of its own while this one serves its D-Bus objects, as the application's
// worker threads do while its main thread runs.
template <typename Work>
void whileServing(Work work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        work();
        done = true;
    });
    while (!done) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    worker.join();
}

bool samePixels(const QImage& a, const QImage& b) {
    return a.size() == b.size() && a.convertToFormat(QImage::Format_RGB32) == b.convertToFormat(QImage::Format_RGB32);
}

// ---- Which session ----

TEST(DesktopSessionTest, TheSessionAndTheDesktopComeFromTheirVariables) {
    using Kind = DesktopSession::Kind;
    struct Case {
        std::map<std::string, std::string> variables;
        Kind kind;
        bool gnome;
    };
    const Case cases[] = {
        {{}, Kind::none, false},
        {{{"DISPLAY", ":0"}}, Kind::x11, false},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, Kind::wayland, true},
        {{{"XDG_SESSION_TYPE", "wayland"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, Kind::wayland, false},
        {{{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", "GNOME-Flashback:Unity"}}, Kind::none, false},
    };
    for (const Case& c : cases) {
        const DesktopSession::Variables variables = [&](const char* name) -> std::optional<std::string> {
            const auto found = c.variables.find(name);
            return found == c.variables.end() ? std::nullopt : std::optional<std::string>(found->second);
        };
        EXPECT_EQ(DesktopSession::kind(variables), c.kind);
        EXPECT_EQ(DesktopSession::isGnome(variables), c.gnome);
    }
}

// ---- On a sway desktop ----

class WaylandDesktopTest : public ::testing::Test {
protected:
    void start(bool portal) {
        desktop_ = std::make_unique<WaylandDesktop>(WaylandDesktop::Options{.portal = portal});
        ASSERT_EQ(desktop_->unavailable(), "");
        desktop_->enterSession();
    }

    // A window of ours fills the output; waits until grim shows it.
    void paintWindow() {
        painter_ = desktop_->startClient({WAYLAND_PAINTER, "#ff8000"}, {{"QT_QPA_PLATFORM", "wayland"}});
        const bool shown = testing::waitFor([&] {
            auto picture = desktop_->grim();
            return picture && picture->pixel(20, 20) == kMarkColour && picture->pixel(640, 400) == kWindowColour;
        });
        ASSERT_TRUE(shown) << desktop_->logs();
    }

    Methods::ScreenContext portalContext() {
        Methods::ScreenContext context;
        context.portalCapture = [this] {
            return PortalScreenshot::capture(connectTo(desktop_->busAddress(), "quillory-portal-client"));
        };
        return context;
    }

    std::unique_ptr<WaylandDesktop> desktop_;
    testing::ChildProcess painter_;
};

TEST_F(WaylandDesktopTest, AShotThroughThePortalIsGrimsPictureAndLeavesNoFileBehind) {
    start(true);
    paintWindow();
    const auto reference = desktop_->grim();
    ASSERT_TRUE(reference);

    for (const char* format : {"png", "jpg"}) {
        SCOPED_TRACE(format);
        testing::ScreenReply reply = testing::shoot({{"format", JSONValue(format)}}, portalContext());
        ASSERT_EQ(reply.failure(), nullptr) << reply.failure()->message << "\n" << desktop_->logs();
        const QImage shot = testing::decodeImage(reply.image());
        EXPECT_EQ(reply.member("width"), 1280);
        EXPECT_EQ(reply.member("height"), 800);
        if (std::string(format) == "png") {
            EXPECT_TRUE(samePixels(shot, *reference));
        } else {
            // JPEG is lossy: the colours come through, not every bit.
            EXPECT_EQ(shot.size(), reference->size());
            EXPECT_NEAR(qRed(shot.pixel(640, 400)), 0xFF, 8);
            EXPECT_NEAR(qGreen(shot.pixel(640, 400)), 0x80, 8);
        }
    }
    // The backend here writes every picture to this one file; what it wrote was taken away.
    EXPECT_FALSE(std::filesystem::exists("/tmp/out.png"));
}

TEST_F(WaylandDesktopTest, DisplaysAreTheOutputsAndAShotOfOneIsGrimsPictureOfIt) {
    start(true);
    ASSERT_TRUE(desktop_->swaymsg({"create_output"}));
    ASSERT_TRUE(desktop_->swaymsg({"output", "HEADLESS-2", "resolution", "640x480", "position", "1280", "0", "bg",
                                   "#40a040", "solid_color"}));
    paintWindow();
    // XWayland follows the new output a moment later.
    ASSERT_TRUE(testing::waitFor([] {
        auto displays = Displays::list();
        return displays && displays->size() == 2;
    }));

    // XWayland names its outputs itself; the desktop's own names come from sway.
    const RPCOutbound list = Methods::screenList(RPCRequest{"l", "screen.list", JSONValue(JSONValue::Object{})});
    const JSONValue::Array displays = *std::get<RPCOutbound::Response>(list.value()).body["displays"]->arrayValue();
    ASSERT_EQ(displays.size(), 2u);
    const std::string outputs[] = {"HEADLESS-1", "HEADLESS-2"};
    const std::pair<std::int64_t, std::int64_t> sizes[] = {{1280, 800}, {640, 480}};
    for (std::size_t index : {0u, 1u}) {
        SCOPED_TRACE(outputs[index]);
        EXPECT_EQ(std::make_pair(*displays[index]["w"]->intValue(), *displays[index]["h"]->intValue()), sizes[index]);
        EXPECT_EQ(*displays[index]["main"], JSONValue(index == 0));
        EXPECT_EQ(*displays[index]["id"], JSONValue::integer(static_cast<std::int64_t>(index)));

        testing::ScreenReply reply =
            testing::shoot({{"display", JSONValue::integer(static_cast<std::int64_t>(index))}}, portalContext());
        ASSERT_EQ(reply.failure(), nullptr) << reply.failure()->message;
        const auto reference = desktop_->grim(outputs[index]);
        ASSERT_TRUE(reference);
        EXPECT_TRUE(samePixels(testing::decodeImage(reply.image()), *reference));
    }
    testing::ScreenReply beyond = testing::shoot({{"display", JSONValue::integer(2)}}, portalContext());
    ASSERT_NE(beyond.failure(), nullptr);
    EXPECT_EQ(beyond.failure()->message, "no display 3 (there are 2)");
}

TEST_F(WaylandDesktopTest, TheClipboardIsTheOneWaylandAppsUse) {
    start(false);
    const std::string text = "héllo wörld ✓\nsecond line";
    const RPCOutbound set =
        Methods::clipboardSet(RPCRequest{"s", "clip.set", JSONValue(JSONValue::Object{{"text", JSONValue(text)}})});
    ASSERT_TRUE(std::holds_alternative<RPCOutbound::Response>(set.value()));
    auto [pasted, out] = testing::runWith({"/usr/bin/wl-paste", "--no-newline"}, desktop_->clientEnvironment(),
                                          desktop_->folder() / "wl.log");
    EXPECT_TRUE(pasted);
    EXPECT_EQ(out, text);

    testing::ChildProcess copy = desktop_->startClient({"/bin/sh", "-c", "printf 'from a wayland app' | wl-copy"});
    ASSERT_TRUE(testing::waitFor([] {
        const RPCOutbound got = Methods::clipboardGet(RPCRequest{"g", "clip.get", JSONValue(JSONValue::Object{})});
        return *std::get<RPCOutbound::Response>(got.value()).body["text"] == JSONValue("from a wayland app");
    }));
}

// ---- On a bus without a real portal ----

// Answers every Screenshot call with the given response code, as a desktop does when its user
// refuses (1) or when it fails (2).
class StandInPortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")
public:
    StandInPortal(QDBusConnection bus, uint response, QVariantMap results = {})
        : bus_(std::move(bus)), response_(response), results_(std::move(results)) {}

public slots:
    QDBusObjectPath Screenshot(const QString&, const QVariantMap& options, const QDBusMessage& call) {
        QString sender = call.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                                 .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        QTimer::singleShot(0, this, [this, path] {
            QDBusMessage answer = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                            QStringLiteral("Response"));
            answer << response_ << results_;
            bus_.send(answer);
        });
        return QDBusObjectPath(path);
    }

private:
    QDBusConnection bus_;
    uint response_;
    QVariantMap results_;
};

class PortalBusTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<testing::PrivateBus>(folder_.path() / "bus", testing::Environment{{"PATH", "/usr/bin:/bin"}});
        ASSERT_TRUE(bus_->started());
    }

    testing::ScreenReply shootThroughTheBus(int* guidance, std::chrono::milliseconds answerTime = PortalScreenshot::kAnswerTime) {
        Methods::ScreenContext context;
        context.portalCapture = [this, answerTime] {
            return PortalScreenshot::capture(connectTo(bus_->address(), "quillory-portal-client"), answerTime);
        };
        context.showScreenGuidanceOnce = [guidance] { ++*guidance; };
        testing::ScreenReply reply;
        whileServing([&] { reply = testing::shoot({}, context); });
        return reply;
    }

    testing::TemporaryDirectory folder_{"quillory-portal"};
    std::unique_ptr<testing::PrivateBus> bus_;
};

TEST_F(PortalBusTest, ARefusalIsThePermissionFailureAndAFailureSaysSo) {
    struct Case {
        uint response;
        std::string message;
        int guidance;
    };
    const Case cases[] = {
        {1, Strings::shared().s("perm.screen.refused.rpc"), 1},
        {2, "the desktop portal could not take the screenshot", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.response);
        QDBusConnection service = connectTo(bus_->address(), "quillory-stand-in");
        StandInPortal portal(service, c.response);
        ASSERT_TRUE(service.registerObject(QLatin1String(PortalScreenshot::kPath), &portal, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QLatin1String(PortalScreenshot::kService)));

        int guidance = 0;
        testing::ScreenReply reply = shootThroughTheBus(&guidance);
        ASSERT_NE(reply.failure(), nullptr);
        EXPECT_EQ(reply.failure()->code, "EIO");
        EXPECT_EQ(reply.failure()->message, c.message);
        EXPECT_EQ(guidance, c.guidance);
        EXPECT_TRUE(reply.streamed.empty());

        service.unregisterService(QLatin1String(PortalScreenshot::kService));
        service.unregisterObject(QLatin1String(PortalScreenshot::kPath));
        QDBusConnection::disconnectFromBus(service.name());
    }
}

// The picture is a file the portal names: only a plain image file of this user's is read, and
// only what was read as an image is removed.
TEST_F(PortalBusTest, OnlyAPlainImageFileIsTakenAndOnlyItIsRemoved) {
    const std::filesystem::path image = folder_.path() / "shot.png";
    QImage(4, 3, QImage::Format_RGB32).save(QString::fromStdString(image.string()));
    const std::filesystem::path notes = folder_.path() / "notes.txt";
    std::ofstream(notes) << "the user's own words";
    const std::filesystem::path link = folder_.path() / "link.png";
    std::filesystem::create_symlink(image, link);
    struct Case {
        std::filesystem::path named;
        std::string failure;  // empty: taken
    };
    const Case cases[] = {
        {notes, "the desktop portal's picture is not readable as an image"},
        {link, "the desktop portal's picture cannot be opened"},
        {image, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.named.string());
        QDBusConnection service = connectTo(bus_->address(), "quillory-stand-in");
        StandInPortal portal(service, 0, {{QStringLiteral("uri"), QStringLiteral("file://") + QString::fromStdString(c.named.string())}});
        ASSERT_TRUE(service.registerObject(QLatin1String(PortalScreenshot::kPath), &portal, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QLatin1String(PortalScreenshot::kService)));
        int guidance = 0;
        testing::ScreenReply reply = shootThroughTheBus(&guidance);
        if (c.failure.empty()) {
            ASSERT_EQ(reply.failure(), nullptr) << reply.failure()->message;
            EXPECT_EQ(reply.member("width"), 4);
            EXPECT_FALSE(std::filesystem::exists(c.named));
        } else {
            ASSERT_NE(reply.failure(), nullptr);
            EXPECT_EQ(reply.failure()->message, c.failure);
            EXPECT_TRUE(std::filesystem::exists(c.named));
        }
        service.unregisterService(QLatin1String(PortalScreenshot::kService));
        service.unregisterObject(QLatin1String(PortalScreenshot::kPath));
        QDBusConnection::disconnectFromBus(service.name());
    }
    EXPECT_EQ(testing::fileText(notes), "the user's own words");
}

// Someone else on the bus cannot answer for the portal, even knowing the request's path.
TEST_F(PortalBusTest, AnAnswerFromAnyoneButThePortalIsNotTaken) {
    QDBusConnection service = connectTo(bus_->address(), "quillory-stand-in");
    QDBusConnection impostor = connectTo(bus_->address(), "quillory-impostor");
    StandInPortal portal(impostor, 1);  // registered by the real owner, answering from elsewhere
    ASSERT_TRUE(service.registerObject(QLatin1String(PortalScreenshot::kPath), &portal, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service.registerService(QLatin1String(PortalScreenshot::kService)));
    int guidance = 0;
    testing::ScreenReply reply = shootThroughTheBus(&guidance, std::chrono::milliseconds(500));
    ASSERT_NE(reply.failure(), nullptr);
    EXPECT_EQ(reply.failure()->message, "the desktop portal did not answer in time");
    EXPECT_EQ(guidance, 0);
}

TEST_F(PortalBusTest, WithoutAPortalTheFailureNamesWhatToInstall) {
    int guidance = 0;
    testing::ScreenReply reply = shootThroughTheBus(&guidance);
    ASSERT_NE(reply.failure(), nullptr);
    EXPECT_EQ(reply.failure()->message, Strings::shared().s("perm.screen.portal.rpc"));
    EXPECT_NE(reply.failure()->message.find("xdg-desktop-portal"), std::string::npos);
    EXPECT_EQ(guidance, 0);
}

}  // namespace
}  // namespace quillory

#include "wayland_session_test.moc"
