#include "app/platform/portal_screenshot.h"

#include <mutex>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

namespace quillory::PortalScreenshot {
namespace {

// The portal's response codes.
constexpr uint kResponseSuccess = 0;
constexpr uint kResponseCancelled = 1;

// Errors that mean no portal offers screenshots on this bus, as opposed to one that failed.
constexpr const char* kAbsentErrors[] = {
    "org.freedesktop.DBus.Error.ServiceUnknown",
    "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.UnknownInterface",
    "org.freedesktop.DBus.Error.UnknownMethod",
    "org.freedesktop.DBus.Error.UnknownObject",
};

std::mutex& captureLock() {
    static std::mutex lock;
    return lock;
}

QString handleToken() {
    return QStringLiteral("quillory%1").arg(QRandomGenerator::global()->generate64(), 16, 16, QLatin1Char('0'));
}

// The request object the portal makes for a call with this token: its path is fixed by the
// caller's unique bus name, so the answer can be listened for before the call is made.
QString requestPath(const QDBusConnection& bus, const QString& token) {
    QString sender = bus.baseService();
    sender.remove(0, sender.startsWith(QLatin1Char(':')) ? 1 : 0);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

bool isAbsent(const QDBusError& error) {
    for (const char* name : kAbsentErrors) {
        if (error.name() == QLatin1String(name)) return true;
    }
    return false;
}

Result failure(Outcome outcome, std::string detail) { return Result{outcome, {}, std::move(detail)}; }

// Reads the picture the portal wrote and removes the file. Only a plain local file is taken.
Result picture(const QString& uri) {
    const QUrl url(uri);
    if (!url.isLocalFile()) return failure(Outcome::failed, "the desktop portal gave no picture file");
    const QString path = url.toLocalFile();
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile()) return failure(Outcome::failed, "the desktop portal's picture is not a file");
    QImageReader reader(path);
    QImage image = reader.read();
    QFile::remove(path);
    if (image.isNull()) return failure(Outcome::failed, "the desktop portal's picture is not readable as an image");
    return Result{Outcome::captured, std::move(image), {}};
}

}  // namespace

// Receives the one Response signal of a request and ends the wait.
class ResponseListener : public QObject {
    Q_OBJECT
public:
    explicit ResponseListener(QEventLoop& loop) : loop_(loop) {}
    bool answered = false;
    uint response = 0;
    QVariantMap results;

public slots:
    void onResponse(uint code, const QVariantMap& values) {
        if (answered) return;
        answered = true;
        response = code;
        results = values;
        loop_.quit();
    }

private:
    QEventLoop& loop_;
};

Result capture(QDBusConnection bus, std::chrono::milliseconds answerTime) {
    std::lock_guard guard(captureLock());
    if (!bus.isConnected()) return failure(Outcome::noPortal, "no session bus");

    QEventLoop loop;
    ResponseListener listener(loop);
    const QString token = handleToken();
    QString path = requestPath(bus, token);
    const auto listen = [&](const QString& at) {
        return bus.connect(QString(), at, QLatin1String(kRequestInterface), QStringLiteral("Response"), &listener,
                           SLOT(onResponse(uint, QVariantMap)));
    };
    const auto stopListening = [&](const QString& at) {
        bus.disconnect(QString(), at, QLatin1String(kRequestInterface), QStringLiteral("Response"), &listener,
                       SLOT(onResponse(uint, QVariantMap)));
    };
    if (!listen(path)) return failure(Outcome::failed, "cannot listen for the desktop portal's answer");

    QDBusMessage call = QDBusMessage::createMethodCall(QLatin1String(kService), QLatin1String(kPath),
                                                       QLatin1String(kInterface), QStringLiteral("Screenshot"));
    const QVariantMap options{{QStringLiteral("handle_token"), token}, {QStringLiteral("interactive"), false}};
    call << QString() << options;
    const QDBusReply<QDBusObjectPath> reply = bus.call(call);
    if (!reply.isValid()) {
        stopListening(path);
        const QDBusError error = reply.error();
        if (isAbsent(error)) return failure(Outcome::noPortal, error.message().toStdString());
        return failure(Outcome::failed, "the desktop portal failed: " + error.message().toStdString());
    }
    // An older portal may name another request object than the one asked for.
    if (reply.value().path() != path && !listener.answered) {
        stopListening(path);
        path = reply.value().path();
        listen(path);
    }

    if (!listener.answered) {
        QTimer::singleShot(answerTime, &loop, &QEventLoop::quit);
        loop.exec();
    }
    stopListening(path);
    if (!listener.answered) return failure(Outcome::failed, "the desktop portal did not answer in time");
    if (listener.response == kResponseCancelled) return failure(Outcome::refused, "refused");
    if (listener.response != kResponseSuccess) return failure(Outcome::failed, "the desktop portal could not take the screenshot");
    return picture(listener.results.value(QStringLiteral("uri")).toString());
}

}  // namespace quillory::PortalScreenshot

#include "portal_screenshot.moc"
