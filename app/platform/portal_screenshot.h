#pragma once
// A screenshot of a Wayland desktop through its desktop portal: the Screenshot method of
// org.freedesktop.portal.Screenshot on the session bus, without the interactive dialog. The portal
// answers through the Response signal of a request object; the picture arrives as a file, which
// is read and then removed.
//
// capture() blocks its thread until the answer (running a local event loop there), so call it
// from a worker thread in the application; calls are taken one at a time, because some portal
// backends write every picture to the same file.

#include <chrono>
#include <string>

#include <QDBusConnection>
#include <QImage>

namespace quillory::PortalScreenshot {

inline constexpr const char* kService = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPath = "/org/freedesktop/portal/desktop";
inline constexpr const char* kInterface = "org.freedesktop.portal.Screenshot";
inline constexpr const char* kRequestInterface = "org.freedesktop.portal.Request";

// How long the user has to answer the desktop's own question, the first time it asks one.
inline constexpr std::chrono::seconds kAnswerTime{120};

enum class Outcome {
    captured,  // image holds the whole desktop
    refused,   // the user or the desktop's settings refused it (response 1)
    noPortal,  // nothing on the bus offers screenshots
    failed,    // the portal or its picture failed; detail says how
};

struct Result {
    Outcome outcome = Outcome::failed;
    QImage image;
    std::string detail;
};

Result capture(QDBusConnection bus, std::chrono::milliseconds answerTime = kAnswerTime);

}  // namespace quillory::PortalScreenshot
