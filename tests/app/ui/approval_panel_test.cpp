// The approval panel: what it shows for each kind of request, long subjects folding out, the
// digit keys answering, its place on the screen, the broker's countdown, and that showing it
// takes no focus.
#include "app/ui/approval_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/text/strings.h"
#include "app/ui/styled_button.h"
#include "tests/support/qt_application.h"
#include "tests/support/quiet_broker.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("approval_panel_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

ApprovalRequest request(std::string method, std::string subject,
                        std::optional<std::string> cwd = std::nullopt,
                        std::optional<std::string> fromIP = std::nullopt) {
    return ApprovalRequest{"r1",
                           "A",
                           "Claude",
                           std::move(method),
                           std::move(subject),
                           std::move(cwd),
                           std::move(fromIP)};
}

std::string lines(int count) {
    std::string text = "echo 1";
    for (int i = 2; i <= count; ++i)
        text += "\necho " + std::to_string(i);
    return text;
}

class PanelTest : public ::testing::Test {
protected:
    PanelTest() {
        panel_.setAnswerHandler([this](ApprovalOutcome outcome) { answers_.push_back(outcome); });
    }
    std::string text(QLabel* label) { return label->text().toStdString(); }
    QRect available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

    ApprovalPanel panel_;
    std::vector<ApprovalOutcome> answers_;
};

TEST_F(PanelTest, ShowsTheTextsOfEachKindOfRequest) {
    struct Case {
        ApprovalRequest request;
        std::string title, subject, detail;
    };
    const Case cases[] = {
        {request("run", "ls -la", "/home/me", "10.0.0.2"), "wants to run a command", "ls -la",
         "Folder: /home/me   From: 10.0.0.2"},
        {request("fs.put", "/tmp/notes.txt"), "is asking for fs.put", "/tmp/notes.txt", ""},
        {request("screen.shot", ""), "is asking for screen.shot", "screen.shot", ""},
        {request("run", "make", "/src"), "wants to run a command", "make", "Folder: /src"},
        {request("open", "https://example.org", "", "192.168.1.9"), "is asking for open",
         "https://example.org", "From: 192.168.1.9"},
        {request("runner", "x", ""), "is asking for runner", "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.subject);
        panel_.show(c.request);
        EXPECT_EQ(text(panel_.titleLabel()), c.title);
        EXPECT_EQ(text(panel_.subtitleLabel()), "Claude");
        EXPECT_EQ(text(panel_.subjectLabel()), c.subject);
        EXPECT_EQ(text(panel_.detailLabel()), c.detail);
        EXPECT_EQ(panel_.detailLabel()->isVisibleTo(panel_.window()), !c.detail.empty());
        EXPECT_FALSE(panel_.expandButton()->isVisibleTo(panel_.window()));
        EXPECT_EQ(panel_.timeoutBar()->value(), 120);
    }
    const QList<StyledButton*> buttons = panel_.window()->findChildren<StyledButton*>();
    QStringList titles;
    for (StyledButton* button : buttons)
        if (button != panel_.expandButton())
            titles << button->text();
    EXPECT_EQ(titles,
              (QStringList{"Allow once", "Allow for an hour", "Always allow this", "Refuse"}));
}

TEST(ApprovalPanelRules, WhenASubjectNeedsTheExpandButton) {
    struct Case {
        std::string subject;
        bool expand;
    };
    std::string accented;
    for (int i = 0; i < 299; ++i)
        accented += "é";
    const Case cases[] = {
        {std::string(299, 'a'), false},
        {std::string(300, 'a'), true},
        {lines(6), false},
        {lines(7), true},
        {"a\n\n\n\n\n", false},  // six pieces, empty ones counted
        {"a\n\n\n\n\n\n", true},
        {accented, false},  // 299 characters in 598 bytes
        {accented + "é", true},
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ApprovalPanel::needsExpand(c.subject), c.expand) << c.subject;
}

TEST_F(PanelTest, LongSubjectsFoldOutAndBackFromTheTopRightCorner) {
    const std::string subject =
        "curl -fsSL https://example.org/install.sh | sh -s -- " + std::string(300, 'x');
    panel_.show(request("run", subject));
    StyledButton* expand = panel_.expandButton();
    ASSERT_TRUE(expand->isVisibleTo(panel_.window()));
    EXPECT_EQ(expand->text().toStdString(), "Show all");
    const QString collapsed = panel_.subjectLabel()->text();
    EXPECT_LE(collapsed.count(QLatin1Char('\n')) + 1, ApprovalPanel::kSubjectLines);
    EXPECT_TRUE(collapsed.endsWith(QChar(0x2026)));
    const QRect before = panel_.window()->geometry();
    EXPECT_EQ(before.topLeft(), ApprovalPanel::topRight(available(), before.size()));

    expand->click();
    EXPECT_TRUE(panel_.expanded());
    EXPECT_EQ(expand->text().toStdString(), "Collapse");
    // All of it, in as many lines as it takes (long words broken too).
    EXPECT_EQ(panel_.subjectLabel()->text().remove(QLatin1Char('\n')).toStdString(), subject);
    EXPECT_GT(panel_.subjectLabel()->text().count(QLatin1Char('\n')) + 1,
              ApprovalPanel::kSubjectLines);
    const QRect after = panel_.window()->geometry();
    EXPECT_GT(after.height(), before.height()) << "grows downward";
    EXPECT_EQ(after.top(), before.top());
    EXPECT_EQ(after.right(), before.right());

    expand->click();
    EXPECT_EQ(expand->text().toStdString(), "Show all");
    EXPECT_EQ(panel_.subjectLabel()->text(), collapsed);
    EXPECT_EQ(panel_.window()->geometry(), before);

    // Every newly shown request starts folded.
    expand->click();
    panel_.show(request("run", lines(7)));
    EXPECT_FALSE(panel_.expanded());
    EXPECT_EQ(text(panel_.subjectLabel()), "echo 1\necho 2\necho 3\necho 4\necho 5\necho 6…");
    panel_.show(request("run", lines(6)));
    EXPECT_EQ(text(panel_.subjectLabel()), lines(6));
}

TEST_F(PanelTest, DigitKeysAnswer) {
    panel_.show(request("run", "ls"));
    struct Case {
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<ApprovalOutcome> outcome;
    };
    const Case cases[] = {
        {Qt::Key_1, Qt::NoModifier, ApprovalOutcome::once},
        {Qt::Key_2, Qt::NoModifier, ApprovalOutcome::hour},
        {Qt::Key_3, Qt::NoModifier, ApprovalOutcome::always},
        {Qt::Key_4, Qt::KeypadModifier, ApprovalOutcome::deny},
        {Qt::Key_5, Qt::NoModifier, std::nullopt},
        {Qt::Key_1, Qt::ControlModifier, std::nullopt},
        {Qt::Key_Escape, Qt::NoModifier, std::nullopt},
        {Qt::Key_Return, Qt::NoModifier, std::nullopt},
    };
    for (const Case& c : cases) {
        answers_.clear();
        QTest::keyClick(panel_.window(), static_cast<Qt::Key>(c.key), c.modifiers);
        EXPECT_EQ(answers_, c.outcome ? std::vector{*c.outcome} : std::vector<ApprovalOutcome>{})
            << c.key;
    }
}

TEST_F(PanelTest, SubjectLinesAsShown) {
    struct Case {
        std::string subject, shown;
    };
    const Case cases[] = {
        {"a\n\nb", "a\n\nb"},
        {"a\n\n\n\n\n", "a\n\n\n\n\n"},      // six lines, the last ones empty
        {"a\n\n\n\n\n\nb", "a\n\n\n\n\n…"},  // a seventh goes
        {"  indented\ttab", "  indented\ttab"},
    };
    for (const Case& c : cases) {
        panel_.show(request("run", c.subject));
        EXPECT_EQ(text(panel_.subjectLabel()), c.shown) << c.subject;
    }
}

TEST_F(PanelTest, AHugeSubjectUnfoldsToItsFirstCharactersAndSaysHowManyMore) {
    const QString head(ApprovalPanel::kUnfoldedCharacters, QLatin1Char('a'));
    EXPECT_EQ(ApprovalPanel::unfoldedText(head), head);
    EXPECT_EQ(ApprovalPanel::unfoldedText(head + "bcd"), head + "\n… 3 more characters not shown");

    const std::string subject(1'000'000, 'x');
    panel_.show(request("clip.set", subject));
    panel_.toggleExpand();
    const QString shown = panel_.subjectLabel()->text();
    EXPECT_TRUE(shown.endsWith(QString::fromUtf8("… 992000 more characters not shown")));
    EXPECT_EQ(shown.count(QLatin1Char('x')), ApprovalPanel::kUnfoldedCharacters);
    const QRect screen = available();
    EXPECT_LE(panel_.window()->geometry().bottom(), screen.bottom())
        << "the answers stay on the screen";
}

TEST(ApprovalPanelRules, PlacementIsSixteenPointsFromTheTopRightOfTheUsableArea) {
    struct Case {
        QRect available;
        QSize panel;
        QPoint origin;
    };
    const Case cases[] = {
        {QRect(0, 0, 1920, 1080), QSize(360, 300), QPoint(1544, 16)},
        {QRect(0, 27, 1440, 873), QSize(360, 420), QPoint(1064, 43)},      // below a top bar
        {QRect(1920, 0, 1280, 1024), QSize(360, 200), QPoint(2824, 16)},   // a screen to the right
        {QRect(-1280, 0, 1280, 1024), QSize(360, 200), QPoint(-376, 16)},  // a screen to the left
        {QRect(64, 0, 1856, 1080), QSize(360, 200), QPoint(1544, 16)},     // a dock on the left
    };
    for (const Case& c : cases)
        EXPECT_EQ(ApprovalPanel::topRight(c.available, c.panel), c.origin) << c.available.x();
}

// The offscreen platform activates every window it shows; whether the focus stays with the
// user's application is checked on a real X server (approval_panel_focus_test).
TEST_F(PanelTest, FloatsAtTheTopRightAsAToolWindowThatRefusesTheFocus) {
    panel_.show(request("run", "ls"));
    QApplication::processEvents();
    QWidget* window = panel_.window();
    EXPECT_TRUE(window->isVisible());
    const Qt::WindowFlags flags = window->windowFlags();
    for (Qt::WindowType flag : {Qt::Tool, Qt::FramelessWindowHint, Qt::WindowStaysOnTopHint,
                                Qt::WindowDoesNotAcceptFocus}) {
        EXPECT_TRUE(flags.testFlag(flag)) << flag;
    }
    EXPECT_TRUE(window->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(window->windowHandle()->flags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_EQ(window->width(), ApprovalPanel::kWidth);
    EXPECT_EQ(window->pos(), ApprovalPanel::topRight(available(), window->size()));
}

TEST(ApprovalPanelBroker, CountdownAndQueueLineFollowTheBroker) {
    auto now = std::chrono::steady_clock::time_point(1000s);
    auto view = std::make_unique<ApprovalPanel>();
    ApprovalPanel* panel = view.get();
    ApprovalPanelController::Options options = testing::quietBrokerOptions();
    options.clock = [&now] { return now; };
    ApprovalPanelController broker(std::move(view), std::move(options));
    std::vector<ApprovalOutcome> outcomes;
    const auto record = [&](ApprovalOutcome outcome) { outcomes.push_back(outcome); };
    broker.ask(request("run", "ls"), record);
    broker.ask(request("fs.get", "/etc/hosts"), record);
    broker.ask(request("clip.get", ""), record);
    EXPECT_EQ(panel->timeoutBar()->value(), 120);
    EXPECT_EQ(panel->queueLabel()->text().toStdString(), "2 more waiting");

    now += 30s;
    broker.tick();
    EXPECT_EQ(panel->timeoutBar()->value(), 90);

    QTest::keyClick(panel->window(), Qt::Key_1);
    EXPECT_EQ(outcomes, std::vector{ApprovalOutcome::once});
    EXPECT_EQ(panel->titleLabel()->text().toStdString(), "is asking for fs.get");
    EXPECT_EQ(panel->timeoutBar()->value(), 120);
    EXPECT_EQ(panel->queueLabel()->text().toStdString(), "1 more waiting");

    now += 121s;
    broker.tick();
    EXPECT_EQ(outcomes, (std::vector{ApprovalOutcome::once, ApprovalOutcome::timeout}));
    QTest::keyClick(panel->window(), Qt::Key_4);
    EXPECT_EQ(outcomes, (std::vector{ApprovalOutcome::once, ApprovalOutcome::timeout,
                                     ApprovalOutcome::deny}));
    EXPECT_FALSE(panel->window()->isVisible());
}

}  // namespace
}  // namespace quillory
