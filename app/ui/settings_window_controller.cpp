#include "app/ui/settings_window_controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <map>

#include "app/text/strings.h"
#include "app/text/visible_text.h"
#include "app/ui/status_item_controller.h"
#include "app/ui/styled_button.h"
#include "app/ui/theme.h"
#include "core/policy_engine.h"
#include "core/unicode.h"

namespace quillory {

namespace {

constexpr int kListHeight = 64;
constexpr int kLanguageWidth = 220;
constexpr int kSectionSpacing = 14;  // between sections
constexpr int kLineSpacing = 6;      // between a section's heading, control and hints
constexpr int kRowSpacing = 10;      // between an agent's name and its button

QString text(std::string_view key) {
    return Strings::shared().q(key);
}
QString qs(std::string_view value) {
    return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

// A rule as the list editors show it: on one line of its own, with whatever could hide in it or
// split it written out (a line feed as " ⏎ "). "Always" writes a command's rule as the agent
// sent it, line feeds and all.
std::string shownRule(const std::string& rule) {
    return visibleText(rule, TextForm::oneLine);
}

QString joinedLines(const std::vector<std::string>& rules) {
    QStringList list;
    for (const std::string& rule : rules)
        list << qs(shownRule(rule));
    return list.join(QLatin1Char('\n'));
}

// The rules the editor's lines stand for: a line that still shows a stored rule is that rule,
// byte for byte (saving must neither split a rule at its line feeds nor store its escapes);
// any other line is a rule as the user typed it.
std::vector<std::string> rulesOf(const std::vector<std::string>& lines,
                                 const std::vector<std::string>& stored) {
    std::map<std::string, std::string> byShown;
    for (const std::string& rule : stored)
        byShown.emplace(shownRule(rule), rule);
    std::vector<std::string> rules;
    for (const std::string& line : lines) {
        const auto found = byShown.find(line);
        rules.push_back(found != byShown.end() ? found->second : line);
    }
    return rules;
}

QLabel* heading(std::string_view key) {
    QLabel* l = Theme::makeLabel(text(key), 12, QFont::DemiBold, Theme::Tone::label, true);
    l->setFixedWidth(SettingsWindowController::kRowWidth);
    return l;
}

QLabel* hint(const QString& value) {
    QLabel* l = Theme::makeLabel(value, 11, QFont::Normal, Theme::Tone::tertiaryLabel, true);
    l->setFixedWidth(SettingsWindowController::kRowWidth);
    return l;
}

// A heading and what belongs to it, closer to each other than to the next section.
QVBoxLayout* section(QVBoxLayout* root) {
    auto* box = new QVBoxLayout;
    box->setSpacing(kLineSpacing);
    root->addLayout(box);
    return box;
}

// The built-in deny rules, as the policy has them, in the monospace of the list editors: as many
// to a line as fit, none broken across lines (a path would otherwise break at a "/").
QLabel* builtinRules() {
    QLabel* label = Theme::makeLabel({}, 10.5, QFont::Normal, Theme::Tone::secondaryLabel);
    label->setFont(Theme::monospaceFont(10.5));
    label->setFixedWidth(SettingsWindowController::kRowWidth);
    label->setObjectName(QStringLiteral("builtinDeny"));
    const QFontMetricsF metrics(label->font());
    const QString separator = QStringLiteral(" · ");
    QStringList lines;
    for (std::string_view rule : PolicyEngine::defaultDeny) {
        const QString text = qs(rule);
        if (!lines.isEmpty() && metrics.horizontalAdvance(lines.back() + separator + text) <=
                                    SettingsWindowController::kRowWidth)
            lines.back() += separator + text;
        else
            lines << text;
    }
    label->setText(lines.join(QLatin1Char('\n')));
    return label;
}

QPlainTextEdit* listEditor() {
    auto* editor = new QPlainTextEdit;
    editor->setFixedSize(SettingsWindowController::kRowWidth, kListHeight);
    editor->setFont(Theme::monospaceFont(11));
    editor->setLineWrapMode(QPlainTextEdit::NoWrap);
    editor->setTabChangesFocus(true);
    editor->document()->setDocumentMargin(4);
    return editor;
}

QLineEdit* lineField(const QFont& font) {
    auto* field = new QLineEdit;
    field->setFixedWidth(SettingsWindowController::kRowWidth);
    field->setFont(font);
    return field;
}

// An agent's name and id, and the button that revokes it at the row's right end.
QWidget* agentRow(const AuthorizedAgent& agent, StyledButton* revoke) {
    auto* row = new QWidget;
    row->setFixedWidth(SettingsWindowController::kRowWidth);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kRowSpacing);
    QLabel* name = Theme::makeLabel({}, 12, QFont::Normal, Theme::Tone::label);
    const QString full =
        QString::fromStdString(StatusItemController::displayName(agent) + "  ·  " + agent.id);
    const int nameWidth =
        SettingsWindowController::kRowWidth - kRowSpacing - revoke->sizeHint().width();
    name->setText(name->fontMetrics().elidedText(full, Qt::ElideMiddle, nameWidth));
    name->setToolTip(full);
    layout->addWidget(name, 1, Qt::AlignVCenter);
    layout->addWidget(revoke, 0, Qt::AlignVCenter);
    return row;
}

}  // namespace

std::optional<std::string_view> SettingsWindowController::relayProblem(const std::string& relay) {
    if (!relay.starts_with("ws://") && !relay.starts_with("wss://"))
        return "settings.badRelay";
    Settings probe;
    probe.relayURL = relay;
    if (!probe.macEndpoint())
        return "settings.noRelayHost";
    return std::nullopt;
}

SettingsWindowController::SettingsWindowController(std::function<Settings()> currentSettings)
    : currentSettings_(std::move(currentSettings)) {
    build();
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::build() {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint |
                                                     Qt::WindowCloseButtonHint |
                                                     Qt::WindowMinimizeButtonHint);
    window_->setWindowTitle(text("settings.title"));
    window_->setFixedWidth(kWidth);
    Theme::styleControls(window_.get());
    auto* root = new QVBoxLayout(window_.get());
    root->setSpacing(kSectionSpacing);
    root->setContentsMargins(kMargin, 18, kMargin, 20);
    root->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    QVBoxLayout* relay = section(root);
    relay->addWidget(heading("settings.relay"));
    relay_ = lineField(Theme::monospaceFont(12));
    relay_->setPlaceholderText(qs(Settings::defaultRelayURL));
    relay->addWidget(relay_);
    relay->addWidget(hint(text("settings.relayHint")));

    QVBoxLayout* name = section(root);
    name->addWidget(heading("main.macName"));
    name_ = lineField(Theme::font(12));
    name->addWidget(name_);

    QVBoxLayout* agents = section(root);
    agents->addWidget(heading("settings.agents"));
    agents_ = new QVBoxLayout;
    agents_->setSpacing(kLineSpacing);
    agents->addLayout(agents_);

    QVBoxLayout* allow = section(root);
    allow->addWidget(heading("settings.allow"));
    allow_ = listEditor();
    allow->addWidget(allow_);

    QVBoxLayout* deny = section(root);
    deny->addWidget(heading("settings.deny"));
    deny_ = listEditor();
    deny->addWidget(deny_);
    deny->addWidget(hint(text("settings.denyBuiltin")));
    deny->addWidget(builtinRules());
    QLabel* guardRail = hint(text("settings.denyGuardRail"));
    guardRail->setObjectName(QStringLiteral("denyGuardRail"));
    deny->addWidget(guardRail);

    askForReads_ = new QCheckBox(text("settings.askForReads"));
    askForReads_->setFont(Theme::font(12));
    root->addWidget(askForReads_);

    QVBoxLayout* language = section(root);
    language->addWidget(heading("main.language"));
    language_ = new QComboBox;
    language_->setFont(Theme::font(12));
    language_->setFixedWidth(kLanguageWidth);
    for (std::string_view code : kLanguageCodes)
        language_->addItem(text("lang." + std::string(code)));
    language->addWidget(language_);
    language->addWidget(hint(text("settings.languageHint")));

    auto* footer = new QHBoxLayout;
    footer->setSpacing(kRowSpacing);
    saved_ = Theme::makeLabel({}, 11, QFont::Normal, Theme::Tone::secondaryLabel, true);
    auto* save = new StyledButton(text("settings.save"));
    save->setKind(StyledButton::Filled{Theme::accentA()});
    save->setTitleSize(12);
    save->setDefault(true);  // Return saves
    save->setAutoDefault(true);
    QObject::connect(save, &QPushButton::clicked, window_.get(), [this] { this->save(); });
    footer->addWidget(saved_, 1);
    footer->addWidget(save);
    auto* footerRow = new QWidget;
    footerRow->setFixedWidth(kRowWidth);
    footer->setContentsMargins(0, 0, 0, 0);
    footerRow->setLayout(footer);
    root->addWidget(footerRow);
}

void SettingsWindowController::present(const Settings& settings) {
    load(settings);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void SettingsWindowController::load(const Settings& settings) {
    relay_->setText(QString::fromStdString(settings.relayURL));
    name_->setText(QString::fromStdString(settings.macName));
    allow_->setPlainText(joinedLines(settings.policy.allow));
    deny_->setPlainText(joinedLines(settings.policy.deny));
    askForReads_->setChecked(settings.policy.askForReads);
    const auto code = std::find(kLanguageCodes.begin(), kLanguageCodes.end(), settings.language);
    language_->setCurrentIndex(
        code == kLanguageCodes.end() ? 0 : static_cast<int>(code - kLanguageCodes.begin()));
    saved_->clear();

    while (QLayoutItem* old = agents_->takeAt(0)) {
        delete old->widget();
        delete old;
    }
    if (settings.agents.empty())
        agents_->addWidget(Theme::makeLabel(text("settings.noAgents"), 12, QFont::Normal,
                                            Theme::Tone::secondaryLabel));
    for (const AuthorizedAgent& agent : settings.agents) {
        auto* revoke = new StyledButton(text("settings.revoke"));
        revoke->setKind(StyledButton::Tinted{Theme::danger()});
        revoke->setTitleSize(11.5);
        revoke->setTitleWeight(QFont::Medium);
        revoke->setObjectName(QString::fromStdString(agent.id));
        revoke->setAutoDefault(false);
        QObject::connect(revoke, &QPushButton::clicked, window_.get(), [this, id = agent.id] {
            if (onRevoke)
                onRevoke(id);
        });
        agents_->addWidget(agentRow(agent, revoke));
    }
    window_->layout()->activate();
    window_->setFixedSize(kWidth, window_->layout()->totalHeightForWidth(kWidth));
}

std::vector<std::string> SettingsWindowController::lines(const std::string& value) {
    std::vector<std::string> result;
    for (const QString& piece :
         QString::fromStdString(value).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        qsizetype first = 0;
        qsizetype last = piece.size();
        auto blank = [&](qsizetype i) {
            return piece[i] == QLatin1Char(' ') || piece[i] == QLatin1Char('\t');
        };
        while (first < last && blank(first))
            ++first;
        while (last > first && blank(last - 1))
            --last;
        if (last > first)
            result.push_back(piece.mid(first, last - first).toStdString());
    }
    return result;
}

void SettingsWindowController::save() {
    std::string relay = relay_->text().trimmed().toStdString();
    if (relay.empty())
        relay = Settings::defaultRelayURL;
    if (const std::optional<std::string_view> problem = relayProblem(relay)) {
        saved_->setText(text(*problem));
        return;
    }
    // The name goes into every pairing code; an empty one cannot be read back by the agent.
    const std::string name = Unicode::trimmedWhiteSpace(name_->text().toStdString());
    if (name.empty()) {
        saved_->setText(text("settings.emptyName"));
        return;
    }
    Settings next = currentSettings_ ? currentSettings_() : Settings{};
    next.relayURL = relay;
    next.macName = name;
    next.policy.allow = rulesOf(lines(allow_->toPlainText().toStdString()), next.policy.allow);
    next.policy.deny = rulesOf(lines(deny_->toPlainText().toStdString()), next.policy.deny);
    next.policy.askForReads = askForReads_->isChecked();
    const int index = language_->currentIndex();
    if (index >= 0 && index < static_cast<int>(kLanguageCodes.size()))
        next.language = kLanguageCodes[static_cast<std::size_t>(index)];
    saved_->setText(text("settings.saved"));
    if (onSave)
        onSave(next);
}

std::string SettingsWindowController::savedText() const {
    return saved_->text().toStdString();
}

std::vector<QWidget*> SettingsWindowController::revokeButtons() const {
    std::vector<QWidget*> buttons;
    for (int i = 0; i < agents_->count(); ++i) {
        if (QWidget* row = agents_->itemAt(i)->widget()) {
            if (auto* button = row->findChild<StyledButton*>())
                buttons.push_back(button);
        }
    }
    return buttons;
}

}  // namespace quillory
