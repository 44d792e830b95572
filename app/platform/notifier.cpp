#include "app/platform/notifier.h"

#include <QCoreApplication>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <algorithm>
#include <cstdint>
#include <array>
#include <optional>
#include <string_view>

#include "app/storage/log.h"
#include "app/text/strings.h"

namespace quillory::Notifier {

namespace {

// Let the server pick how long the notification stays.
constexpr int kServerDefaultTimeout = -1;

// The capability of a server that reads the body as markup (links, images, bold...).
constexpr const char* kBodyMarkup = "body-markup";
// The capability of a server that shows buttons and reports which one was pressed.
constexpr const char* kActions = "actions";
// A question stays until it is answered or withdrawn.
constexpr unsigned char kCriticalUrgency = 2;

struct Entity {
    char character;
    std::string_view text;
};
// Everything that could open a tag, an entity or an attribute value.
constexpr std::array<Entity, 5> kEntities{{
    {'&', "&amp;"},
    {'<', "&lt;"},
    {'>', "&gt;"},
    {'"', "&quot;"},
    {'\'', "&apos;"},
}};

// The errors that mean nobody is there to show anything, as opposed to a service that refused.
bool unreachable(const QDBusError& error) {
    switch (error.type()) {
        case QDBusError::ServiceUnknown:
        case QDBusError::NoServer:
        case QDBusError::Disconnected:
            return true;
        default:
            return error.name() == QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner");
    }
}

std::string describe(const QDBusError& error) {
    const QString text = error.message().isEmpty() ? error.name() : error.message();
    return text.toStdString();
}

void logNoService(const std::string& title, const std::string& body) {
    Log::shared().write("notification (no bundle): " + title + " — " + body);
}

void finish(const Done& done) {
    if (done) done();
}

// Pending D-Bus calls report back through the event loop of the thread that made them, and only
// the main thread is sure to run one; so every call is made there.
bool onMainThread(std::function<void()> work) {
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return false;
    if (QThread::currentThread() == app->thread()) {
        work();
    } else {
        QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
    }
    return true;
}

std::optional<QDBusError> errorOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ErrorMessage) return std::nullopt;
    return QDBusError(reply);
}

// Sends message and hands the reply (or the error) to react, on the main thread.
void callAsync(const QDBusConnection& bus, const QDBusMessage& message, std::function<void(const QDBusMessage&)> react) {
    QDBusPendingCallWatcher* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, QCoreApplication::instance(),
                     [react = std::move(react)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         react(finished->reply());
                     });
}

QDBusMessage capabilitiesCall() {
    return QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("GetCapabilities"));
}

// What a Notify call carries beyond its title and body.
struct Extras {
    QStringList actions;   // key, label, key, label...
    QVariantMap hints;
};

// Sends the notification; shown receives its id once the server has it (never on a failure).
void notify(const QDBusConnection& bus, const std::string& title, const std::string& body, bool markup,
            const Extras& extras, const Done& done, std::function<void(uint)> shown = {}) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // app_name, replaces_id (0: a new notification), app_icon, summary, body, actions, hints,
    // expire_timeout: signature susssasa{sv}i.
    message << Strings::shared().q("app.name") << 0u << QString() << QString::fromStdString(title)
            << QString::fromStdString(markup ? escapeMarkup(body) : body) << extras.actions << extras.hints
            << kServerDefaultTimeout;
    callAsync(bus, message, [title, body, done, shown = std::move(shown)](const QDBusMessage& reply) {
        if (const auto error = errorOf(reply)) {
            if (unreachable(*error)) {
                logNoService(title, body);
            } else {
                Log::shared().write("notification failed: " + describe(*error));
            }
        } else if (shown) {
            shown(reply.arguments().value(0).toUInt());
        }
        finish(done);
    });
}

void closeNotification(const QDBusConnection& bus, uint id, const Done& done) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("CloseNotification"));
    message << id;
    callAsync(bus, message, [done](const QDBusMessage&) { finish(done); });
}

// The body is the agent's text: on a server that reads markup it is escaped first, so that it
// can carry neither links nor images. Each post asks anew, since the server may be replaced.
void postOnMain(const QDBusConnection& bus, const std::string& title, const std::string& body, const Done& done) {
    if (!bus.isConnected()) {
        logNoService(title, body);
        finish(done);
        return;
    }
    callAsync(bus, capabilitiesCall(), [bus, title, body, done](const QDBusMessage& reply) {
        const auto error = errorOf(reply);
        if (error && unreachable(*error)) {
            logNoService(title, body);
            finish(done);
            return;
        }
        // A server that will not say what it reads is taken to read markup.
        const bool markup =
            error || reply.arguments().value(0).toStringList().contains(QLatin1String(kBodyMarkup));
        notify(bus, title, body, markup, {}, done);
    });
}

void requestOnMain(const QDBusConnection& bus, const Done& done) {
    if (!bus.isConnected()) {
        finish(done);
        return;
    }
    callAsync(bus, capabilitiesCall(), [done](const QDBusMessage& reply) {
        const auto error = errorOf(reply);
        // The service has no notion of the user refusing permission: an answer is a grant.
        if (error && !unreachable(*error)) {
            Log::shared().write("notification authorization failed: " + describe(*error));
        }
        finish(done);
    });
}

// The one question on screen. Main thread only.
struct Question {
    // Counts questions and withdrawals, so that a Notify answered after its question was
    // replaced or withdrawn closes what it showed instead of keeping it.
    std::uint64_t generation = 0;
    uint id = 0;
    QString busName;
    Answered answered;
};

Question& question() {
    static Question current;
    return current;
}

// The question on screen has ended (answered, or closed by the server): its buttons do nothing
// any more. A question still on its way is not touched.
void forgetShown() {
    Question& current = question();
    current.id = 0;
    current.busName.clear();
    current.answered = {};
}

// No question any more; one still on its way is closed as soon as the server has it.
void forgetQuestion() {
    forgetShown();
    ++question().generation;
}

// Takes the user's answers and the server's closings from the bus, on the main thread.
class QuestionListener : public QObject {
    Q_OBJECT
public:
    // Listens on bus once; later calls for the same bus do nothing.
    static void listenOn(const QDBusConnection& bus) {
        static QuestionListener* listener = new QuestionListener(QCoreApplication::instance());
        if (listener->buses_.contains(bus.name())) return;
        listener->buses_ << bus.name();
        QDBusConnection connection(bus);
        // Only the notification server's own signals: nobody else on the bus answers a question.
        connection.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), listener,
                           SLOT(onActionInvoked(uint, QString)));
        connection.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), listener,
                           SLOT(onClosed(uint, uint)));
    }

public slots:
    void onActionInvoked(uint id, const QString& key) {
        Question& current = question();
        if (id == 0 || id != current.id || !current.answered) return;
        Answered answered = std::move(current.answered);
        forgetShown();
        answered(key.toStdString());
    }
    void onClosed(uint id, uint) {
        Question& current = question();
        if (id != 0 && id == current.id) forgetShown();
    }

private:
    using QObject::QObject;
    QStringList buses_;
};

void askOnMain(const QDBusConnection& bus, const std::string& title, const std::string& body,
               const std::vector<Answer>& answers, Answered answered, const Done& done) {
    if (!bus.isConnected()) {
        logNoService(title, body);
        finish(done);
        return;
    }
    QuestionListener::listenOn(bus);
    // The question before goes away whole, and this one gets an id of its own: a button pressed
    // on the old one while the new one arrives can answer neither.
    if (question().id != 0 && question().busName == bus.name()) closeNotification(bus, question().id, {});
    forgetQuestion();
    const std::uint64_t generation = question().generation;
    callAsync(bus, capabilitiesCall(), [=](const QDBusMessage& reply) {
        const auto error = errorOf(reply);
        if (error && unreachable(*error)) {
            logNoService(title, body);
            finish(done);
            return;
        }
        const QStringList capabilities = reply.arguments().value(0).toStringList();
        const bool markup = error || capabilities.contains(QLatin1String(kBodyMarkup));
        const bool buttons = !error && capabilities.contains(QLatin1String(kActions));
        Extras extras;
        if (buttons) {
            for (const Answer& answer : answers)
                extras.actions << QString::fromStdString(answer.key) << QString::fromStdString(answer.label);
            extras.hints.insert(QStringLiteral("urgency"), QVariant::fromValue(kCriticalUrgency));
        }
        notify(bus, title, body, markup, extras, done, [bus, generation, buttons, answered](uint id) {
            Question& current = question();
            if (current.generation != generation) {
                closeNotification(bus, id, {});
                return;
            }
            current.id = id;
            current.busName = bus.name();
            current.answered = buttons ? answered : Answered();
        });
    });
}

void withdrawOnMain(const QDBusConnection& bus, const Done& done) {
    Question& current = question();
    const uint id = current.id;
    const bool onThisBus = current.busName == bus.name();
    forgetQuestion();
    if (id == 0 || !onThisBus || !bus.isConnected()) {
        finish(done);
        return;
    }
    closeNotification(bus, id, done);
}

}  // namespace

std::string escapeMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        const auto entity = std::find_if(kEntities.begin(), kEntities.end(), [c](const Entity& e) { return e.character == c; });
        if (entity == kEntities.end()) {
            out += c;
        } else {
            out += entity->text;
        }
    }
    return out;
}

void post(const std::string& title, const std::string& body) {
    const bool queued = onMainThread([title, body] { postOnMain(QDBusConnection::sessionBus(), title, body, {}); });
    if (!queued) logNoService(title, body);
}

void post(const QDBusConnection& bus, const std::string& title, const std::string& body, Done done) {
    const bool queued = onMainThread([bus, title, body, done] { postOnMain(bus, title, body, done); });
    if (!queued) {
        logNoService(title, body);
        finish(done);
    }
}

void ask(const std::string& title, const std::string& body, std::vector<Answer> answers, Answered answered) {
    const bool queued = onMainThread([title, body, answers = std::move(answers), answered = std::move(answered)] {
        askOnMain(QDBusConnection::sessionBus(), title, body, answers, answered, {});
    });
    if (!queued) logNoService(title, body);
}

void ask(const QDBusConnection& bus, const std::string& title, const std::string& body, std::vector<Answer> answers,
         Answered answered, Done done) {
    const bool queued = onMainThread([bus, title, body, answers = std::move(answers), answered = std::move(answered), done] {
        askOnMain(bus, title, body, answers, answered, done);
    });
    if (!queued) {
        logNoService(title, body);
        finish(done);
    }
}

void withdrawQuestion() {
    onMainThread([] { withdrawOnMain(QDBusConnection::sessionBus(), {}); });
}

void withdrawQuestion(const QDBusConnection& bus, Done done) {
    if (!onMainThread([bus, done] { withdrawOnMain(bus, done); })) finish(done);
}

void requestAuthorization() {
    onMainThread([] { requestOnMain(QDBusConnection::sessionBus(), {}); });
}

void requestAuthorization(const QDBusConnection& bus, Done done) {
    if (!onMainThread([bus, done] { requestOnMain(bus, done); })) finish(done);
}

}  // namespace quillory::Notifier

#include "notifier.moc"
