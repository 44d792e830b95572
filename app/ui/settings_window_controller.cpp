#include "app/ui/settings_window_controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/ui/status_item_controller.h"
#include "app/ui/strings.h"
#include "core/policy_engine.h"

namespace quillory {

namespace {

QString text(std::string_view key) { return Strings::shared().q(key); }
QString qs(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

QString joinedLines(const std::vector<std::string>& entries) {
    QStringList list;
    for (const std::string& entry : entries) list << qs(entry);
    return list.join(QLatin1Char('\n'));
}

QLabel* title(std::string_view key) {
    auto* label = new QLabel(text(key));
    QFont font = label->font();
    font.setWeight(QFont::Medium);
    label->setFont(font);
    return label;
}

QLabel* hint(const QString& value) {
    auto* label = new QLabel(value);
    label->setWordWrap(true);
    label->setEnabled(false);  // the tertiary look
    return label;
}

QPlainTextEdit* listEditor() {
    auto* editor = new QPlainTextEdit;
    editor->setFixedHeight(64);
    editor->setFont(QFont(QStringLiteral("monospace")));
    return editor;
}

}  // namespace

SettingsWindowController::SettingsWindowController(std::function<Settings()> currentSettings)
    : currentSettings_(std::move(currentSettings)) {
    build();
}

SettingsWindowController::~SettingsWindowController() = default;

void SettingsWindowController::build() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(text("settings.title"));
    window_->setFixedWidth(kWidth);
    auto* root = new QVBoxLayout(window_.get());
    root->setSpacing(10);
    root->setContentsMargins(24, 18, 24, 18);

    root->addWidget(title("settings.relay"));
    relay_ = new QLineEdit;
    relay_->setPlaceholderText(qs(Settings::defaultRelayURL));
    relay_->setFont(QFont(QStringLiteral("monospace")));
    root->addWidget(relay_);
    root->addWidget(hint(text("settings.relayHint")));

    root->addWidget(title("settings.agents"));
    agents_ = new QVBoxLayout;
    agents_->setSpacing(4);
    root->addLayout(agents_);

    root->addWidget(title("settings.allow"));
    allow_ = listEditor();
    root->addWidget(allow_);
    root->addWidget(title("settings.deny"));
    deny_ = listEditor();
    root->addWidget(deny_);
    QStringList builtin;
    for (std::string_view rule : PolicyEngine::defaultDeny) builtin << qs(rule);
    root->addWidget(hint(qs(Strings::format(Strings::shared().s("settings.denyBuiltin"),
                                            {builtin.join(QStringLiteral(" · ")).toStdString()}))));

    askForReads_ = new QCheckBox(text("settings.askForReads"));
    root->addWidget(askForReads_);

    root->addWidget(title("main.language"));
    language_ = new QComboBox;
    for (std::string_view code : kLanguageCodes) language_->addItem(text("lang." + std::string(code)));
    root->addWidget(language_);
    root->addWidget(hint(text("settings.languageHint")));

    auto* footer = new QHBoxLayout;
    auto* save = new QPushButton(text("settings.save"));
    save->setDefault(true);
    QObject::connect(save, &QPushButton::clicked, window_.get(), [this] { this->save(); });
    saved_ = new QLabel;
    footer->addWidget(save);
    footer->addWidget(saved_);
    footer->addStretch();
    root->addLayout(footer);
}

void SettingsWindowController::present(const Settings& settings) {
    load(settings);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void SettingsWindowController::load(const Settings& settings) {
    relay_->setText(QString::fromStdString(settings.relayURL));
    allow_->setPlainText(joinedLines(settings.policy.allow));
    deny_->setPlainText(joinedLines(settings.policy.deny));
    askForReads_->setChecked(settings.policy.askForReads);
    const auto code = std::find(kLanguageCodes.begin(), kLanguageCodes.end(), settings.language);
    language_->setCurrentIndex(code == kLanguageCodes.end() ? 0 : static_cast<int>(code - kLanguageCodes.begin()));
    saved_->clear();

    while (QLayoutItem* old = agents_->takeAt(0)) {
        delete old->widget();
        delete old;
    }
    if (settings.agents.empty()) agents_->addWidget(new QLabel(text("settings.noAgents")));
    for (const AuthorizedAgent& agent : settings.agents) {
        auto* row = new QWidget;
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(10);
        auto* label = new QLabel(QString::fromStdString(StatusItemController::displayName(agent) + "  ·  " + agent.id));
        label->setFixedWidth(350);
        auto* revoke = new QPushButton(text("settings.revoke"));
        revoke->setObjectName(QString::fromStdString(agent.id));
        QObject::connect(revoke, &QPushButton::clicked, window_.get(), [this, id = agent.id] {
            if (onRevoke) onRevoke(id);
        });
        layout->addWidget(label);
        layout->addWidget(revoke);
        agents_->addWidget(row);
    }
    window_->adjustSize();
}

std::vector<std::string> SettingsWindowController::lines(const std::string& value) {
    std::vector<std::string> result;
    for (const QString& piece : QString::fromStdString(value).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        qsizetype first = 0;
        qsizetype last = piece.size();
        auto blank = [&](qsizetype i) { return piece[i] == QLatin1Char(' ') || piece[i] == QLatin1Char('\t'); };
        while (first < last && blank(first)) ++first;
        while (last > first && blank(last - 1)) --last;
        if (last > first) result.push_back(piece.mid(first, last - first).toStdString());
    }
    return result;
}

void SettingsWindowController::save() {
    std::string relay = relay_->text().trimmed().toStdString();
    if (relay.empty()) relay = Settings::defaultRelayURL;
    if (!relay.starts_with("ws://") && !relay.starts_with("wss://")) {
        saved_->setText(text("settings.badRelay"));
        return;
    }
    Settings next = currentSettings_ ? currentSettings_() : Settings{};
    next.relayURL = relay;
    next.policy.allow = lines(allow_->toPlainText().toStdString());
    next.policy.deny = lines(deny_->toPlainText().toStdString());
    next.policy.askForReads = askForReads_->isChecked();
    const int index = language_->currentIndex();
    if (index >= 0 && index < static_cast<int>(kLanguageCodes.size()))
        next.language = kLanguageCodes[static_cast<std::size_t>(index)];
    saved_->setText(text("settings.saved"));
    if (onSave) onSave(next);
}

std::string SettingsWindowController::savedText() const { return saved_->text().toStdString(); }

std::vector<QWidget*> SettingsWindowController::revokeButtons() const {
    std::vector<QWidget*> buttons;
    for (int i = 0; i < agents_->count(); ++i) {
        if (QWidget* row = agents_->itemAt(i)->widget()) {
            if (auto* button = row->findChild<QPushButton*>()) buttons.push_back(button);
        }
    }
    return buttons;
}

}  // namespace quillory
