#include "app/platform/portal_screenshot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEventLoop>
#include <QFile>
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

// The whole file behind an open descriptor.
std::optional<QByteArray> readAll(int fd) {
    QByteArray bytes;
    char chunk[65536];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) return bytes;
        bytes.append(chunk, static_cast<qsizetype>(got));
    }
}

// Reads the picture the portal wrote and removes the file. Only a plain file of this user's
// with no other name is taken (not a link, nor a file someone else on the bus named), and it
// is removed only once it has been read as an image and only while the name is still that file.
Result picture(const QString& uri) {
    const QUrl url(uri);
    if (!url.isLocalFile()) return failure(Outcome::failed, "the desktop portal gave no picture file");
    const QByteArray path = QFile::encodeName(url.toLocalFile());
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure(Outcome::failed, "the desktop portal's picture cannot be opened");
    struct stat opened {};
    const bool fit = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::getuid() &&
                     opened.st_nlink == 1;
    const std::optional<QByteArray> bytes = fit ? readAll(fd) : std::nullopt;
    ::close(fd);
    if (!fit) return failure(Outcome::failed, "the desktop portal's picture is not a file of this user's");
    QImage image = bytes ? QImage::fromData(*bytes) : QImage();
    if (image.isNull()) return failure(Outcome::failed, "the desktop portal's picture is not readable as an image");
    struct stat named {};
    if (::lstat(path.constData(), &named) == 0 && named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
        ::unlink(path.constData());
    return Result{Outcome::captured, std::move(image), {}};
}

// Asks the portal to drop a request nobody waits for any more, so that an answer the user gives
// later takes no picture.
void closeRequest(QDBusConnection& bus, const QString& path) {
    bus.send(QDBusMessage::createMethodCall(QLatin1String(kService), path, QLatin1String(kRequestInterface),
                                            QStringLiteral("Close")));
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
        // Only the portal's own answer counts: nobody else on the bus can name a picture.
        return bus.connect(QLatin1String(kService), at, QLatin1String(kRequestInterface), QStringLiteral("Response"),
                           &listener, SLOT(onResponse(uint, QVariantMap)));
    };
    const auto stopListening = [&](const QString& at) {
        bus.disconnect(QLatin1String(kService), at, QLatin1String(kRequestInterface), QStringLiteral("Response"),
                       &listener, SLOT(onResponse(uint, QVariantMap)));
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
    if (!listener.answered) {
        closeRequest(bus, path);
        return failure(Outcome::failed, "the desktop portal did not answer in time");
    }
    if (listener.response == kResponseCancelled) return failure(Outcome::refused, "refused");
    if (listener.response != kResponseSuccess) return failure(Outcome::failed, "the desktop portal could not take the screenshot");
    return picture(listener.results.value(QStringLiteral("uri")).toString());
}

}  // namespace quillory::PortalScreenshot

#include "portal_screenshot.moc"
