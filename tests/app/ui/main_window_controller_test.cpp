// The main window: what it says for each relay state and agent list, the switch for each
// launch-at-login status, the paused banner, the details card, and the actions it reports.
#include "app/ui/main_window_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QToolButton>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

#include "app/text/strings.h"
#include "tests/support/agents.h"
#include "tests/support/qt_application.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("main_window_controller_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

using testing::agentNamed;

MainWindowController::Model model(RelayClient::State state,
                                  std::vector<AuthorizedAgent> agents = {},
                                  std::set<std::string> online = {}) {
    MainWindowController::Model m;
    m.relayState = std::move(state);
    m.agents = std::move(agents);
    m.online = std::move(online);
    m.relayURL = "wss://relay.example.org";
    m.macName = "studio";
    m.macId = "m-123";
    return m;
}

class MainWindowTest : public ::testing::Test {
protected:
    MainWindowTest() : window_([this] { return login_; }) {}

    LoginItem::Status login_ = LoginItem::NotRegistered{};
    MainWindowController window_;
};

TEST_F(MainWindowTest, WhatItSaysForEachRelayStateAndAgentList) {
    struct Case {
        const char* name;
        MainWindowController::Model model;
        std::string headline, waiting;
        bool card, spinner;
        std::string badge;
    };
    const std::vector<AuthorizedAgent> one{agentNamed("a1", "Claude")};
    std::vector<AuthorizedAgent> two{agentNamed("a1", "Claude"), agentNamed("a2", "Codex")};
    two[1].pairedAt = two[0].pairedAt + 60;
    const Case cases[] = {
        {"idle", model(RelayClient::Idle{}), "Hand this computer to your agent",
         "Connecting to the relay…", false, true, "hand.raised.fill"},
        {"connecting", model(RelayClient::Connecting{}), "Hand this computer to your agent",
         "Connecting to the relay…", false, true, "hand.raised.fill"},
        {"online, no agents", model(RelayClient::Online{}), "Hand this computer to your agent",
         "Waiting for an agent…", false, true, "hand.raised.fill"},
        {"retrying, agent away", model(RelayClient::Retrying{3, 12}, one),
         "Claude is paired. You can close this window.",
         "Still cannot reach the relay. Retrying in 12s.", true, true, "checkmark"},
        {"failed", model(RelayClient::Failed{"the relay refuses this computer"}),
         "Hand this computer to your agent",
         "Still cannot reach the relay: the relay refuses this computer", false, true,
         "hand.raised.fill"},
        // Paired, between two of its requests: nothing is waited for.
        {"paired, agent away", model(RelayClient::Online{}, one), "Claude is paired. You can close this window.",
         "", true, false, "checkmark"},
        {"two paired, the later named", model(RelayClient::Online{}, two),
         "Codex is paired. You can close this window.", "", true, false, "checkmark"},
        {"connected", model(RelayClient::Online{}, one, {"a1"}),
         "Claude is connected. You can close this window.", "", true, false, "checkmark"},
        {"connected, unnamed",
         model(RelayClient::Online{}, {agentNamed("abcdefghijk", "")}, {"abcdefghijk"}),
         "abcdefgh is connected. You can close this window.", "", true, false, "checkmark"},
        {"first agent connected, the second paired later", model(RelayClient::Online{}, two, {"a1", "zz"}),
         "Claude is connected. You can close this window.", "", true, false, "checkmark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.render(c.model);
        EXPECT_EQ(window_.headline(), c.headline);
        EXPECT_EQ(window_.waitingText(), c.waiting);
        EXPECT_EQ(window_.connectedCardVisible(), c.card);
        EXPECT_EQ(window_.spinnerRunning(), c.spinner);
        EXPECT_EQ(window_.badgeSymbol(), c.badge);
        EXPECT_TRUE(window_.copyButton()->isEnabled()) << "copying reports its own failure";
        EXPECT_TRUE(window_.settingsButton()->isEnabled());
        EXPECT_EQ(window_.window()->width(), MainWindowController::kWidth);
    }
}

TEST_F(MainWindowTest, TheLaunchSwitchFollowsTheLoginItem) {
    struct Case {
        LoginItem::Status status;
        bool on, enabled;
    };
    const Case cases[] = {
        {LoginItem::Enabled{}, true, true},
        {LoginItem::NotRegistered{}, false, true},
        {LoginItem::RequiresApproval{}, false, true},
        {LoginItem::Unavailable{"not running from an installed package"}, false, false},
        {LoginItem::Unavailable{""}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.index());
        EXPECT_EQ(MainWindowController::launchSwitchState(c.status),
                  (MainWindowController::SwitchState{c.on, c.enabled}));
        login_ = c.status;
        window_.render(model(RelayClient::Online{}, {agentNamed("a1", "Claude")}));
        EXPECT_EQ(window_.launchSwitch()->isChecked(), c.on);
        EXPECT_EQ(window_.launchSwitch()->isEnabled(), c.enabled);
        EXPECT_TRUE(window_.modeSegmentButton(0)->isEnabled());
        EXPECT_TRUE(window_.modeSegmentButton(1)->isEnabled());
    }
}

TEST_F(MainWindowTest, ModeSegmentAndHint) {
    struct Case {
        ApprovalMode mode;
        int segment;
        std::string hint;
    };
    const std::string autoHint = Strings::shared().s("main.mode.hint.auto");
    const std::string askHint = Strings::shared().s("main.mode.hint.ask");
    const Case cases[] = {
        {ApprovalMode::Auto, 1, autoHint},
        {ApprovalMode::Ask, 0, askHint},
        // Deny mode refuses what ask mode would put to the user: the hint must say so.
        {ApprovalMode::Deny, 0, Strings::shared().s("main.mode.hint.deny")},
    };
    for (const Case& c : cases) {
        MainWindowController::Model m = model(RelayClient::Online{}, {agentNamed("a1", "Claude")});
        m.mode = c.mode;
        window_.render(m);
        EXPECT_EQ(window_.modeSegment(), c.segment);
        EXPECT_EQ(window_.modeHint(), c.hint);
    }
}

TEST_F(MainWindowTest, PausedBannerInEveryState) {
    for (const RelayClient::State& state : std::vector<RelayClient::State>{
             RelayClient::Idle{}, RelayClient::Online{}, RelayClient::Failed{"x"}}) {
        for (bool paused : {true, false}) {
            MainWindowController::Model m = model(state, {agentNamed("a1", "Claude")}, {"a1"});
            m.paused = paused;
            window_.render(m);
            EXPECT_EQ(window_.pausedBannerVisible(), paused);
        }
    }
}

TEST_F(MainWindowTest, DetailsFoldOutAndStayOpenAcrossRenders) {
    MainWindowController::Model m = model(RelayClient::Online{});
    m.macId.clear();
    window_.render(m);
    EXPECT_EQ(window_.detailValues(),
              (std::vector<std::string>{"wss://relay.example.org", "studio", "—"}));
    EXPECT_FALSE(window_.detailsCardVisible());
    const int closed = window_.window()->height();
    window_.detailsToggle()->click();
    EXPECT_TRUE(window_.detailsCardVisible());
    EXPECT_GT(window_.window()->height(), closed);
    window_.render(model(RelayClient::Connecting{}));
    EXPECT_TRUE(window_.detailsCardVisible());
    EXPECT_EQ(window_.detailValues()[2], "m-123");
    window_.detailsToggle()->click();
    EXPECT_FALSE(window_.detailsCardVisible());
    EXPECT_EQ(window_.window()->height(), closed);

    // A long value is shortened in the middle, so both ends stay readable.
    m.relayURL = "wss://" + std::string(200, 'r') + ".example.org:8443";
    window_.render(m);
    const std::string shown = window_.detailValues()[0];
    EXPECT_LT(shown.size(), m.relayURL.size());
    EXPECT_TRUE(shown.starts_with("wss://"));
    EXPECT_TRUE(shown.ends_with(":8443"));
}

TEST_F(MainWindowTest, CopyStatusStaysUntilTheNextCopyAndAFailedCopyShowsTheBlock) {
    const std::string block = "Run this one line…\n\nquillory-agent pair \"qp1.abc\"\n";
    window_.render(model(RelayClient::Online{}));
    EXPECT_EQ(window_.copyStatus(), "");
    window_.showCopied(false, block);
    EXPECT_EQ(window_.copyStatus(), "Copy failed — select the text below by hand.");
    EXPECT_EQ(window_.copyText(), block);
    window_.render(model(RelayClient::Idle{}));
    EXPECT_EQ(window_.copyStatus(), "Copy failed — select the text below by hand.");
    EXPECT_EQ(window_.copyText(), block);
    window_.showCopied(true, block);
    EXPECT_EQ(window_.copyStatus(), "Copied. Paste it to your agent and let it run that line.");
    EXPECT_EQ(window_.copyText(), "");
}

TEST_F(MainWindowTest, ReportsTheUsersActions) {
    std::vector<std::string> actions;
    window_.onCopy = [&] { actions.push_back("copy"); };
    window_.onSetMode = [&](ApprovalMode mode) {
        actions.push_back(mode == ApprovalMode::Auto ? "auto" : "ask");
    };
    window_.onSetLaunchAtLogin = [&](bool on) {
        actions.push_back(on ? "launch on" : "launch off");
    };
    window_.onOpenSettings = [&] { actions.push_back("settings"); };
    window_.render(model(RelayClient::Online{}, {agentNamed("a1", "Claude")}));

    window_.copyButton()->click();
    window_.modeSegmentButton(1)->click();
    EXPECT_EQ(window_.modeHint(), Strings::shared().s("main.mode.hint.auto"));
    window_.modeSegmentButton(0)->click();
    window_.launchSwitch()->click();
    window_.settingsButton()->click();
    EXPECT_EQ(actions, (std::vector<std::string>{"copy", "auto", "ask", "launch on", "settings"}));
}

}  // namespace
}  // namespace quillory
