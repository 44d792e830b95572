#pragma once
// The main window, in a plain form until the designed one arrives: the copy button for the
// agent, what Quillory is waiting for, the approval mode and launch-at-login once agents exist,
// and the details (relay, this computer's name and id). It shows whatever Model it is given and
// reports the user's actions through callbacks. Needs a QApplication; main thread only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/platform/login_item.h"
#include "app/relay/relay_client.h"
#include "app/settings_store.h"
#include "core/policy_engine.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QWidget;

namespace quillory {

class MainWindowController {
public:
    struct Model {
        RelayClient::State relayState = RelayClient::Idle{};
        std::vector<AuthorizedAgent> agents;
        std::set<std::string> online;
        ApprovalMode mode = ApprovalMode::Ask;
        bool paused = false;
        std::string relayURL;
        std::string macName;
        std::string macId;
        bool operator==(const Model&) const = default;
    };

    static constexpr int kWidth = 420;

    // loginStatus is asked on every render for the launch-at-login switch.
    explicit MainWindowController(std::function<LoginItem::Status()> loginStatus);
    ~MainWindowController();
    MainWindowController(const MainWindowController&) = delete;
    MainWindowController& operator=(const MainWindowController&) = delete;

    std::function<void()> onCopy;
    std::function<void(ApprovalMode)> onSetMode;
    std::function<void(bool)> onSetLaunchAtLogin;
    std::function<void()> onOpenSettings;

    void render(const Model& model);
    void showCopied(bool success);
    // Shows the copy status line's text (for a copy that could not start).
    void setCopyStatus(const std::string& text);
    // Shows the window and brings it to the front; activating also gives it the focus.
    void present(bool activating);

    QWidget* window() const { return window_.get(); }
    const Model& model() const { return model_; }
    // The texts on screen, for tests.
    std::string headline() const;
    std::string waitingText() const;
    std::string copyStatus() const;
    bool connectedCardVisible() const;

private:
    void build();
    void resize();

    std::function<LoginItem::Status()> loginStatus_;
    Model model_;
    std::unique_ptr<QWidget> window_;
    QLabel* headline_ = nullptr;
    QLabel* lead_ = nullptr;
    QLabel* paused_ = nullptr;
    QPushButton* copy_ = nullptr;
    QLabel* copyStatus_ = nullptr;
    QLabel* waiting_ = nullptr;
    QWidget* connected_ = nullptr;
    QComboBox* mode_ = nullptr;
    QLabel* modeHint_ = nullptr;
    QCheckBox* launch_ = nullptr;
    QLabel* relay_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* id_ = nullptr;
};

}  // namespace quillory
