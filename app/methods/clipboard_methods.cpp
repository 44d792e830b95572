#include "app/methods/clipboard_methods.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <QClipboard>
#include <QGuiApplication>
#include <QMetaObject>
#include <QString>
#include <QThread>

#include "app/methods/shell.h"
#include "app/platform/desktop_session.h"
#include "core/file_descriptor.h"

namespace quillory::Methods {

namespace {

constexpr std::string_view kSetNeedsText = "clip.set needs text";
constexpr std::string_view kNoClipboard = "no clipboard: no GUI application is running";

// wl-clipboard reaches a Wayland compositor's clipboard without a window or focus (through the
// data-control protocol of wlroots desktops and KDE), which QClipboard cannot from the tray.
constexpr const char* kWaylandCopy = "/usr/bin/wl-copy";
constexpr const char* kWaylandPaste = "/usr/bin/wl-paste";
constexpr double kWaylandClipboardSeconds = 5;
constexpr const char* kCopyComplaintsName = "quillory-wl-copy-complaints";

bool runnable(const char* path) { return ::access(path, X_OK) == 0; }

// In a Wayland session other than GNOME's, with wl-clipboard installed. GNOME has no
// data-control protocol, and keeps XWayland's clipboard (QClipboard's) in step with Wayland's.
bool useWaylandClipboard() {
    return DesktopSession::current() == DesktopSession::Kind::wayland &&
           !DesktopSession::isGnome(DesktopSession::fromEnvironment) &&
           runnable(kWaylandCopy) && runnable(kWaylandPaste);
}

// The clipboard's text; empty when it holds none (wl-paste then fails with "No selection" or
// "No suitable type of content copied").
std::string waylandClipboardText() {
    const CommandResult result = Shell::run(kWaylandPaste, {"--no-newline", "--type", "text"}, std::nullopt,
                                            std::nullopt, std::nullopt, kWaylandClipboardSeconds);
    return result.status == 0 ? result.stdout : std::string();
}

// wl-copy leaves a process behind that offers the text until something else is copied. That
// process keeps the standard error it was given, so it gets a file rather than a pipe (whose
// reader would wait for it, and whose closing would later end it), and a session of its own.
std::optional<std::string> setWaylandClipboardText(const std::string& text) {
    const std::string failed = "cannot set the clipboard: ";
    FileDescriptor complaints(::memfd_create(kCopyComplaintsName, MFD_CLOEXEC));
    if (!complaints.valid()) return failed + Shell::errorDescription(errno);
    Shell::Process::Options options;
    options.executable = kWaylandCopy;
    options.arguments = {"--type", "text/plain;charset=utf-8"};
    options.environment = Shell::environment();
    options.input = Shell::Process::Input::pipe;
    options.ownSession = true;
    options.errorFile = complaints.get();
    auto started = Shell::Process::start(options);
    if (const int* error = std::get_if<int>(&started)) return failed + Shell::cannotRun(kWaylandCopy, *error);
    Shell::Process& process = std::get<Shell::Process>(started);
    Shell::writeInput(process.inputFd(), text);
    process.closeInput();
    const auto deadline = Shell::Clock::now() + std::chrono::duration_cast<Shell::Clock::duration>(
                                                    Shell::Seconds(kWaylandClipboardSeconds));
    if (!process.waitUntil(deadline)) {
        process.stop(Shell::Grace{});
        return failed + "wl-copy did not finish";
    }
    if (process.status() == 0) return std::nullopt;
    std::string said = Shell::writtenText(complaints.get());
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    return failed + (said.empty() ? "wl-copy ended with status " + std::to_string(process.status().value_or(-1)) : said);
}

// Runs work on the GUI thread and returns once it is done. False when there is no GUI
// application (and so no clipboard) to do it.
template <typename Work>
bool onGuiThread(Work&& work) {
    auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (application == nullptr) return false;
    // A blocking hop from the GUI thread to itself would wait for ever.
    if (QThread::currentThread() == application->thread()) {
        work();
        return true;
    }
    return QMetaObject::invokeMethod(application, std::forward<Work>(work), Qt::BlockingQueuedConnection);
}

}  // namespace

RPCOutbound clipboardGet(const RPCRequest& request) {
    std::string text;
    if (useWaylandClipboard()) text = waylandClipboardText();
    else onGuiThread([&text] { text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString(); });
    JSONValue::Object body;
    body["text"] = JSONValue(std::move(text));
    return RPCOutbound::response(request.id, JSONValue(std::move(body)));
}

RPCOutbound clipboardSet(const RPCRequest& request) {
    std::optional<std::string> text = request.string("text");
    if (!text) return RPCOutbound::fail(request.id, RPCErrorCode::badParams, std::string(kSetNeedsText));
    if (useWaylandClipboard()) {
        if (auto problem = setWaylandClipboardText(*text))
            return RPCOutbound::fail(request.id, RPCErrorCode::eio, std::move(*problem));
        return RPCOutbound::ok(request.id);
    }
    QString replacement = QString::fromStdString(*text);
    bool done = onGuiThread([&replacement] {
        // Setting the text replaces every format on the clipboard, images included.
        QGuiApplication::clipboard()->setText(replacement, QClipboard::Clipboard);
    });
    if (!done) return RPCOutbound::fail(request.id, RPCErrorCode::eio, std::string(kNoClipboard));
    return RPCOutbound::ok(request.id);
}

}  // namespace quillory::Methods
