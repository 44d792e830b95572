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

void notify(const QDBusConnection& bus, const std::string& title, const std::string& body, bool markup,
            const Done& done) {
    QDBusMessage message = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
    // app_name, replaces_id (0: a new notification), app_icon, summary, body, actions, hints,
    // expire_timeout: signature susssasa{sv}i.
    message << Strings::shared().q("app.name") << 0u << QString() << QString::fromStdString(title)
            << QString::fromStdString(markup ? escapeMarkup(body) : body) << QStringList() << QVariantMap()
            << kServerDefaultTimeout;
    callAsync(bus, message, [title, body, done](const QDBusMessage& reply) {
        if (const auto error = errorOf(reply)) {
            if (unreachable(*error)) {
                logNoService(title, body);
            } else {
                Log::shared().write("notification failed: " + describe(*error));
            }
        }
        finish(done);
    });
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
        notify(bus, title, body, markup, done);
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

void requestAuthorization() {
    onMainThread([] { requestOnMain(QDBusConnection::sessionBus(), {}); });
}

void requestAuthorization(const QDBusConnection& bus, Done done) {
    if (!onMainThread([bus, done] { requestOnMain(bus, done); })) finish(done);
}

}  // namespace quillory::Notifier
