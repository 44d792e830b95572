#pragma once
// The composition root: builds every long-lived component at launch in a fixed order, wires
// their callbacks to each other (nowhere else are components wired together), keeps the tray
// item and the windows current, carries out the user's actions that touch several components,
// and shuts everything down in order. Main thread only; callbacks from other threads come back
// through refreshUI, which re-posts itself.
//
// Every part can be handed in (tests run it in a temporary home with their own relay and
// stores); what is left out is the application's own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "app/requests/approval_panel_controller.h"
#include "app/requests/executor.h"
#include "app/storage/log.h"
#include "app/platform/login_item.h"
#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "app/ui/main_window_controller.h"
#include "app/ui/modal_alert.h"
#include "app/ui/settings_window_controller.h"
#include "app/ui/status_item_controller.h"
#include "core/audit_log.h"
#include "core/identity.h"
#include "core/policy_engine.h"
#include "core/secret_store.h"

class QTimer;

namespace quillory {

class QuitSignals;

class AppDelegate : public QObject {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr std::chrono::milliseconds kHeartbeat{5000};
    // How long quitting waits for requests that are still running.
    static constexpr std::chrono::milliseconds kQuitGrace{5000};
    // Longest agent activity kept for the menu, in characters.
    static constexpr std::size_t kActivityKept = 80;

    struct Options {
        SettingsStore* settings = nullptr;                // SettingsStore::shared()
        AuditLog* audit = nullptr;                        // AuditLog::shared()
        Log* log = nullptr;                               // Log::shared()
        std::unique_ptr<SecretStore> secrets;             // the file store backed by the keychain
        ApprovalPanelController* approvals = nullptr;     // ApprovalPanelController::shared()
        RelayClient::Options relay;                       // its settings, log and approvals follow the above
        std::optional<LoginItem> loginItem;               // the running executable's
        AlertPresenter alert;                             // presentModalAlert
        std::function<bool(const std::filesystem::path&)> open;  // xdg-open
        std::function<void()> quit;                       // QCoreApplication::quit
        std::optional<bool> trayAvailable;                // QSystemTrayIcon::isSystemTrayAvailable()
        // No display: no tray and no panel; approvals are answered from the command line.
        bool headless = false;
        bool installSignalHandlers = true;
        std::chrono::milliseconds quitGrace = kQuitGrace;
        Clock clock = std::chrono::system_clock::now;
    };

    AppDelegate();
    explicit AppDelegate(Options options);
    // Terminates first when that has not happened yet.
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- the application's life ----
    // Launch finished: builds and starts everything.
    void launch();
    // Will terminate: stops taking requests, waits a while for running ones, flushes the logs.
    // Runs once; later calls do nothing.
    void terminate();
    // The user started Quillory again while it runs.
    void reopen();
    // Asks the application to quit, which leads to terminate().
    void requestQuit();

    // Notes what an agent last ran, for the menu.
    void recordActivity(const std::string& agentId, const std::string& summary);
    void installSignalHandlers();

    // ---- the interface and the user's actions ----
    void refreshUI();
    MainWindowController::Model mainModel() const;
    StatusItemController::Model statusModel() const;
    void copyPairingBlock();
    // The pairing block for an agent, with a freshly registered token; none unless online.
    std::optional<std::string> pairingBlock();
    void showMainWindow(bool activating);
    void showSettingsWindow();
    void saveSettings(const Settings& settings);
    void setLaunchAtLogin(bool enabled);
    void revoke(const std::string& agentId);
    void setMode(ApprovalMode mode);
    // Pausing also refuses every request still waiting for an answer.
    void setPaused(bool paused);
    void reveal(const std::filesystem::path& file);
    // The explanation shown once per run when a screenshot cannot be taken.
    void showScreenGuidance();

    // ---- the parts, for the command line and tests ----
    SettingsStore& settings() const { return *settings_; }
    AuditLog& audit() const { return *audit_; }
    const LoginItem& loginItem() const { return loginItem_; }
    Identity* identity() const { return identity_.get(); }
    PolicyEngine* policy() const { return policy_.get(); }
    Executor* executor() const { return executor_.get(); }
    RelayClient* relay() const { return relay_.get(); }
    StatusItemController* statusItem() const { return statusItem_.get(); }
    MainWindowController* mainWindow() const { return mainWindow_.get(); }
    SettingsWindowController* settingsWindow() const { return settingsWindow_.get(); }
    ApprovalPanelController* approvals() const { return approvals_; }
    bool trayAvailable() const { return trayAvailable_; }
    bool headless() const { return options_.headless; }
    bool terminated() const { return terminated_; }

    // "…" clipping to a number of characters, line feeds as spaces.
    static std::string activityText(const std::string& summary);

private:
    void log(std::string_view line) const;
    void createStatusItem();
    // The welcome at the first launch, or the window that stands in for a missing tray.
    void presentFirstWindow();
    void togglePause();
    // Waits up to the grace time for running requests, letting the main thread's events in.
    bool waitForRunningRequests();
    // Refreshes on the main thread later; safe from any thread.
    static void postRefresh(const QPointer<AppDelegate>& weak);

    Options options_;
    SettingsStore* settings_;
    AuditLog* audit_;
    Log* log_;
    LoginItem loginItem_;
    bool trayAvailable_ = false;
    bool launched_ = false;
    bool terminated_ = false;

    // In the order they are made; destroyed the other way round.
    std::unique_ptr<SecretStore> secretStore_;
    ApprovalPanelController* approvals_ = nullptr;
    std::unique_ptr<Identity> identity_;
    std::unique_ptr<PolicyEngine> policy_;
    std::shared_ptr<Executor> executor_;
    std::unique_ptr<RelayClient> relay_;
    std::unique_ptr<StatusItemController> statusItem_;
    std::unique_ptr<MainWindowController> mainWindow_;
    std::unique_ptr<SettingsWindowController> settingsWindow_;
    QTimer* heartbeat_ = nullptr;  // a child of this object
    std::unique_ptr<QuitSignals> signalSources_;
};

}  // namespace quillory
