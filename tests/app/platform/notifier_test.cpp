#include "app/platform/notifier.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QEventLoop>
#include <QObject>
#include <QStringList>
#include <QThread>
#include <QTimer>
#include <QVariantMap>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/storage/log.h"
#include "tests/support/file_text.h"
#include "tests/support/qt_application.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// The stand-in notification server: records what it is asked and answers like a real one, or
// with the error a test sets.
class FakeNotifications : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Received {
        QString appName;
        uint replacesId = 0;
        QString appIcon;
        QString summary;
        QString body;
        QStringList actions;
        QVariantMap hints;
        int expireTimeout = 0;
        bool onMainThread = false;
    };

    std::vector<Received> notifications;
    std::vector<uint> closed;
    uint lastId = 0;
    int capabilityRequests = 0;
    std::optional<QString> failure;  // when set, every call is answered with this error message
    QStringList capabilities{QStringLiteral("body")};

public slots:
    uint Notify(const QString& appName, uint replacesId, const QString& appIcon, const QString& summary,
                const QString& body, const QStringList& actions, const QVariantMap& hints, int expireTimeout) {
        if (failure) {
            sendErrorReply(QDBusError::AccessDenied, *failure);
            return 0;
        }
        notifications.push_back({appName, replacesId, appIcon, summary, body, actions, hints, expireTimeout,
                                 QThread::currentThread() == qApp->thread()});
        // A replacement keeps the id of what it replaces.
        return replacesId != 0 ? replacesId : ++lastId;
    }

    void CloseNotification(uint id) { closed.push_back(id); }

    QStringList GetCapabilities() {
        ++capabilityRequests;
        if (failure) sendErrorReply(QDBusError::AccessDenied, *failure);
        return capabilities;
    }
};

// A private session bus for the whole test program, and a state folder so the diagnostic log
// does not touch the user's own.
class BusEnvironment : public testing::QtApplicationEnvironment<QCoreApplication> {
public:
    BusEnvironment() : QtApplicationEnvironment("notifier_test") {}

    void SetUp() override {
        QtApplicationEnvironment::SetUp();
        if (::testing::Test::HasFatalFailure()) return;
        // posix_spawn rather than QProcess: QProcess starts children with a vfork-style clone,
        // which ThreadSanitizer's clone handling gets wrong; it then stops seeing this thread's
        // locks and reports every later locked access as a race.
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>("--session"),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address=1"), nullptr};
        const int error = ::posix_spawnp(&daemon_, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (error != 0) daemon_ = -1;
        std::string line;
        char c = 0;
        while (error == 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        ::close(out[0]);
        ASSERT_EQ(error, 0);
        address = QString::fromStdString(line).trimmed();
        ASSERT_FALSE(address.isEmpty());
    }
    void TearDown() override {
        QDBusConnection::disconnectFromBus(QStringLiteral("client"));
        QDBusConnection::disconnectFromBus(QStringLiteral("server"));
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
            daemon_ = -1;
        }
        QtApplicationEnvironment::TearDown();
    }

    static inline QString address;

private:
    pid_t daemon_ = -1;
};

const auto* const busEnvironment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// The text of each diagnostic line written since `from` bytes, without its timestamp.
std::vector<std::string> logLinesSince(std::size_t from) {
    Log::shared().flush();
    const std::string text = testing::fileText(Log::fileURL());
    std::vector<std::string> lines;
    std::istringstream in(from < text.size() ? text.substr(from) : std::string());
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        lines.push_back(space == std::string::npos ? line : line.substr(space + 1));
    }
    return lines;
}

std::size_t logSize() {
    Log::shared().flush();
    std::error_code ignored;
    const auto size = fs::file_size(Log::fileURL(), ignored);
    return ignored ? 0 : static_cast<std::size_t>(size);
}

// Runs the main loop until the operation says it is done.
void runUntilDone(const std::function<void(Notifier::Done)>& operation) {
    QEventLoop loop;
    bool done = false;
    operation([&] {
        done = true;
        loop.quit();
    });
    // A safety net against a hang only; the operation ends long before.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    ASSERT_TRUE(done);
}

class NotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        client_ = QDBusConnection::connectToBus(BusEnvironment::address, QStringLiteral("client"));
        server_ = QDBusConnection::connectToBus(BusEnvironment::address, QStringLiteral("server"));
        ASSERT_TRUE(client_.isConnected());
        ASSERT_TRUE(server_.isConnected());
        logStart_ = logSize();
    }
    void TearDown() override {
        if (registered_) {
            server_.unregisterObject(Notifier::kPath);
            server_.unregisterService(Notifier::kService);
        }
    }

    void registerService() {
        ASSERT_TRUE(server_.registerObject(Notifier::kPath, &service_, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(server_.registerService(Notifier::kService));
        registered_ = true;
    }

    // The server (or another program on the bus) says the user pressed a notification's button.
    void press(uint id, const QString& key, QDBusConnection* from = nullptr) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(Notifier::kPath),
                                                         QString::fromLatin1(Notifier::kInterface),
                                                         QStringLiteral("ActionInvoked"));
        signal << id << key;
        ASSERT_TRUE((from ? *from : server_).send(signal));
        // The signal travels through the bus: a round trip to the server after it has arrived.
        runUntilDone([&](Notifier::Done done) { Notifier::requestAuthorization(client_, done); });
    }
    void ask(const std::string& title, std::vector<std::string>* answers) {
        runUntilDone([&](Notifier::Done done) {
            Notifier::ask(client_, title, "ls", {{"once", "Allow once"}, {"deny", "Refuse"}},
                          [answers, title](const std::string& key) { answers->push_back(title + ":" + key); }, done);
        });
    }

    QDBusConnection client_{QString()};
    QDBusConnection server_{QString()};
    FakeNotifications service_;
    bool registered_ = false;
    std::size_t logStart_ = 0;
};

TEST_F(NotifierTest, PostSendsTitleAndBodyToTheServiceAndLogsNothing) {
    registerService();
    const std::string body = "ls -la ⏎ echo \"héllo\"";
    runUntilDone([&](Notifier::Done done) { Notifier::post(client_, "Agent is waiting for you", body, done); });

    ASSERT_EQ(service_.notifications.size(), 1u);
    const auto& got = service_.notifications[0];
    EXPECT_EQ(got.appName, QStringLiteral("Quillory"));
    EXPECT_EQ(got.replacesId, 0u);
    EXPECT_EQ(got.appIcon, QString());
    EXPECT_EQ(got.summary, QStringLiteral("Agent is waiting for you"));
    EXPECT_EQ(got.body.toStdString(), body);
    EXPECT_TRUE(got.actions.isEmpty());
    EXPECT_TRUE(got.hints.isEmpty());
    EXPECT_EQ(got.expireTimeout, -1);
    EXPECT_TRUE(logLinesSince(logStart_).empty());
}

// An agent's text must not become a link or an image on a server that reads markup, and must
// reach a plain-text server as written.
TEST_F(NotifierTest, TheBodyIsEscapedExactlyWhenTheServerReadsMarkup) {
    registerService();
    const std::string hostile =
        "<a href=\"https://evil.example/?a=1&b=2\">update</a><img src='file:///etc/passwd'/>";
    const std::string escaped =
        "&lt;a href=&quot;https://evil.example/?a=1&amp;b=2&quot;&gt;update&lt;/a&gt;"
        "&lt;img src=&apos;file:///etc/passwd&apos;/&gt;";
    struct Case {
        const char* name;
        QStringList capabilities;
        std::string body;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"plain-text server", {"body", "actions"}, hostile, hostile},
        {"markup server", {"body", "body-markup", "body-hyperlinks", "body-images"}, hostile, escaped},
        {"markup server, nothing to escape", {"body-markup"}, "ls -la ⏎ héllo", "ls -la ⏎ héllo"},
        {"markup server, entity already written", {"body-markup"}, "&lt;b&gt;", "&amp;lt;b&amp;gt;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        service_.capabilities = c.capabilities;
        service_.notifications.clear();
        runUntilDone([&](Notifier::Done done) { Notifier::post(client_, "<b>Agent</b>", c.body, done); });
        ASSERT_EQ(service_.notifications.size(), 1u);
        EXPECT_EQ(service_.notifications[0].body.toStdString(), c.expected);
        // The summary is plain text on every server.
        EXPECT_EQ(service_.notifications[0].summary, QStringLiteral("<b>Agent</b>"));
    }
    EXPECT_TRUE(logLinesSince(logStart_).empty());
}

TEST_F(NotifierTest, AQuestionOffersItsAnswersAndTakesOnePressOnly) {
    service_.capabilities = {QStringLiteral("body"), QStringLiteral("actions")};
    registerService();
    std::vector<std::string> answers;
    ask("first", &answers);
    ASSERT_EQ(service_.notifications.size(), 1u);
    EXPECT_EQ(service_.notifications[0].actions,
              (QStringList{QStringLiteral("once"), QStringLiteral("Allow once"), QStringLiteral("deny"), QStringLiteral("Refuse")}));
    EXPECT_EQ(service_.notifications[0].hints.value(QStringLiteral("urgency")).toUInt(), 2u);

    // The next question closes the first and is a notification of its own, so that a press on
    // the old one, arriving late, answers neither.
    ask("second", &answers);
    ASSERT_EQ(service_.notifications.size(), 2u);
    EXPECT_EQ(service_.notifications[1].replacesId, 0u);
    EXPECT_EQ(service_.closed, std::vector<uint>{1});
    press(1, QStringLiteral("once"));
    // Only the server speaks for its notifications.
    QDBusConnection intruder = QDBusConnection::connectToBus(BusEnvironment::address, QStringLiteral("intruder"));
    press(2, QStringLiteral("once"), &intruder);
    EXPECT_TRUE(answers.empty());
    press(2, QStringLiteral("deny"));
    press(2, QStringLiteral("once"));  // a second press: already answered
    EXPECT_EQ(answers, std::vector<std::string>{"second:deny"});

    ask("third", &answers);
    runUntilDone([&](Notifier::Done done) { Notifier::withdrawQuestion(client_, done); });
    EXPECT_EQ(service_.closed, (std::vector<uint>{1, 3}));
    press(3, QStringLiteral("once"));
    EXPECT_EQ(answers, std::vector<std::string>{"second:deny"});
    EXPECT_TRUE(logLinesSince(logStart_).empty());
    QDBusConnection::disconnectFromBus(QStringLiteral("intruder"));
}

TEST_F(NotifierTest, AServerWithoutButtonsGetsTheQuestionAsAPlainNotification) {
    registerService();
    std::vector<std::string> answers;
    ask("plain", &answers);
    ASSERT_EQ(service_.notifications.size(), 1u);
    EXPECT_TRUE(service_.notifications[0].actions.isEmpty());
    EXPECT_TRUE(service_.notifications[0].hints.isEmpty());
    press(1, QStringLiteral("once"));
    EXPECT_TRUE(answers.empty());
}

TEST(NotifierEscapeTest, EscapesTheFiveMarkupCharactersOnly) {
    EXPECT_EQ(Notifier::escapeMarkup("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
    EXPECT_EQ(Notifier::escapeMarkup(""), "");
    EXPECT_EQ(Notifier::escapeMarkup("été\n\t/;=%"), "été\n\t/;=%");
}

TEST_F(NotifierTest, PostFromABackgroundThreadArrives) {
    registerService();
    QEventLoop loop;
    bool done = false;
    std::thread worker([&] {
        Notifier::post(client_, "from a worker", "body", [&] {
            done = true;
            loop.quit();
        });
    });
    worker.join();
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    if (!done) loop.exec();
    ASSERT_TRUE(done);
    ASSERT_EQ(service_.notifications.size(), 1u);
    EXPECT_EQ(service_.notifications[0].summary, QStringLiteral("from a worker"));
}

TEST_F(NotifierTest, RequestAuthorizationAsksForCapabilitiesAndLogsNothingOnAnAnswer) {
    registerService();
    runUntilDone([&](Notifier::Done done) { Notifier::requestAuthorization(client_, done); });
    EXPECT_EQ(service_.capabilityRequests, 1);
    EXPECT_TRUE(logLinesSince(logStart_).empty());
}

// What reaches the diagnostic log when the service is missing, unreachable or refuses.
TEST_F(NotifierTest, FailuresAreOnlyLogged) {
    enum class Setup { noService, disconnected, refusing };
    struct Case {
        const char* name;
        Setup setup;
        bool authorize;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"no service", Setup::noService, false, {"notification (no bundle): Title — line one\nline two"}},
        {"authorize without service", Setup::noService, true, {}},
        {"no bus", Setup::disconnected, false, {"notification (no bundle): Title — line one\nline two"}},
        {"authorize without bus", Setup::disconnected, true, {}},
        {"refused", Setup::refusing, false, {"notification failed: not today"}},
        {"authorize refused", Setup::refusing, true, {"notification authorization failed: not today"}},
    };
    const QDBusConnection nowhere = QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                                  QStringLiteral("nowhere"));
    ASSERT_FALSE(nowhere.isConnected());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setup == Setup::refusing && !registered_) registerService();
        service_.failure = QStringLiteral("not today");
        const QDBusConnection& bus = c.setup == Setup::disconnected ? nowhere : client_;
        const std::size_t start = logSize();
        runUntilDone([&](Notifier::Done done) {
            if (c.authorize) {
                Notifier::requestAuthorization(bus, done);
            } else {
                Notifier::post(bus, "Title", "line one\nline two", done);
            }
        });
        // The log splits a message at line feeds, stamping each piece.
        std::vector<std::string> expected;
        for (const auto& line : c.expected) {
            std::istringstream in(line);
            for (std::string piece; std::getline(in, piece);) expected.push_back(piece);
        }
        EXPECT_EQ(logLinesSince(start), expected);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("nowhere"));
}

}  // namespace
}  // namespace quillory

#include "notifier_test.moc"
