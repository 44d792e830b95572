#pragma once
// The application's one way of showing the user a notification: the desktop notification
// service (org.freedesktop.Notifications) on the session bus. Stateless; callable from any thread.
//
// A process that cannot reach the service (no session bus, or nobody owns the name) keeps the
// notification in the diagnostic log instead, so nothing the user was told is lost.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// One answer a question's notification offers: the key reported back, and the button's label.
struct Answer {
    std::string key;
    std::string label;
};
// The key of the button the user pressed; runs on the main thread.
using Answered = std::function<void(const std::string& key)>;

// Shows a question as post() does, and with a button per answer where the server advertises
// "actions". A question closes the one shown before it, so at most one is on screen; answered
// runs at most once, and never after the question is withdrawn or replaced. Only the server's
// own signals count.
void ask(const std::string& title, const std::string& body, std::vector<Answer> answers, Answered answered);
void ask(const QDBusConnection& bus, const std::string& title, const std::string& body, std::vector<Answer> answers,
         Answered answered, Done done = {});
// Takes the question off the screen (it was answered some other way); nothing when none is shown.
void withdrawQuestion();
void withdrawQuestion(const QDBusConnection& bus, Done done = {});

// The text with the characters that markup gives a meaning to (& < > " ') written as entities,
// so a server that reads the body as markup shows it as it stands.
std::string escapeMarkup(std::string_view text);

// Asks the service, once at start-up, whether it is there and what it can do. Without a service
// nothing is asked and nothing logged; an error answer is logged as
// "notification authorization failed: " + the error.
void requestAuthorization();
void requestAuthorization(const QDBusConnection& bus, Done done = {});

}  // namespace quillory::Notifier
