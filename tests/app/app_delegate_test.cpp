#include "app/app_delegate.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include <signal.h>

#include <filesystem>
#include <thread>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/text/strings.h"
#include "core/pairing_code.h"
#include "tests/support/file_text.h"
#include "tests/support/manual_relay_timers.h"
#include "tests/support/permission_bits.h"
#include "tests/support/qt_application.h"
#include "tests/support/temp_directory.h"
#include "tests/support/test_relay.h"
#include "tests/support/quiet_broker.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fileText;
using testing::kRelayWaitMilliseconds;
using testing::permissionBits;
using testing::TestAgent;
using testing::TestRelay;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("app_delegate_test", [] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

constexpr auto kNow = std::chrono::system_clock::time_point(1'800'000'000s);

std::string text(std::string_view key) { return Strings::shared().s(key); }


// A temporary home with Quillory's stores in it, a test relay, and an installed (or bare)
// executable for the login item; the delegate is made by each test once the stage is set.
class AppDelegateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(home_.path().empty());
        settings_ = std::make_unique<SettingsStore>(home_.path() / "config" / "quillory" / "settings.json");
        // The stores' defaults would reach for the real relay address; this one is the test's.
        settings_->update([this](Settings& s) { s.relayURL = relay_.url(); });
    }
    void TearDown() override {
        delegate_.reset();
        log_.reset();
    }

    // bin/quillory beside share/applications/quillory.desktop, or a bare build product.
    fs::path executable(bool installed) {
        const fs::path root = home_.path() / (installed ? "prefix" : "build");
        fs::create_directories(root / "bin");
        std::ofstream(root / "bin" / "quillory") << "";
        if (installed) {
            fs::create_directories(root / "share" / "applications");
            std::ofstream(root / "share" / "applications" / "quillory.desktop") << "[Desktop Entry]\n";
        }
        return root / "bin" / "quillory";
    }

    void makeDelegate(bool installed = true, bool tray = true, bool headless = false) {
        AppDelegate::Options options;
        options.headless = headless;
        options.settings = settings_.get();
        options.audit = audit_.get();
        options.log = log_.get();
        options.secrets = std::make_unique<FileSecretStore>(home_.path() / "secrets");
        options.approvals = &approvals_;
        options.relay.timers = timers_;
        options.relay.notify = [](const std::string&, const std::string&) {};
        options.loginItem = LoginItem(executable(installed), home_.path() / "config" / "autostart");
        options.alert = [this](const ModalAlert& alert) {
            alerts_.push_back(alert);
            return alertAnswer_;
        };
        options.open = [this](const fs::path& file) {
            opened_.push_back(file);
            return true;
        };
        options.quit = [this] { ++quitRequests_; };
        options.trayAvailable = tray;
        options.installSignalHandlers = false;
        options.clock = [] { return kNow; };
        delegate_ = std::make_unique<AppDelegate>(std::move(options));
    }
    void launch(bool installed = true, bool tray = true) {
        makeDelegate(installed, tray);
        delegate_->launch();
    }
    void goOnline() {
        ASSERT_TRUE(relay_.authenticate());
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return std::holds_alternative<RelayClient::Online>(delegate_->relay()->currentState()); },
            kRelayWaitMilliseconds));
    }
    std::string logText() {
        log_->close();
        return fileText(log_->location());
    }
    bool mainWindowVisible() const {
        return delegate_->mainWindow() != nullptr && delegate_->mainWindow()->window()->isVisible();
    }
    QAction* menuEntry(const std::string& title) {
        QMenu* menu = delegate_->statusItem()->menu();
        emit menu->aboutToShow();
        for (QAction* action : menu->actions())
            if (action->text().toStdString() == title) return action;
        ADD_FAILURE() << "no menu entry " << title;
        return nullptr;
    }
    void addAgents(const std::vector<std::string>& ids) {
        settings_->update([&](Settings& s) {
            for (const std::string& id : ids) s.agents.push_back(TestAgent(id, "agent " + id).authorized());
        });
    }

    testing::TemporaryDirectory home_{"app_delegate_test"};
    TestRelay relay_;
    std::shared_ptr<testing::ManualRelayTimers> timers_ = std::make_shared<testing::ManualRelayTimers>();
    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<AuditLog> audit_ = std::make_unique<AuditLog>(home_.path() / "state" / "quillory" / "audit.log");
    std::unique_ptr<Log> log_ = std::make_unique<Log>(home_.path() / "state" / "quillory" / "app.log");
    ApprovalPanelController approvals_{std::make_unique<HiddenApprovalView>(), testing::quietBrokerOptions()};
    std::vector<ModalAlert> alerts_;
    int alertAnswer_ = 1;
    std::vector<fs::path> opened_;
    int quitRequests_ = 0;
    std::unique_ptr<AppDelegate> delegate_;
};

// ---- launch -----------------------------------------------------------------------------

TEST_F(AppDelegateTest, FirstLaunchShowsTheWindowRemembersItAndRegistersAtLogin) {
    launch();
    EXPECT_TRUE(mainWindowVisible());
    EXPECT_TRUE(settings_->current().seenWelcome);
    EXPECT_TRUE(SettingsStore(settings_->file()).current().seenWelcome) << "stored, not only in memory";
    EXPECT_EQ(delegate_->loginItem().status(), LoginItem::Status(LoginItem::Enabled{}));
    EXPECT_TRUE(relay_.waitForConnections(1));
    EXPECT_EQ(relay_.paths().front(), "/v1/mac");

    const std::string log = logText();
    EXPECT_NE(log.find("Quillory starting (bundle=yes)"), std::string::npos) << log;
    EXPECT_NE(log.find("this Mac is " + delegate_->identity()->macId()), std::string::npos) << log;
}

TEST_F(AppDelegateTest, LaterLaunchesShowTheWindowOnlyWithoutATray) {
    settings_->update([](Settings& s) { s.seenWelcome = true; });
    for (bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "tray" : "no tray");
        launch(true, tray);
        EXPECT_EQ(mainWindowVisible(), !tray);
        delegate_.reset();
    }
    EXPECT_NE(logText().find("no system tray"), std::string::npos);
}

TEST_F(AppDelegateTest, HeadlessRunsWithoutTrayAndSaysHowToAnswerApprovals) {
    makeDelegate(true, true, true);
    delegate_->launch();
    EXPECT_TRUE(delegate_->headless());
    EXPECT_FALSE(delegate_->trayAvailable()) << "a tray reported by the platform is not used";
    EXPECT_EQ(delegate_->statusItem(), nullptr) << "a tray item where there is no display";
    const std::string log = logText();
    EXPECT_NE(log.find("no display: running headless (no tray, no panel); answer approvals with `quillory pending`"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("no system tray"), std::string::npos) << log;
    EXPECT_FALSE(mainWindowVisible()) << "no window is drawn where nobody can see it";
    EXPECT_FALSE(settings_->current().seenWelcome) << "the welcome waits for a launch with a display";
}

TEST_F(AppDelegateTest, PauseAndResumeFromTheCommandLineChangeThePolicy) {
    launch();
    std::vector<ApprovalOutcome> outcomes;
    approvals_.ask(ApprovalRequest{"r1", "agent", "Agent", "run", "ls", std::nullopt, std::nullopt},
                   [&](ApprovalOutcome outcome) { outcomes.push_back(outcome); });
    QCoreApplication::processEvents();
    delegate_->setPaused(true);
    EXPECT_TRUE(delegate_->policy()->paused());
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 1; }, kRelayWaitMilliseconds));
    EXPECT_EQ(outcomes, std::vector<ApprovalOutcome>{ApprovalOutcome::deny});
    delegate_->setPaused(false);
    EXPECT_FALSE(delegate_->policy()->paused());
    EXPECT_FALSE(settings_->current().policy.paused);
}

TEST_F(AppDelegateTest, LaunchLeavesTheLoginItemAloneWhenSwitchedOffOrNotInstalled) {
    struct Case {
        const char* name;
        bool installed;
        bool launchAtLogin;
        const char* bundle;
    };
    for (const Case& c : {Case{"switched off", true, false, "bundle=yes"}, Case{"bare build", false, true, "bundle=no"}}) {
        SCOPED_TRACE(c.name);
        settings_->update([&](Settings& s) { s.launchAtLogin = c.launchAtLogin; });
        launch(c.installed);
        EXPECT_FALSE(fs::exists(home_.path() / "config" / "autostart" / "quillory.desktop"));
        delegate_.reset();
        EXPECT_NE(logText().find(c.bundle), std::string::npos);
    }
}

TEST_F(AppDelegateTest, IdentityIsKeptAcrossLaunches) {
    launch();
    const std::string first = delegate_->identity()->macId();
    delegate_.reset();
    launch();
    EXPECT_EQ(delegate_->identity()->macId(), first);
}

// ---- termination ------------------------------------------------------------------------

TEST_F(AppDelegateTest, TerminationStopsTheRelayAndLogsOnce) {
    launch();
    ASSERT_TRUE(relay_.waitForConnections(1));
    delegate_->terminate();
    delegate_->terminate();
    EXPECT_TRUE(delegate_->terminated());
    EXPECT_TRUE(relay_.waitForDisconnect());
    const std::string log = logText();
    EXPECT_EQ(log.find("Quillory stopped"), log.rfind("Quillory stopped"));
    EXPECT_NE(log.find("Quillory stopped"), std::string::npos);
}

TEST_F(AppDelegateTest, SigintAndSigtermAskTheApplicationToQuit) {
    launch();
    delegate_->installSignalHandlers();
    for (int signal : {SIGINT, SIGTERM}) {
        const int before = quitRequests_;
        ASSERT_EQ(::raise(signal), 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return quitRequests_ == before + 1; }, kRelayWaitMilliseconds)) << signal;
    }
}

// ---- activity ---------------------------------------------------------------------------

TEST_F(AppDelegateTest, ActivityIsStoredWithSpacesForLineFeedsAndClippedTo80Characters) {
    addAgents({"one", "two"});
    launch();
    std::string summary = std::string(40, 'a') + "\n" + std::string(29, 'b') + "\n" + std::string(29, 'c');
    ASSERT_EQ(summary.size(), 100u);
    delegate_->recordActivity("one", summary);

    const Settings stored = settings_->current();
    const std::string expected = std::string(40, 'a') + " " + std::string(29, 'b') + " " + std::string(8, 'c') + "…";
    EXPECT_EQ(stored.agents[0].lastCommand, expected);
    EXPECT_EQ(stored.agents[0].lastCommandAt, 1'800'000'000.0);
    EXPECT_EQ(stored.agents[1].lastCommand, std::nullopt) << "only the agent that ran it";

    delegate_->recordActivity("two", "ls -la");
    EXPECT_EQ(settings_->current().agents[1].lastCommand, "ls -la");
}

TEST(AppDelegateActivity, ClipsByCharactersNotBytes) {
    EXPECT_EQ(AppDelegate::activityText(std::string(80, 'x')), std::string(80, 'x'));
    std::string accents;
    for (int i = 0; i < 81; ++i) accents += "é";
    std::string kept;
    for (int i = 0; i < 79; ++i) kept += "é";
    EXPECT_EQ(AppDelegate::activityText(accents), kept + "…");
}

// ---- the tray menu's commands -----------------------------------------------------------

TEST_F(AppDelegateTest, MenuCommandsReachTheirComponents) {
    settings_->update([](Settings& s) { s.seenWelcome = true; });
    launch();
    ASSERT_FALSE(mainWindowVisible());

    menuEntry("Open the window…")->trigger();
    EXPECT_TRUE(mainWindowVisible());

    menuEntry("Settings…")->trigger();
    ASSERT_NE(delegate_->settingsWindow(), nullptr);
    EXPECT_TRUE(delegate_->settingsWindow()->window()->isVisible());

    QMenu* modes = menuEntry("Approval")->menu();
    modes->actions()[1]->trigger();
    EXPECT_EQ(delegate_->policy()->mode(), ApprovalMode::Auto);
    EXPECT_EQ(settings_->current().policy.mode, ApprovalMode::Auto);
    EXPECT_TRUE(menuEntry("Approval")->menu()->actions()[1]->isChecked());

    menuEntry("Pause")->trigger();
    EXPECT_TRUE(delegate_->policy()->paused());
    EXPECT_TRUE(settings_->current().policy.paused);
    EXPECT_EQ(delegate_->statusItem()->statusLine(), text("menu.state.paused"));
    menuEntry("Resume")->trigger();
    EXPECT_FALSE(delegate_->policy()->paused());

    menuEntry("Open the audit log")->trigger();
    EXPECT_EQ(opened_, std::vector<fs::path>{audit_->location()});

    menuEntry("Quit Quillory")->trigger();
    EXPECT_EQ(quitRequests_, 1);
}

TEST_F(AppDelegateTest, PausingCancelsEveryWaitingApprovalWithDeny) {
    launch();
    std::vector<ApprovalOutcome> outcomes;
    for (const char* id : {"r1", "r2"}) {
        approvals_.ask(ApprovalRequest{id, "agent", "Agent", "run", "ls", std::nullopt, std::nullopt},
                       [&](ApprovalOutcome outcome) { outcomes.push_back(outcome); });
    }
    QCoreApplication::processEvents();
    menuEntry("Pause")->trigger();
    EXPECT_TRUE(QTest::qWaitFor([&] { return outcomes.size() == 2; }, kRelayWaitMilliseconds));
    EXPECT_EQ(outcomes, (std::vector<ApprovalOutcome>{ApprovalOutcome::deny, ApprovalOutcome::deny}));
    EXPECT_EQ(approvals_.waiting(), 0u);
    EXPECT_EQ(approvals_.showing(), std::nullopt);
}

TEST_F(AppDelegateTest, CopyWhileOfflineShowsTheFailureAndMakesNoToken) {
    launch();
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    menuEntry("Copy for your agent")->trigger();
    EXPECT_TRUE(mainWindowVisible());
    EXPECT_EQ(delegate_->mainWindow()->copyStatus(), text("main.copyOffline"));
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "before");
}

TEST_F(AppDelegateTest, CopyWhileOnlinePutsAReadablePairingBlockOnTheClipboard) {
    // A blank name must never reach a code: the host name stands in.
    settings_->update([](Settings& s) { s.macName = " "; });
    launch();
    goOnline();
    menuEntry("Copy for your agent")->trigger();

    const std::string block = QGuiApplication::clipboard()->text().toStdString();
    EXPECT_TRUE(block.starts_with(text("pair.lead"))) << block;
    const std::optional<PairingCode> code = PairingCode::find(block);
    ASSERT_TRUE(code.has_value()) << block;
    EXPECT_EQ(code->macName(), Settings::suggestedMacName());
    EXPECT_EQ(code->macId, delegate_->identity()->macId());
    EXPECT_EQ(code->relayPublicKey, relay_.publicKey());
    EXPECT_EQ(code->macEdPublicKey, delegate_->identity()->edPublicKeyB64());
    EXPECT_EQ(delegate_->mainWindow()->copyStatus(), text("main.copied"));
    EXPECT_NE(logText().find("pairing block copied (token registered, 600s)"), std::string::npos);
}

// ---- settings, login item, revoke, reveal -----------------------------------------------

TEST_F(AppDelegateTest, SavingSettingsReconnectsOnlyForAnotherRelayAddress) {
    launch();
    goOnline();
    ASSERT_EQ(settings_->current().pinnedRelayKey, relay_.publicKey());

    Settings same = settings_->current();
    same.policy.allow = {"ls"};
    same.policy.askForReads = true;
    same.language = "ja";
    same.macName = "studio";  // the settings window edits the name too
    delegate_->saveSettings(same);
    EXPECT_EQ(settings_->current().pinnedRelayKey, relay_.publicKey());
    EXPECT_EQ(settings_->current().policy.allow, std::vector<std::string>{"ls"});
    EXPECT_TRUE(delegate_->policy()->snapshot().askForReads);
    EXPECT_EQ(settings_->current().language, "ja");
    EXPECT_EQ(settings_->current().macName, "studio");
    // The relay thread has handled everything asked of it before this answer: still online.
    EXPECT_EQ(delegate_->relay()->currentState(), RelayClient::State(RelayClient::Online{}));
    EXPECT_EQ(relay_.connections(), 1u);

    Settings moved = settings_->current();
    moved.relayURL += " ";  // the raw text counts
    delegate_->saveSettings(moved);
    EXPECT_EQ(settings_->current().pinnedRelayKey, "");
    EXPECT_EQ(settings_->current().relayURL, relay_.url() + " ");
    EXPECT_TRUE(relay_.waitForDisconnect()) << "the old connection is dropped";
}

TEST_F(AppDelegateTest, SwitchingLaunchAtLoginStoresTheChoiceEvenWhenItFails) {
    launch(false);
    delegate_->setLaunchAtLogin(false);
    EXPECT_FALSE(settings_->current().launchAtLogin);
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, text("app.name"));
    EXPECT_EQ(alerts_[0].informative, text("err.notBundled"));
    EXPECT_NE(logText().find("launch at login change failed: " + text("err.notBundled")), std::string::npos);
    delegate_.reset();

    launch(true);
    ASSERT_FALSE(settings_->current().launchAtLogin);
    EXPECT_EQ(delegate_->loginItem().status(), LoginItem::Status(LoginItem::NotRegistered{}));
    delegate_->setLaunchAtLogin(true);
    EXPECT_EQ(delegate_->loginItem().status(), LoginItem::Status(LoginItem::Enabled{}));
    delegate_->setLaunchAtLogin(false);
    EXPECT_EQ(delegate_->loginItem().status(), LoginItem::Status(LoginItem::NotRegistered{}));
    EXPECT_EQ(alerts_.size(), 1u);
}

TEST_F(AppDelegateTest, RevokeForgetsTheAgentAndReloadsTheSettingsWindow) {
    addAgents({"one", "two", "three"});
    launch();
    delegate_->showSettingsWindow();
    ASSERT_EQ(delegate_->settingsWindow()->revokeButtons().size(), 3u);
    static_cast<QAbstractButton*>(delegate_->settingsWindow()->revokeButtons()[1])->click();
    EXPECT_TRUE(QTest::qWaitFor([&] { return settings_->current().agents.size() == 2; }, kRelayWaitMilliseconds));
    EXPECT_EQ(settings_->current().agents[0].id, "one");
    EXPECT_EQ(settings_->current().agents[1].id, "three");
}

TEST_F(AppDelegateTest, RevealCreatesAnEmptyPrivateAuditLogFirst) {
    launch();
    const fs::path file = audit_->location();
    ASSERT_FALSE(fs::exists(file));
    delegate_->reveal(file);
    EXPECT_EQ(opened_, std::vector<fs::path>{file});
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(permissionBits(file), 0600u);
    EXPECT_EQ(permissionBits(file.parent_path()), 0700u);

    std::ofstream(file) << "kept\n";
    delegate_->reveal(file);
    EXPECT_EQ(fileText(file), "kept\n") << "an existing file is only opened";
}

// ---- start-up wiring --------------------------------------------------------------------

TEST_F(AppDelegateTest, ScreenGuidanceOffersTheDisplayExplanationOnce) {
    launch();
    alertAnswer_ = 0;  // "Show How"
    delegate_->executor()->showScreenGuidanceOnce();
    delegate_->executor()->showScreenGuidanceOnce();
    QCoreApplication::processEvents();
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[0], (ModalAlert{text("perm.screen.title"), text("perm.screen.body"),
                                      {text("perm.screen.open"), text("perm.later")}}));
    EXPECT_EQ(alerts_[1].informative, text("perm.screen.display"));
}

TEST_F(AppDelegateTest, AuditProblemsReachTheDiagnosticLog) {
    // A file where the audit log's folder should be makes every append fail.
    std::ofstream(home_.path() / "not-a-folder") << "";
    audit_ = std::make_unique<AuditLog>(home_.path() / "not-a-folder" / "audit.log");
    launch();
    audit_->write(AuditLog::Entry{kNow, "agent", "Agent", "run", "ls", "allow", std::nullopt, std::nullopt});
    audit_->flush();
    EXPECT_NE(logText().find("not-a-folder"), std::string::npos);
}

TEST_F(AppDelegateTest, ChangesFromAnotherThreadReachTheTrayOnTheMainThread) {
    launch();
    std::thread([this] { addAgents({"late"}); }).join();
    EXPECT_TRUE(QTest::qWaitFor([&] { return delegate_->statusItem()->model.agents.size() == 1; },
                                kRelayWaitMilliseconds));
}

}  // namespace
}  // namespace quillory
