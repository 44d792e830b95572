// The settings window: what Save hands on (and what it refuses), the agent rows and revoking,
// and how its rows and check box are drawn.
#include "app/ui/settings_window_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QStyle>
#include <QStyleOptionButton>
#include <QWidget>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/text/strings.h"
#include "app/ui/theme.h"
#include "core/policy_engine.h"
#include "tests/support/agents.h"
#include "tests/support/qt_application.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("settings_window_controller_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

using testing::agentNamed;

QPalette paletteWithWindow(const QColor& window) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}

// The contrast ratio of two opaque colours: 1 (the same) to 21 (black and white).
double contrast(const QColor& a, const QColor& b) {
    const double la = Theme::luminance(a);
    const double lb = Theme::luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most that any two pixels of the rectangle differ.
double spread(const QImage& image, const QRect& rect) {
    double darkest = 1;
    double lightest = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const double l = Theme::luminance(image.pixelColor(x, y));
            darkest = std::min(darkest, l);
            lightest = std::max(lightest, l);
        }
    }
    return (lightest + 0.05) / (darkest + 0.05);
}

// The most that a pixel of the rectangle stands out from a colour.
double standsOut(const QImage& image, const QRect& rect, const QColor& from) {
    double most = 1;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            most = std::max(most, contrast(image.pixelColor(x, y), from));
    return most;
}

class SettingsWindowTest : public ::testing::Test {
protected:
    SettingsWindowTest() : window_([this] { return stored_; }) {
        stored_.relayURL = "wss://relay.example.org";
        stored_.macName = "studio";
        stored_.agents = {agentNamed("abcdefghijk", ""), agentNamed("a2", "Claude"),
                          agentNamed("a3", "Codex")};
        stored_.policy.mode = ApprovalMode::Auto;
        stored_.policy.paused = true;
        stored_.pinnedRelayKey = "pinned";
        stored_.seenWelcome = true;
        stored_.launchAtLogin = false;
        window_.onSave = [this](const Settings& s) { saved_.push_back(s); };
        window_.onRevoke = [this](const std::string& id) { revoked_.push_back(id); };
        window_.load(stored_);
    }

    Settings stored_;
    SettingsWindowController window_;
    std::vector<Settings> saved_;
    std::vector<std::string> revoked_;
};

TEST_F(SettingsWindowTest, RelayAddressesAndNames) {
    struct Case {
        std::string relay, name;
        std::optional<std::string> savedRelay;  // none: refused
        std::string savedName, message;
    };
    const Case cases[] = {
        {"   ", "studio", std::string(Settings::defaultRelayURL), "studio", "Saved."},
        {"  wss://relay.example.net/  ", "studio", "wss://relay.example.net/", "studio", "Saved."},
        {"ws://10.0.0.1:8443", " laptop\t", "ws://10.0.0.1:8443", "laptop", "Saved."},
        {"http://relay.example.org", "studio", std::nullopt, "",
         "The relay address must start with ws:// or wss://."},
        {"WSS://relay.example.org", "studio", std::nullopt, "",
         "The relay address must start with ws:// or wss://."},
        {"wss://", "studio", std::nullopt, "",
         "The relay address needs a host name after ws:// or wss://."},
        {"ws:///v1", "studio", std::nullopt, "",
         "The relay address needs a host name after ws:// or wss://."},
        {"wss://relay.example.org", "  ", std::nullopt, "", "This computer needs a name."},
        {"wss://relay.example.org", "", std::nullopt, "", "This computer needs a name."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relay + " / " + c.name);
        saved_.clear();
        window_.relayField()->setText(QString::fromStdString(c.relay));
        window_.nameField()->setText(QString::fromStdString(c.name));
        window_.save();
        EXPECT_EQ(window_.savedText(), c.message);
        if (!c.savedRelay) {
            EXPECT_TRUE(saved_.empty());
            continue;
        }
        ASSERT_EQ(saved_.size(), 1u);
        EXPECT_EQ(saved_[0].relayURL, *c.savedRelay);
        EXPECT_EQ(saved_[0].macName, c.savedName);
    }
}

TEST_F(SettingsWindowTest, SaveStartsFromTheStoredSettings) {
    window_.allowText()->setPlainText("\n  git status \n\n   \n\tls -la\nmake\nmake\n");
    window_.denyText()->setPlainText("rm -rf /");
    window_.askForReads()->setChecked(true);
    window_.languagePopup()->setCurrentIndex(3);
    // Changed in the store since the window was filled: the save keeps the newer values.
    stored_.agents.pop_back();
    stored_.policy.mode = ApprovalMode::Ask;
    window_.save();
    ASSERT_EQ(saved_.size(), 1u);
    Settings expected = stored_;
    expected.policy.allow = {"git status", "ls -la", "make", "make"};
    expected.policy.deny = {"rm -rf /"};
    expected.policy.askForReads = true;
    expected.language = "ja";
    EXPECT_EQ(saved_[0], expected);
    EXPECT_EQ(window_.savedText(), "Saved.");
}

// "Always" stores a command as the agent sent it. Shown on one line each, such rules come back
// from a save byte for byte: split at its line feed, `run: git status\nrm -rf ~` would become a
// rule allowing `rm -rf ~` on its own.
TEST_F(SettingsWindowTest, RulesOfSeveralLinesOrHiddenCharactersSurviveASave) {
    stored_.policy.allow = {"run: git status\nrm -rf ~", "run: echo a\\b", "run: printf \x1b[2J", "ls"};
    stored_.policy.deny = {"run: curl\tx"};
    window_.load(stored_);
    EXPECT_EQ(window_.allowText()->toPlainText().toStdString(),
              "run: git status ⏎ rm -rf ~\nrun: echo a\\\\b\nrun: printf \\x1b[2J\nls");
    EXPECT_EQ(window_.denyText()->toPlainText().toStdString(), "run: curl\\tx");

    window_.allowText()->appendPlainText("make test");
    window_.save();
    ASSERT_EQ(saved_.size(), 1u);
    std::vector<std::string> allow = stored_.policy.allow;
    allow.push_back("make test");
    EXPECT_EQ(saved_[0].policy.allow, allow);
    EXPECT_EQ(saved_[0].policy.deny, stored_.policy.deny);
}

TEST_F(SettingsWindowTest, AnUnknownLanguageShowsAndSavesAuto) {
    stored_.language = "fr";
    window_.load(stored_);
    EXPECT_EQ(window_.languagePopup()->currentIndex(), 0);
    EXPECT_EQ(window_.languagePopup()->currentText().toStdString(), "System");
    window_.save();
    ASSERT_EQ(saved_.size(), 1u);
    EXPECT_EQ(saved_[0].language, "auto");
}

TEST_F(SettingsWindowTest, AgentRowsAndRevoking) {
    const std::vector<QWidget*> buttons = window_.revokeButtons();
    ASSERT_EQ(buttons.size(), 3u);
    QStringList rows;
    for (QLabel* label : window_.window()->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("  ·  ")))
            rows << label->text();
    }
    EXPECT_EQ(rows, (QStringList{"abcdefgh  ·  abcdefghijk", "Claude  ·  a2", "Codex  ·  a3"}));
    static_cast<QAbstractButton*>(buttons[1])->click();
    EXPECT_EQ(revoked_, std::vector<std::string>{"a2"});

    stored_.agents.clear();
    window_.load(stored_);
    EXPECT_TRUE(window_.revokeButtons().empty());
    bool none = false;
    for (QLabel* label : window_.window()->findChildren<QLabel*>())
        none |= label->text() == "None yet.";
    EXPECT_TRUE(none);
    EXPECT_EQ(window_.window()->width(), SettingsWindowController::kWidth);
}

TEST_F(SettingsWindowTest, LoadingClearsTheMessageAndFillsTheFields) {
    window_.relayField()->setText("http://x");
    window_.save();
    EXPECT_FALSE(window_.savedText().empty());
    stored_.policy.allow = {"ls", "pwd"};
    window_.load(stored_);
    EXPECT_EQ(window_.savedText(), "");
    EXPECT_EQ(window_.relayField()->text().toStdString(), "wss://relay.example.org");
    EXPECT_EQ(window_.nameField()->text().toStdString(), "studio");
    EXPECT_EQ(window_.allowText()->toPlainText().toStdString(), "ls\npwd");
}

// The built-in rules come from the policy itself, each one whole on the window, with what they
// are and are not.
TEST_F(SettingsWindowTest, ShowsEveryBuiltInDenyRuleAndWhatDenyRulesCannotDo) {
    const auto* rules = window_.window()->findChild<QLabel*>("builtinDeny");
    ASSERT_NE(rules, nullptr);
    QStringList shown;
    const QFontMetricsF metrics(rules->font());
    for (const QString& line : rules->text().split(QLatin1Char('\n'))) {
        EXPECT_LE(metrics.horizontalAdvance(line), rules->width()) << line.toStdString();
        shown << line.split(QStringLiteral(" · "));
    }
    ASSERT_EQ(shown.size(), static_cast<qsizetype>(PolicyEngine::defaultDeny.size()));
    for (std::size_t i = 0; i < PolicyEngine::defaultDeny.size(); ++i)
        EXPECT_EQ(shown[static_cast<qsizetype>(i)].toStdString(), PolicyEngine::defaultDeny[i]);
    EXPECT_FALSE(rules->wordWrap()) << "the lines are broken between rules only";
    const auto* guardRail = window_.window()->findChild<QLabel*>("denyGuardRail");
    ASSERT_NE(guardRail, nullptr);
    EXPECT_TRUE(guardRail->text().contains("not a sandbox"));
    EXPECT_TRUE(guardRail->isVisibleTo(window_.window()));
}

// Each agent's button ends where the fields end, its name beside it on the same line, however
// long the name.
TEST_F(SettingsWindowTest, RevokeButtonsEndWhereTheFieldsEnd) {
    stored_.agents.push_back(agentNamed("a4", std::string(120, 'W')));
    window_.present(stored_);
    QWidget* window = window_.window();
    const int fieldsEnd = window_.relayField()->geometry().right();
    ASSERT_EQ(window_.nameField()->geometry().right(), fieldsEnd);
    ASSERT_EQ(window_.denyText()->geometry().right(), fieldsEnd);
    const std::vector<QWidget*> buttons = window_.revokeButtons();
    ASSERT_EQ(buttons.size(), stored_.agents.size());
    for (QWidget* button : buttons) {
        SCOPED_TRACE(button->objectName().toStdString());
        const QRect place(button->mapTo(window, QPoint(0, 0)), button->size());
        EXPECT_EQ(place.right(), fieldsEnd);
        const auto* name = button->parentWidget()->findChild<QLabel*>();
        ASSERT_NE(name, nullptr);
        const QRect namePlace(name->mapTo(window, QPoint(0, 0)), name->size());
        EXPECT_EQ(namePlace.left(), window_.relayField()->geometry().left());
        EXPECT_LT(namePlace.right(), place.left());
        EXPECT_NEAR(namePlace.center().y(), place.center().y(), 1);
        EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->width());
    }
    window->hide();
}

// The check box shows its box, and a mark when checked, on a light and on a dark window, and
// keeps doing so when the desktop switches between them.
TEST_F(SettingsWindowTest, TheCheckBoxShowsItsBoxAndItsMarkInLightAndDark) {
    QCheckBox* box = window_.askForReads();
    for (const QColor& windowColor : {QColor(239, 239, 239), QColor(43, 43, 46)}) {
        window_.window()->setPalette(paletteWithWindow(windowColor));
        for (bool checked : {false, true}) {
            SCOPED_TRACE(windowColor.name().toStdString() + (checked ? " checked" : ""));
            box->setChecked(checked);
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator =
                box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box);
            const QImage image = box->grab().toImage();
            ASSERT_EQ(image.devicePixelRatio(), 1.0);
            // A control's edge needs 3:1 against what surrounds it.
            EXPECT_GE(standsOut(image, indicator, windowColor), 3.0);
            const double inside = spread(image, indicator.adjusted(3, 3, -3, -3));
            if (checked)
                EXPECT_GE(inside, 3.0) << "a mark on the fill";
            else
                EXPECT_LT(inside, 1.2) << "an empty box";
        }
    }
}

}  // namespace
}  // namespace quillory
