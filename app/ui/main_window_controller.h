#pragma once
// The main window: the one big action (copy the pairing block for the agent), the agent that is
// connected or was paired last, what Quillory is waiting for, the approval mode and
// launch-at-login once agents exist, a paused banner, and a fold-out card with the details
// (relay, this computer's name and id). It shows whatever Model it is given and reports the
// user's actions through callbacks. 420 points wide; its height follows what is shown. Needs a
// QApplication; main thread only.

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/platform/login_item.h"
#include "app/relay/relay_client.h"
#include "app/storage/settings_store.h"
#include "core/policy_engine.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QToolButton;
class QWidget;

namespace quillory {

class CardView;
class GradientBadge;
class Spinner;
class StyledButton;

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
    static constexpr int kRowWidth = 372;  // kWidth minus the side margins

    // What the launch-at-login switch shows for a status: on, and whether it can be used.
    struct SwitchState {
        bool on = false;
        bool enabled = false;
        bool operator==(const SwitchState&) const = default;
    };
    static SwitchState launchSwitchState(const LoginItem::Status& status);
    // The waiting line for a relay state.
    static std::string waitingFor(const RelayClient::State& state);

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
    // After a copy: on failure the block stands below, selected, for the user to copy by hand.
    void showCopied(bool success, const std::string& block);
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
    std::string copyText() const;  // the block shown for copying by hand; empty when hidden
    bool connectedCardVisible() const;
    bool pausedBannerVisible() const;
    bool spinnerRunning() const;
    bool detailsCardVisible() const;
    std::string badgeSymbol() const;
    int modeSegment() const;  // 0 ask, 1 automatic
    std::string modeHint() const;
    // relay, name and id as shown (long values shortened in the middle).
    std::vector<std::string> detailValues() const;
    QAbstractButton* copyButton() const;
    QAbstractButton* modeSegmentButton(int segment) const;
    QCheckBox* launchSwitch() const { return launch_; }
    QToolButton* detailsToggle() const { return detailsToggle_; }
    QAbstractButton* settingsButton() const;

private:
    void build();
    void buildConnectedCard();
    void buildDetails();
    void selectMode(int segment);
    void showHeadline(const std::string& symbol, const std::string& format, const AuthorizedAgent& agent,
                      const std::string& lead);
    void setLead(const std::string& lead);
    void resize();
    // The agent paired last; none when there are none.
    static const AuthorizedAgent* latestPaired(const std::vector<AuthorizedAgent>& agents);

    std::function<LoginItem::Status()> loginStatus_;
    Model model_;
    bool shown_ = false;
    std::unique_ptr<QWidget> window_;
    GradientBadge* badge_ = nullptr;
    QLabel* headline_ = nullptr;
    QLabel* lead_ = nullptr;
    CardView* pausedBanner_ = nullptr;
    StyledButton* copy_ = nullptr;
    QLabel* copyStatus_ = nullptr;
    QPlainTextEdit* copyText_ = nullptr;
    QWidget* waitingRow_ = nullptr;
    Spinner* spinner_ = nullptr;
    QLabel* waiting_ = nullptr;
    CardView* connected_ = nullptr;
    QButtonGroup* mode_ = nullptr;
    QLabel* modeHint_ = nullptr;
    QCheckBox* launch_ = nullptr;
    QToolButton* detailsToggle_ = nullptr;
    CardView* detailsCard_ = nullptr;
    int valueWidth_ = 0;
    QLabel* relay_ = nullptr;
    QLabel* name_ = nullptr;
    QLabel* id_ = nullptr;
    StyledButton* settings_ = nullptr;
};

}  // namespace quillory
