#pragma once
// The application's permanent presence: an icon in the desktop's system tray whose picture and
// tooltip say whether this computer is paired, whether an agent is connected, whether commands
// are paused and whether the relay is unreachable, and whose menu (rebuilt each time it opens)
// holds the status line, one line per paired agent and the everyday commands.
//
// Presentation only: the application sets `model`, calls render(), and wires the callbacks.
// Needs a QApplication; main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QIcon>
#include <QString>

#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "core/policy_engine.h"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace quillory {

class StatusItemController {
public:
    struct Model {
        RelayClient::State relayState = RelayClient::Idle{};
        std::vector<AuthorizedAgent> agents;  // every paired agent, in stored order
        std::set<std::string> online;         // ids the relay reports present
        ApprovalMode mode = ApprovalMode::Ask;
        bool paused = false;
        bool operator==(const Model&) const = default;
    };

    // Which picture the tray shows, in order of the icons' files.
    enum class Appearance { noAgents, agentsAway, agentPresent, commandsPaused, relayFailed };

    using Callback = std::function<void()>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The text shown when no picture can be drawn.
    static constexpr const char* kTextFallback = "QY";
    // Longest command shown whole in an agent line; longer ones keep one character less and "…".
    static constexpr std::size_t kCommandShownWhole = 28;

    // Builds the tray icon and its (empty) menu and renders the default model; the icon stays
    // hidden until show(). clock gives "now" for the agents' relative times.
    explicit StatusItemController(Clock clock = std::chrono::system_clock::now);
    ~StatusItemController();
    StatusItemController(const StatusItemController&) = delete;
    StatusItemController& operator=(const StatusItemController&) = delete;

    Model model;
    Callback onCopyForAgent;
    std::function<void(ApprovalMode)> onSetMode;
    Callback onTogglePause;
    Callback onOpenAudit;
    Callback onOpenWindow;
    Callback onOpenSettings;
    Callback onQuit;

    // Puts the icon into the tray (when the desktop has one).
    void show();
    // Brings the picture and tooltip up to date with model.
    void render();
    // Rebuilds the menu from model; runs just before the menu opens.
    void menuNeedsUpdate();

    Appearance appearance() const;
    std::string statusLine() const;
    std::string agentLine(const AuthorizedAgent& agent) const;
    // "just now", "12s", "3m", "5h", "2d" for an elapsed time in seconds.
    static std::string relative(double seconds);
    // The name an agent goes by: its name, or the first 8 characters of its id.
    static std::string displayName(const AuthorizedAgent& agent);

    // The icon file of an appearance, for panels with a dark (or light) background.
    static QString iconResource(Appearance appearance, bool darkPanel);
    // The picture currently set on the tray icon.
    QIcon icon() const;
    QMenu* menu() const { return menu_.get(); }
    QSystemTrayIcon* trayIcon() const { return tray_.get(); }

private:
    QAction* addCommand(const std::string& key, int keyCode, const Callback& callback);
    void addModeSubmenu();

    const Clock clock_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QMenu* modes_ = nullptr;  // the mode submenu of the current build, owned by menu_
    // The icon file on the tray now: the heartbeat renders every few seconds, the picture is
    // drawn again only when it changes.
    QString shownIcon_;
};

}  // namespace quillory
