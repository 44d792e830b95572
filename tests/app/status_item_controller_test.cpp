#include "app/ui/status_item_controller.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include <optional>
#include <string>
#include <vector>

#include "app/text/strings.h"
#include "tests/support/qt_application.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Appearance = StatusItemController::Appearance;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("status_item_controller_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

constexpr auto kNow = std::chrono::system_clock::time_point(1'800'000'000s);
constexpr double kNowSeconds = 1'800'000'000;

AuthorizedAgent agent(std::string id, std::string name) {
    AuthorizedAgent a;
    a.id = std::move(id);
    a.name = std::move(name);
    return a;
}

StatusItemController::Model model(RelayClient::State state, std::vector<AuthorizedAgent> agents,
                                   std::set<std::string> online = {}, bool paused = false) {
    StatusItemController::Model m;
    m.relayState = std::move(state);
    m.agents = std::move(agents);
    m.online = std::move(online);
    m.paused = paused;
    return m;
}

class StatusItemTest : public ::testing::Test {
protected:
    // The menu's entries as shown, submenus as their title; separators as "-".
    std::vector<std::string> entries() {
        std::vector<std::string> texts;
        for (QAction* action : item_.menu()->actions())
            texts.push_back(action->isSeparator() ? "-" : action->text().toStdString());
        return texts;
    }
    QAction* entry(const std::string& text) {
        for (QAction* action : item_.menu()->actions())
            if (action->text().toStdString() == text) return action;
        ADD_FAILURE() << "no menu entry " << text;
        return nullptr;
    }
    QMenu* modes() {
        QAction* action = entry("Approval");
        return action ? action->menu() : nullptr;
    }

    StatusItemController item_{[] { return kNow; }};
};

TEST_F(StatusItemTest, AppearanceAndStatusLineFollowTheModel) {
    const AuthorizedAgent bot = agent("id-bot", "Bot");
    const AuthorizedAgent claw = agent("id-claw", "Claw");
    const AuthorizedAgent unnamed = agent("abcdefghijk", "");
    struct Case {
        const char* name;
        StatusItemController::Model model;
        Appearance appearance;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"nothing paired, online", model(RelayClient::Online{}, {}), Appearance::noAgents, "No agent connected yet"},
        {"nothing paired, idle", model(RelayClient::Idle{}, {}), Appearance::noAgents, "No agent connected yet"},
        {"paired, idle", model(RelayClient::Idle{}, {bot}), Appearance::agentsAway, "Waiting for an agent…"},
        {"paired, agent away", model(RelayClient::Online{}, {bot}), Appearance::agentsAway, "Waiting for an agent…"},
        {"connecting", model(RelayClient::Connecting{}, {bot}), Appearance::agentsAway, "Connecting to the relay…"},
        {"two of three present", model(RelayClient::Online{}, {bot, claw, unnamed}, {"id-claw", "abcdefghijk"}),
         Appearance::agentPresent, "Connected · Claw +1"},
        {"unnamed agent", model(RelayClient::Online{}, {unnamed}, {"abcdefghijk"}), Appearance::agentPresent,
         "Connected · abcdefgh"},
        {"retrying", model(RelayClient::Retrying{3, 8}, {bot}), Appearance::agentsAway,
         "Cannot reach the relay · retrying in 8s"},
        {"failed", model(RelayClient::Failed{"no network"}, {bot}), Appearance::relayFailed,
         "Cannot reach the relay · no network"},
        {"paused wins over failed", model(RelayClient::Failed{"no network"}, {bot}, {}, true),
         Appearance::commandsPaused, "Paused · every command is refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        item_.model = c.model;
        item_.render();
        EXPECT_EQ(item_.appearance(), c.appearance);
        EXPECT_EQ(item_.statusLine(), c.line);
        EXPECT_EQ(item_.trayIcon()->toolTip().toStdString(), c.line);
    }
}

TEST(StatusItemRelative, RoundsDownToTheLargestUnit) {
    const std::vector<std::pair<double, std::string>> cases = {
        {-5, "just now"}, {0, "just now"},   {3, "just now"},    {4.9, "just now"}, {5, "5s"},
        {59, "59s"},      {59.9, "59s"},     {60, "1m"},         {3599, "59m"},     {3600, "1h"},
        {86399, "23h"},   {86400, "1d"},     {90000, "1d"},      {1e30, std::to_string(
                                                                        std::numeric_limits<std::int64_t>::max() / 2 / 86400) + "d"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(StatusItemController::relative(seconds), text) << seconds;
}

TEST_F(StatusItemTest, AgentLinesClipTheCommandAndSayHowLongAgo) {
    struct Case {
        const char* name;
        std::optional<std::string> command;
        std::optional<double> secondsAgo;
        std::string line;
    };
    const std::string forty(40, 'x');
    const std::string twentyEight(28, 'y');
    const std::vector<Case> cases = {
        {"never ran", std::nullopt, std::nullopt, "Bot · nothing run yet"},
        {"time missing", "ls", std::nullopt, "Bot · nothing run yet"},
        {"40 characters", forty, 59, "Bot · " + std::string(27, 'x') + "… · 59s ago"},
        {"28 characters kept whole", twentyEight, 60, "Bot · " + twentyEight + " · 1m ago"},
        {"line feeds", "echo a\necho b", 90000, "Bot · echo a echo b · 1d ago"},
        // Not "just now ago".
        {"just now", "uname -a", 3, "Bot · uname -a · just now"},
        {"from the future", "uname -a", -30, "Bot · uname -a · just now"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AuthorizedAgent a = agent("id-bot", "Bot");
        a.lastCommand = c.command;
        if (c.secondsAgo) a.lastCommandAt = kNowSeconds - *c.secondsAgo;
        EXPECT_EQ(item_.agentLine(a), c.line);
    }
    AuthorizedAgent unnamed = agent("abcdefghijk", "");
    EXPECT_EQ(item_.agentLine(unnamed), "abcdefgh · nothing run yet");
}

TEST(StatusItemStrings, JustNowReadsWithoutAgoInEveryLanguage) {
    for (Lang lang : allLangs) {
        const Strings strings(lang);
        const std::string recent = Strings::format(strings.s("menu.agentLine.now"), {"Bot", "ls"});
        // The line for an older command, with "just now" where the time goes, must differ from
        // the recent line only in that the older one carries the language's "ago".
        EXPECT_NE(recent.find(strings.s("time.now")), std::string::npos) << rawValue(lang);
        const std::string older = Strings::format(strings.s("menu.agentLine"), {"Bot", "ls", strings.s("time.now")});
        EXPECT_NE(recent, older) << rawValue(lang);
    }
}

TEST_F(StatusItemTest, MenuIsRebuiltFromTheModelEachTimeItOpens) {
    AuthorizedAgent bot = agent("id-bot", "Bot & Co");
    bot.lastCommand = "make test";
    bot.lastCommandAt = kNowSeconds - 120;
    item_.model = model(RelayClient::Online{}, {bot, agent("abcdefghijk", "")}, {"id-bot"});
    emit item_.menu()->aboutToShow();
    EXPECT_EQ(entries(), (std::vector<std::string>{
                             "Connected · Bot && Co", "   Bot && Co · make test · 2m ago",
                             "   abcdefgh · nothing run yet", "Copy for your agent", "-", "Approval", "Pause", "-",
                             "Open the window…", "Open the audit log", "Settings…", "-", "Quit Quillory"}));
    for (int line = 0; line < 3; ++line) EXPECT_FALSE(item_.menu()->actions()[line]->isEnabled()) << line;
    EXPECT_EQ(entry("Copy for your agent")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_C));
    EXPECT_EQ(entry("Settings…")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(entry("Quit Quillory")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));

    item_.model = model(RelayClient::Online{}, {}, {}, true);
    emit item_.menu()->aboutToShow();
    EXPECT_EQ(entries(), (std::vector<std::string>{"Paused · every command is refused", "Copy for your agent", "-",
                                                   "Approval", "Resume", "-", "Open the window…",
                                                   "Open the audit log", "Settings…", "-", "Quit Quillory"}));
    EXPECT_EQ(item_.menu()->findChildren<QMenu*>().size(), 1u) << "old mode submenus are not kept";
}

TEST_F(StatusItemTest, ModeSubmenuOffersAskAndAutomaticAndChecksTheCurrentMode) {
    std::vector<ApprovalMode> picked;
    item_.onSetMode = [&](ApprovalMode mode) { picked.push_back(mode); };
    for (ApprovalMode mode : allApprovalModes) {
        SCOPED_TRACE(std::string(approvalModeText(mode)));
        item_.model.mode = mode;
        emit item_.menu()->aboutToShow();
        const QList<QAction*> items = modes()->actions();
        ASSERT_EQ(items.size(), 2);
        EXPECT_EQ(items[0]->text().toStdString(), "Ask me first");
        EXPECT_EQ(items[1]->text().toStdString(), "Automatic");
        EXPECT_EQ(items[0]->isChecked(), mode == ApprovalMode::Ask);
        EXPECT_EQ(items[1]->isChecked(), mode == ApprovalMode::Auto);
    }
    modes()->actions()[1]->trigger();
    modes()->actions()[0]->trigger();
    EXPECT_EQ(picked, (std::vector<ApprovalMode>{ApprovalMode::Auto, ApprovalMode::Ask}));
}

TEST_F(StatusItemTest, EveryCommandCallsItsCallbackAndNothingWithoutOne) {
    std::vector<std::string> called;
    auto note = [&](const char* name) { return [&called, name] { called.push_back(name); }; };
    emit item_.menu()->aboutToShow();
    for (const char* text : {"Copy for your agent", "Pause", "Open the window…", "Open the audit log", "Settings…",
                             "Quit Quillory"})
        entry(text)->trigger();
    EXPECT_TRUE(called.empty());

    item_.onCopyForAgent = note("copy");
    item_.onTogglePause = note("pause");
    item_.onOpenWindow = note("window");
    item_.onOpenAudit = note("audit");
    item_.onOpenSettings = note("settings");
    item_.onQuit = note("quit");
    emit item_.menu()->aboutToShow();
    for (const char* text : {"Copy for your agent", "Pause", "Open the window…", "Open the audit log", "Settings…",
                             "Quit Quillory"})
        entry(text)->trigger();
    EXPECT_EQ(called, (std::vector<std::string>{"copy", "pause", "window", "audit", "settings", "quit"}));
}

TEST(StatusItemIcons, EveryAppearanceHasALightAndADarkPicture) {
    for (Appearance appearance : {Appearance::noAgents, Appearance::agentsAway, Appearance::agentPresent,
                                  Appearance::commandsPaused, Appearance::relayFailed}) {
        for (bool dark : {false, true}) {
            const QString file = StatusItemController::iconResource(appearance, dark);
            SCOPED_TRACE(file.toStdString());
            EXPECT_FALSE(QIcon(file).pixmap(22, 22).isNull());
        }
    }
    EXPECT_NE(StatusItemController::iconResource(Appearance::noAgents, false),
              StatusItemController::iconResource(Appearance::noAgents, true));
}

TEST_F(StatusItemTest, RenderSetsTheStatePicture) {
    item_.model = model(RelayClient::Failed{"no network"}, {agent("a", "A")});
    item_.render();
    const QImage shown = item_.icon().pixmap(22, 22).toImage();
    const bool dark = QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    const QImage expected = QIcon(StatusItemController::iconResource(Appearance::relayFailed, dark)).pixmap(22, 22).toImage();
    EXPECT_EQ(shown, expected);
}

}  // namespace
}  // namespace quillory
