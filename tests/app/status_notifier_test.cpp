// The quillory program on a Wayland desktop whose panel hosts StatusNotifierItems (KDE's, GNOME's
// AppIndicator extension, waybar): a watcher on the session bus, played here by the test. The
// program's windows go through XWayland, and its icon registers with the watcher and says it is
// active; without a watcher the program says it has no tray.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTest>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/file_text.h"
#include "tests/support/qt_application.h"
#include "tests/support/wayland_desktop.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

const auto* const application =
    ::testing::AddGlobalTestEnvironment(new testing::QtApplicationEnvironment<QCoreApplication>("status_notifier_test"));

constexpr int kWaitMilliseconds = 20'000;

// The watcher a desktop's panel runs: items register with it, and it says a host shows them.
class Watcher : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
public:
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }
    QStringList items() const { return items_; }

public slots:
    void RegisterStatusNotifierItem(const QString& item, const QDBusMessage& call) {
        // An item names its bus name, or only its object path on the caller's connection.
        items_ << (item.startsWith(QLatin1Char('/')) ? call.service() : item);
    }
    void RegisterStatusNotifierHost(const QString&) {}

signals:
    void StatusNotifierItemRegistered(const QString& item);

private:
    QStringList items_;
};

class StatusNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        desktop_ = std::make_unique<testing::WaylandDesktop>(testing::WaylandDesktop::Options{});
        ASSERT_EQ(desktop_->unavailable(), "");
        bus_ = std::make_unique<QDBusConnection>(QDBusConnection::connectToBus(
            QString::fromStdString(desktop_->busAddress()), QStringLiteral("watcher")));
        ASSERT_TRUE(bus_->isConnected());
    }
    void TearDown() override {
        if (quillory_.state() != QProcess::NotRunning) {
            quillory_.terminate();
            if (!quillory_.waitForFinished(5000)) quillory_.kill();
            quillory_.waitForFinished();
        }
        bus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("watcher"));
    }

    void serveWatcher() {
        ASSERT_TRUE(bus_->registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher_,
                                         QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                                             QDBusConnection::ExportAllSignals));
        ASSERT_TRUE(bus_->registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));
    }

    // The real program, in the desktop's session, with a home of its own and no relay to reach.
    void startQuillory() {
        const fs::path home = desktop_->folder() / "quillory-home";
        fs::create_directories(home / "config" / "quillory");
        std::ofstream(home / "config" / "quillory" / "settings.json") << R"({"relayURL":"ws://127.0.0.1:9"})";
        QProcessEnvironment environment;
        for (const auto& [name, value] : desktop_->clientEnvironment())
            environment.insert(QString::fromStdString(name), QString::fromStdString(value));
        for (const auto& [name, folder] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", "config"},
                                           {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "state"}}) {
            environment.insert(QString::fromLatin1(name), QString::fromStdString((home / folder).string()));
        }
        for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
            if (const char* value = std::getenv(name)) environment.insert(QString::fromLatin1(name), QString::fromLocal8Bit(value));
        }
        appLog_ = home / "state" / "quillory" / "app.log";
        quillory_.setProcessEnvironment(environment);
        quillory_.start(QStringLiteral(QUILLORY_BINARY), {});
        ASSERT_TRUE(quillory_.waitForStarted());
    }

    // One property of the item the program registered.
    QString itemProperty(const QString& service, const char* name) {
        QDBusMessage get = QDBusMessage::createMethodCall(service, QStringLiteral("/StatusNotifierItem"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << QStringLiteral("org.kde.StatusNotifierItem") << QString::fromLatin1(name);
        const QDBusMessage reply = bus_->call(get);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return {};
        return qvariant_cast<QDBusVariant>(reply.arguments().first()).variant().toString();
    }

    bool logged(const std::string& line) const {
        return fs::exists(appLog_) && testing::fileText(appLog_).find(line) != std::string::npos;
    }

    std::unique_ptr<testing::WaylandDesktop> desktop_;
    std::unique_ptr<QDBusConnection> bus_;
    Watcher watcher_;
    QProcess quillory_;
    fs::path appLog_;
};

TEST_F(StatusNotifierTest, TheIconRegistersWithTheDesktopsWatcherAndIsActive) {
    serveWatcher();
    startQuillory();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !watcher_.items().isEmpty(); }, kWaitMilliseconds))
        << testing::fileText(appLog_);
    EXPECT_TRUE(logged("Wayland session, windows through xcb, in the tray"));

    const QString item = watcher_.items().first();
    EXPECT_EQ(itemProperty(item, "Status"), QStringLiteral("Active"));
    EXPECT_EQ(itemProperty(item, "Category"), QStringLiteral("ApplicationStatus"));
}

TEST_F(StatusNotifierTest, WithoutAWatcherOrATrayTheWindowStandsIn) {
    startQuillory();
    ASSERT_TRUE(QTest::qWaitFor([&] { return logged("windows through"); }, kWaitMilliseconds));
    EXPECT_TRUE(logged("Wayland session, windows through xcb, no tray: the window stands in"));
}

}  // namespace
}  // namespace quillory

#include "status_notifier_test.moc"
