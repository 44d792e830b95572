#pragma once
// The application's one way of showing the user a notification: the desktop notification
// service (org.freedesktop.Notifications) on the session bus. Stateless; callable from any thread.
//
// A process that cannot reach the service (no session bus, or nobody owns the name) keeps the
// notification in the diagnostic log instead, so nothing the user was told is lost.

#include <functional>
#include <string>
#include <string_view>

#include <QDBusConnection>

namespace quillory::Notifier {

inline constexpr const char* kService = "org.freedesktop.Notifications";
inline constexpr const char* kPath = "/org/freedesktop/Notifications";
inline constexpr const char* kInterface = "org.freedesktop.Notifications";

// Called once the attempt has ended, whatever became of it (after its log line, if any).
using Done = std::function<void()>;

// Shows one notification at once; returns at once and never reports a failure to the caller.
// The body is shown as plain text, also by a server that reads markup in it.
// Without a service the diagnostic log gets "notification (no bundle): " + title + " — " + body;
// a call the service rejects is logged as "notification failed: " + the error.
void post(const std::string& title, const std::string& body);
// The same on a given bus (tests use a private one). done runs on the main thread.
void post(const QDBusConnection& bus, const std::string& title, const std::string& body, Done done = {});

// The text with the characters that markup gives a meaning to (& < > " ') written as entities,
// so a server that reads the body as markup shows it as it stands.
std::string escapeMarkup(std::string_view text);

// Asks the service, once at start-up, whether it is there and what it can do. Without a service
// nothing is asked and nothing logged; an error answer is logged as
// "notification authorization failed: " + the error.
void requestAuthorization();
void requestAuthorization(const QDBusConnection& bus, Done done = {});

}  // namespace quillory::Notifier
