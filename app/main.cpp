// The process entry. The first quillory of a user runs the application: one application object,
// one delegate that builds everything once the event loop runs, the command socket, and an
// orderly end however the loop is left (the menu's Quit, `quillory quit`, SIGTERM, SIGINT).
// Any later quillory hands its command to that one over the socket and exits with its answer.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QIcon>
#include <QMetaObject>

#include "app/app_delegate.h"
#include "app/requests/approval_panel_controller.h"
#include "app/instance/command_line.h"
#include "app/instance/instance_client.h"
#include "app/instance_commands.h"
#include "app/instance/instance_lock.h"
#include "app/instance/instance_server.h"
#include "app/platform/desktop_session.h"
#include "app/storage/log.h"
#include "core/core_dumps.h"

namespace {

using quillory::CommandLine;

// How long each attempt to reach the lock's holder lasts before the lock is tried again.
constexpr std::chrono::milliseconds kHandOverStep{250};

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0') return true;
    }
    return false;
}

// In a Wayland session with XWayland, and unless the user chose a platform, the windows go
// through XWayland: there the approval panel places itself in the corner and leaves the keyboard
// with the window being typed in, which Wayland lets no window do for itself.
bool windowsThroughXWayland() {
    using quillory::DesktopSession::Kind;
    const char* display = std::getenv("DISPLAY");
    return quillory::DesktopSession::current() == Kind::wayland && display != nullptr && *display != '\0' &&
           qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

int print(const quillory::InstanceReply& reply) {
    std::cout << reply.out << std::flush;
    std::cerr << reply.err << std::flush;
    return reply.exitCode;
}

int runApplication(int argc, char* argv[], const std::filesystem::path& socket) {
    const bool headless = !hasDisplay();
    // Without a display Qt's usual platform cannot start; the offscreen one draws nowhere. Under
    // Wayland, XWayland first, and Wayland itself should XWayland not answer.
    const char* platform = nullptr;
    if (headless && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) platform = "offscreen";
    if (!headless && windowsThroughXWayland()) platform = "xcb;wayland";
    if (platform != nullptr) qputenv("QT_QPA_PLATFORM", platform);

    QApplication application(argc, argv);
    // The choice was Quillory's alone: the programs it starts for agents choose their own.
    if (platform != nullptr) qunsetenv("QT_QPA_PLATFORM");
    QApplication::setApplicationName(QStringLiteral("quillory"));
    QApplication::setApplicationDisplayName(QStringLiteral("Quillory"));
    QApplication::setDesktopFileName(QStringLiteral("quillory"));
    if (!headless) QApplication::setWindowIcon(QIcon(QStringLiteral(":/icons/quillory.svg")));
    // Quillory lives in the tray: closing its last window must not end it.
    QApplication::setQuitOnLastWindowClosed(false);

    if (headless) quillory::ApprovalPanelController::shareWithoutView();
    quillory::AppDelegate::Options options;
    options.headless = headless;
    quillory::AppDelegate delegate(std::move(options));

    quillory::InstanceCommands commands(delegate);
    quillory::InstanceServer::Options serverOptions;
    serverOptions.log = [](const std::string& line) { quillory::Log::shared().write(line); };
    quillory::InstanceServer server([&commands](const quillory::InstanceRequest& request) { return commands.run(request); },
                                    std::move(serverOptions));
    std::string error;
    if (!server.listen(socket, error)) quillory::Log::shared().write(error);

    QObject::connect(&application, &QCoreApplication::aboutToQuit, &delegate, [&delegate] { delegate.terminate(); });
    QMetaObject::invokeMethod(&delegate, [&delegate] { delegate.launch(); }, Qt::QueuedConnection);
    return QApplication::exec();
}

}  // namespace

int main(int argc, char* argv[]) {
    // Before anything reads a key: no core file, no same-user debugger (see core_dumps.h).
    quillory::CoreDumps::disable();
    const std::vector<std::string> words(argv + std::min(argc, 1), argv + argc);
    const CommandLine::Parsed parsed = CommandLine::parse(words);
    switch (parsed.action) {
    case CommandLine::Parsed::Action::help:
        std::cout << CommandLine::helpText();
        return CommandLine::kOk;
    case CommandLine::Parsed::Action::version:
        std::cout << CommandLine::versionText();
        return CommandLine::kOk;
    case CommandLine::Parsed::Action::usage:
        std::cerr << parsed.error << "\n";
        return CommandLine::kUsage;
    case CommandLine::Parsed::Action::send:
        break;
    }

    std::string error;
    const std::optional<std::filesystem::path> folder = quillory::InstanceLock::directory(error);
    if (!folder) {
        std::cerr << "quillory: " << error << "\n";
        return CommandLine::kFailed;
    }
    const std::filesystem::path socket = quillory::InstanceLock::socketIn(*folder);
    // The lock's holder is either the running Quillory (starting, it may not listen yet) or
    // another quillory that only looked and lets the lock go at once, having found none running.
    // So reaching a holder and taking the lock are tried in turn: a Quillory that is starting
    // never gives up because a `quillory status` held the lock for a moment.
    const auto deadline = std::chrono::steady_clock::now() + quillory::InstanceClient::kConnectTime;
    std::optional<QCoreApplication> handing;
    for (;;) {
        quillory::InstanceLock lock(*folder);
        if (lock.held()) {
            if (parsed.request.command != CommandLine::kOpen) {
                lock.release();
                std::cerr << "quillory: Quillory is not running; start it with `quillory`\n";
                return CommandLine::kNotRunning;
            }
            if (handing) {
                // One application object per process: start over as a fresh process, which finds
                // the lock free (or a Quillory that took it meanwhile).
                lock.release();
                handing.reset();
                ::execv("/proc/self/exe", argv);
                std::cerr << "quillory: cannot start again: " << std::strerror(errno) << "\n";
                return CommandLine::kFailed;
            }
            return runApplication(argc, argv, socket);
        }
        if (!handing) handing.emplace(argc, argv);
        // A second quillory: the running one does the work, no display needed.
        bool reached = false;
        const std::optional<quillory::InstanceReply> reply =
            quillory::InstanceClient::send(socket, parsed.request, error, kHandOverStep, &reached);
        if (reply) return print(*reply);
        // Sent but unanswered: never sent twice.
        if (reached || std::chrono::steady_clock::now() >= deadline) {
            return print({CommandLine::kFailed, {}, "quillory: " + error + "\n"});
        }
    }
}
