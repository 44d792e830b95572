#include "app/app_delegate.h"

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QEventLoop>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "app/methods/screen_methods.h"
#include "app/platform/desktop_session.h"
#include "app/platform/notifier.h"
#include "app/platform/keychain_store.h"
#include "app/instance/quit_signals.h"
#include "app/text/strings.h"
#include "core/file_descriptor.h"
#include "core/pairing_code.h"
#include "core/paths.h"
#include "core/unicode.h"

namespace quillory {

namespace fs = std::filesystem;

namespace {

constexpr mode_t kPrivateFile = 0600;

std::unique_ptr<SecretStore> defaultSecretStore() {
    return std::make_unique<FallbackSecretStore>(std::make_unique<FileSecretStore>(),
                                                 std::make_unique<KeychainStore>(kApplicationId));
}

double secondsSince1970(std::chrono::system_clock::time_point instant) {
    return std::chrono::duration<double>(instant.time_since_epoch()).count();
}

// xdg-open hands the file to the desktop's default application and returns.
bool openWithDesktop(const fs::path& file) {
    if (QProcess::startDetached(QStringLiteral("xdg-open"), {QString::fromStdString(file.string())})) return true;
    return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
}

bool onMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app != nullptr && QThread::currentThread() == app->thread();
}

}  // namespace

AppDelegate::AppDelegate() : AppDelegate(Options{}) {}

AppDelegate::AppDelegate(Options options)
    : options_(std::move(options)),
      settings_(options_.settings ? options_.settings : &SettingsStore::shared()),
      audit_(options_.audit ? options_.audit : &AuditLog::shared()),
      log_(options_.log ? options_.log : &Log::shared()),
      loginItem_(options_.loginItem ? *options_.loginItem : LoginItem()),
      secretStore_(options_.secrets ? std::move(options_.secrets) : defaultSecretStore()) {
    if (!options_.alert) options_.alert = presentModalAlert;
    if (!options_.open) options_.open = openWithDesktop;
    if (!options_.quit) options_.quit = [] { QCoreApplication::quit(); };
    // The interface language comes from the settings; resolve it now, before any text shows.
    SettingsStore* store = settings_;
    Strings::setLanguageSetting([store] { return std::optional<std::string>(store->current().language); });
    (void)Strings::shared();
}

AppDelegate::~AppDelegate() {
    terminate();
    settings_->setOnChange({});
    audit_->setOnProblem({});
    if (executor_) {
        executor_->setOnActivity({});
        executor_->setScreenGuidanceAlert({});
    }
    relay_.reset();
    // Requests still running past the grace time keep using the policy and the executor: leave
    // both to the process's end rather than pull them from under a working thread.
    if (executor_ && !executor_->waitUntilIdleFor(std::chrono::milliseconds::zero())) {
        new std::shared_ptr<Executor>(std::move(executor_));
        (void)policy_.release();
    }
}

void AppDelegate::log(std::string_view line) const { log_->write(line); }

namespace {

const char* sessionName(DesktopSession::Kind kind) {
    switch (kind) {
    case DesktopSession::Kind::wayland: return "Wayland";
    case DesktopSession::Kind::x11: return "X11";
    case DesktopSession::Kind::none: break;
    }
    return "no desktop";
}

}  // namespace

// ---- launch and termination -------------------------------------------------------------

void AppDelegate::launch() {
    if (launched_) return;
    launched_ = true;
    const QPointer<AppDelegate> weak(this);

    log(std::string("Quillory starting (bundle=") + (loginItem_.installed() ? "yes" : "no") + ")");
    Log* diagnostic = log_;
    audit_->setOnProblem([diagnostic](const std::string& problem) { diagnostic->write(problem); });

    const Settings settings = settings_->current();
    identity_ = Identity::loadOrCreate(*secretStore_, settings.macName,
                                       [diagnostic](const std::string& line) { diagnostic->write(line); });
    log("this Mac is " + identity_->macId());

    policy_ = std::make_unique<PolicyEngine>(settings.policy);
    SettingsStore* store = settings_;
    policy_->setOnChange([store](const PolicyState& state) {
        store->update([&state](Settings& s) { s.policy = state; });
    });

    // The panel is made here, on the main thread, before any request can reach it.
    approvals_ = options_.approvals ? options_.approvals : &ApprovalPanelController::shared();
    executor_ = Executor::create(*policy_, *audit_, approvals_);
    executor_->setOnActivity([weak](const std::string& agentId, const std::string& summary) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak, agentId, summary] {
                if (weak) weak->recordActivity(agentId, summary);
            },
            Qt::QueuedConnection);
    });
    executor_->setScreenGuidanceAlert([weak] {
        if (weak) weak->showScreenGuidance();
    });

    RelayClient::Options relayOptions = std::move(options_.relay);
    if (!relayOptions.settings) relayOptions.settings = settings_;
    if (!relayOptions.log) relayOptions.log = [diagnostic](std::string_view line) { diagnostic->write(line); };
    if (!relayOptions.cancelApprovals) {
        ApprovalPanelController* approvals = approvals_;
        relayOptions.cancelApprovals = [approvals](std::optional<std::string> agentId, ApprovalOutcome outcome) {
            approvals->cancelAll(std::move(agentId), outcome);
        };
    }
    relay_ = std::make_unique<RelayClient>(*identity_, executor_, *policy_, std::move(relayOptions));
    relay_->setOnStateChange([weak](const RelayClient::State&) {
        if (weak) weak->refreshUI();
    });
    relay_->setOnAgentsChanged([weak] {
        if (weak) weak->refreshUI();
    });

    createStatusItem();
    settings_->setOnChange([weak](const Settings&) { postRefresh(weak); });

    if (loginItem_.installed()) Notifier::requestAuthorization();
    if (options_.installSignalHandlers) installSignalHandlers();

    if (settings.launchAtLogin && std::holds_alternative<LoginItem::NotRegistered>(loginItem_.status())) {
        if (const auto error = loginItem_.set(true)) log("launch at login: " + *error);
    }
    // Where an installed copy looks for its parts: what a broken install shows first.
    log("login item: " + describe(loginItem_.status()));
    log("capture helper: " + Methods::screenCaptureToolPath());

    relay_->start();

    heartbeat_ = new QTimer(this);
    heartbeat_->setInterval(kHeartbeat);
    connect(heartbeat_, &QTimer::timeout, this, [this] { refreshUI(); });
    heartbeat_->start();

    // Without a display no window can be seen: the welcome waits for a launch on a desktop.
    if (!options_.headless) presentFirstWindow();
    refreshUI();
}

void AppDelegate::presentFirstWindow() {
    bool windowShown = false;
    if (!settings_->current().seenWelcome) {
        settings_->update([](Settings& s) { s.seenWelcome = true; });
        showMainWindow(true);
        windowShown = true;
    }
    // Without a tray there is no other way in: the window stands in for it at every launch.
    if (!trayAvailable_ && !windowShown) showMainWindow(true);
}

void AppDelegate::createStatusItem() {
    if (options_.headless) {
        // Nothing to draw on: no tray item at all, so no icons are rendered for nobody.
        log("no display: running headless (no tray, no panel); answer approvals with `quillory pending` and "
            "`quillory answer`");
        return;
    }
    trayAvailable_ = options_.trayAvailable.value_or(QSystemTrayIcon::isSystemTrayAvailable());
    log(std::string(sessionName(DesktopSession::current())) + " session, windows through " +
        QGuiApplication::platformName().toStdString() + (trayAvailable_ ? ", in the tray" : ", no tray: the window stands in"));
    statusItem_ = std::make_unique<StatusItemController>(options_.clock);
    const QPointer<AppDelegate> weak(this);
    auto call = [weak](void (AppDelegate::*action)()) {
        return [weak, action] {
            if (weak) (weak.data()->*action)();
        };
    };
    statusItem_->onCopyForAgent = call(&AppDelegate::copyPairingBlock);
    statusItem_->onSetMode = [weak](ApprovalMode mode) {
        if (weak) weak->setMode(mode);
    };
    statusItem_->onTogglePause = call(&AppDelegate::togglePause);
    statusItem_->onOpenAudit = [weak] {
        if (weak) weak->reveal(weak->audit_->location());
    };
    statusItem_->onOpenWindow = [weak] {
        if (weak) weak->showMainWindow(true);
    };
    statusItem_->onOpenSettings = call(&AppDelegate::showSettingsWindow);
    statusItem_->onQuit = call(&AppDelegate::requestQuit);
    if (trayAvailable_)
        statusItem_->show();
    else
        log("no system tray: the main window opens at every launch instead");
}

void AppDelegate::installSignalHandlers() {
    if (signalSources_) return;
    const QPointer<AppDelegate> weak(this);
    signalSources_ = std::make_unique<QuitSignals>([weak](int) {
        if (weak) weak->requestQuit();
    });
    if (!signalSources_->installed()) log("cannot install the quit signal handlers");
}

void AppDelegate::requestQuit() { options_.quit(); }

void AppDelegate::reopen() { showMainWindow(true); }

bool AppDelegate::waitForRunningRequests() {
    if (!executor_) return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + options_.quitGrace;
    // Short waits with the event loop in between: a request may need the main thread (the
    // clipboard, an answer) to finish.
    constexpr std::chrono::milliseconds kSlice{20};
    while (!executor_->waitUntilIdleFor(kSlice)) {
        if (Clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, static_cast<int>(kSlice.count()));
    }
    return true;
}

void AppDelegate::terminate() {
    if (!launched_ || terminated_) return;
    terminated_ = true;
    if (heartbeat_) heartbeat_->stop();
    if (relay_) relay_->stop();
    if (!waitForRunningRequests()) log("quitting with requests still running");
    audit_->flush();
    log("Quillory stopped");
    log_->close();
}

void AppDelegate::recordActivity(const std::string& agentId, const std::string& summary) {
    const std::string text = activityText(summary);
    const double now = secondsSince1970(options_.clock());
    settings_->update([&](Settings& s) {
        for (AuthorizedAgent& agent : s.agents) {
            if (agent.id != agentId) continue;
            agent.lastCommand = text;
            agent.lastCommandAt = now;
        }
    });
}

std::string AppDelegate::activityText(const std::string& summary) {
    std::string text = summary;
    for (char& c : text)
        if (c == '\n') c = ' ';
    if (Unicode::characterCount(text) > kActivityKept) text = Unicode::characterPrefix(text, kActivityKept - 1) + "…";
    return text;
}

// ---- the interface ----------------------------------------------------------------------

void AppDelegate::postRefresh(const QPointer<AppDelegate>& weak) {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
            if (weak) weak->refreshUI();
        },
        Qt::QueuedConnection);
}

StatusItemController::Model AppDelegate::statusModel() const {
    StatusItemController::Model model;
    model.agents = settings_->current().agents;
    if (relay_) {
        model.relayState = relay_->currentState();
        model.online = relay_->onlineAgents();
    }
    if (policy_) {
        model.paused = policy_->paused();
        model.mode = policy_->mode();
    }
    return model;
}

MainWindowController::Model AppDelegate::mainModel() const {
    const StatusItemController::Model status = statusModel();
    const Settings settings = settings_->current();
    MainWindowController::Model model;
    model.relayState = status.relayState;
    model.agents = status.agents;
    model.online = status.online;
    model.mode = status.mode;
    model.paused = status.paused;
    model.relayURL = settings.relayURL;
    model.macName = settings.macName;
    model.macId = identity_ ? identity_->macId() : std::string();
    return model;
}

void AppDelegate::refreshUI() {
    if (!onMainThread()) {
        postRefresh(QPointer<AppDelegate>(this));
        return;
    }
    if (statusItem_) {
        statusItem_->model = statusModel();
        statusItem_->render();
    }
    if (mainWindow_ && mainWindow_->window()->isVisible()) mainWindow_->render(mainModel());
}

std::optional<std::string> AppDelegate::pairingBlock() {
    if (!relay_ || !identity_) return std::nullopt;
    const std::optional<std::string> relayKey = relay_->relayPublicKey();
    if (!std::holds_alternative<RelayClient::Online>(relay_->currentState()) || !relayKey) return std::nullopt;
    const Settings settings = settings_->current();
    const std::string token = relay_->openPairing();
    // A code without a name cannot be read back by the agent.
    std::string name = Unicode::trimmedWhiteSpace(settings.macName);
    if (name.empty()) name = Settings::suggestedMacName();
    const PairingCode code =
        PairingCode::withMacName(settings.relayEndpointForCode(), *relayKey, identity_->macId(),
                                 identity_->xPublicKeyB64(), identity_->edPublicKeyB64(), token, name);
    const Strings& t = Strings::shared();
    return PairingCode::clipboardText(code.encoded(), t.s("pair.lead"), t.s("pair.note"));
}

void AppDelegate::copyPairingBlock() {
    if (!relay_ || !identity_) return;
    const std::optional<std::string> block = pairingBlock();
    if (!block) {
        showMainWindow(true);
        mainWindow_->setCopyStatus(Strings::shared().s("main.copyOffline"));
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    const QString text = QString::fromStdString(*block);
    clipboard->setText(text, QClipboard::Clipboard);
    log("pairing block copied (token registered, 600s)");
    showMainWindow(true);
    mainWindow_->showCopied(clipboard->text(QClipboard::Clipboard) == text, *block);
}

void AppDelegate::showMainWindow(bool activating) {
    if (!mainWindow_) {
        const LoginItem login = loginItem_;
        mainWindow_ = std::make_unique<MainWindowController>([login] { return login.status(); });
        const QPointer<AppDelegate> weak(this);
        mainWindow_->onCopy = [weak] {
            if (weak) weak->copyPairingBlock();
        };
        mainWindow_->onSetMode = [weak](ApprovalMode mode) {
            if (weak) weak->setMode(mode);
        };
        mainWindow_->onSetLaunchAtLogin = [weak](bool enabled) {
            if (weak) weak->setLaunchAtLogin(enabled);
        };
        mainWindow_->onOpenSettings = [weak] {
            if (weak) weak->showSettingsWindow();
        };
    }
    mainWindow_->render(mainModel());
    mainWindow_->present(activating);
}

void AppDelegate::showSettingsWindow() {
    if (!settingsWindow_) {
        SettingsStore* store = settings_;
        settingsWindow_ = std::make_unique<SettingsWindowController>([store] { return store->current(); });
        const QPointer<AppDelegate> weak(this);
        settingsWindow_->onSave = [weak](const Settings& settings) {
            if (weak) weak->saveSettings(settings);
        };
        settingsWindow_->onRevoke = [weak](const std::string& agentId) {
            if (weak) weak->revoke(agentId);
        };
    }
    settingsWindow_->present(settings_->current());
}

void AppDelegate::saveSettings(const Settings& next) {
    const Settings old = settings_->current();
    settings_->update([&next](Settings& s) {
        s.relayURL = next.relayURL;
        s.macName = next.macName;
        s.language = next.language;
        s.policy.allow = next.policy.allow;
        s.policy.deny = next.policy.deny;
        s.policy.askForReads = next.policy.askForReads;
    });
    if (policy_) {
        policy_->update([&next](PolicyState& state) {
            state.allow = next.policy.allow;
            state.deny = next.policy.deny;
            state.askForReads = next.policy.askForReads;
        });
    }
    // Raw text comparison: even a changed trailing space is another address.
    if (next.relayURL != old.relayURL) {
        // A new relay has a key of its own, to be pinned afresh.
        settings_->update([](Settings& s) { s.pinnedRelayKey.clear(); });
        if (relay_) relay_->reconnectNow();
    }
    if (settingsWindow_) settingsWindow_->load(settings_->current());
    refreshUI();
}

void AppDelegate::setLaunchAtLogin(bool enabled) {
    if (const std::optional<std::string> error = loginItem_.set(enabled)) {
        log("launch at login change failed: " + *error);
        options_.alert(ModalAlert{Strings::shared().s("app.name"), *error, {}});
    }
    settings_->update([enabled](Settings& s) { s.launchAtLogin = enabled; });
    refreshUI();
}

void AppDelegate::revoke(const std::string& agentId) {
    if (relay_) relay_->revoke(agentId);
    if (settingsWindow_) settingsWindow_->load(settings_->current());
    refreshUI();
}

void AppDelegate::reveal(const fs::path& file) {
    std::error_code error;
    if (!fs::exists(file, error)) {
        Paths::ensureDirectory(file.parent_path());
        // O_EXCL: never truncate a file that appeared meanwhile.
        FileDescriptor created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFile));
    }
    if (!options_.open(file)) log("cannot open " + file.string());
}

void AppDelegate::setMode(ApprovalMode mode) {
    if (policy_) policy_->setMode(mode);
    refreshUI();
}

void AppDelegate::togglePause() {
    if (policy_) setPaused(!policy_->paused());
}

void AppDelegate::setPaused(bool paused) {
    if (policy_) {
        policy_->setPaused(paused);
        if (paused && approvals_) approvals_->cancelAll(std::nullopt, ApprovalOutcome::deny);
    }
    refreshUI();
}

void AppDelegate::showScreenGuidance() {
    const Strings& t = Strings::shared();
    // In a Wayland session the desktop itself refused: nothing to open, only what to do next.
    if (DesktopSession::current() == DesktopSession::Kind::wayland) {
        options_.alert(ModalAlert{t.s("perm.screen.refused.title"), t.s("perm.screen.refused.body"), {}});
        return;
    }
    const int choice = options_.alert(
        ModalAlert{t.s("perm.screen.title"), t.s("perm.screen.body"), {t.s("perm.screen.open"), t.s("perm.later")}});
    // X11 has no permission page to open: explain how Quillory gets a display instead.
    if (choice == 0) options_.alert(ModalAlert{t.s("perm.screen.title"), t.s("perm.screen.display"), {}});
}

}  // namespace quillory
