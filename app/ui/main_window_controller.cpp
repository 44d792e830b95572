#include "app/ui/main_window_controller.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QWidget>

#include "app/ui/status_item_controller.h"
#include "app/ui/strings.h"

namespace quillory {

namespace {

QString text(std::string_view key) { return Strings::shared().q(key); }
QString qs(const std::string& value) { return QString::fromStdString(value); }

std::string waitingFor(const RelayClient::State& state) {
    const Strings& t = Strings::shared();
    struct Waiting {
        const Strings& t;
        std::string operator()(const RelayClient::Idle&) const { return t.s("menu.state.connecting"); }
        std::string operator()(const RelayClient::Connecting&) const { return t.s("menu.state.connecting"); }
        std::string operator()(const RelayClient::Online&) const { return t.s("main.waiting"); }
        std::string operator()(const RelayClient::Retrying& r) const {
            const std::string wait = Strings::format(t.s("time.seconds"), {r.seconds});
            return Strings::format(t.s("main.relayDown"), {Strings::format(t.s("fail.retry"), {wait})});
        }
        std::string operator()(const RelayClient::Failed& f) const {
            return Strings::format(t.s("main.relayDown"), {f.reason});
        }
    };
    return std::visit(Waiting{t}, state);
}

QString orUnknown(const std::string& value) { return value.empty() ? text("value.unknown") : qs(value); }

}  // namespace

MainWindowController::MainWindowController(std::function<LoginItem::Status()> loginStatus)
    : loginStatus_(std::move(loginStatus)) {
    build();
}

MainWindowController::~MainWindowController() = default;

void MainWindowController::build() {
    window_ = std::make_unique<QWidget>();
    window_->setWindowTitle(text("app.name"));
    window_->setFixedWidth(kWidth);
    auto* root = new QVBoxLayout(window_.get());
    root->setSpacing(16);
    root->setContentsMargins(24, 20, 24, 22);

    headline_ = new QLabel;
    QFont bold = headline_->font();
    bold.setBold(true);
    bold.setPointSizeF(bold.pointSizeF() * 1.5);
    headline_->setFont(bold);
    headline_->setWordWrap(true);
    lead_ = new QLabel;
    lead_->setWordWrap(true);
    root->addWidget(headline_);
    root->addWidget(lead_);

    paused_ = new QLabel(QStringLiteral("⏸  ") + text("main.pausedBanner"));
    paused_->setStyleSheet(QStringLiteral("color: #c0392b;"));
    paused_->hide();
    root->addWidget(paused_);

    copy_ = new QPushButton(text("main.copy"));
    copy_->setDefault(true);
    QObject::connect(copy_, &QPushButton::clicked, window_.get(), [this] {
        if (onCopy) onCopy();
    });
    copyStatus_ = new QLabel;
    copyStatus_->setWordWrap(true);
    root->addWidget(copy_);
    root->addWidget(copyStatus_);

    waiting_ = new QLabel;
    waiting_->setWordWrap(true);
    root->addWidget(waiting_);

    connected_ = new QGroupBox;
    auto* connectedBox = new QFormLayout(connected_);
    mode_ = new QComboBox;
    mode_->addItem(text("main.mode.ask"));
    mode_->addItem(text("main.mode.auto"));
    modeHint_ = new QLabel;
    modeHint_->setWordWrap(true);
    QObject::connect(mode_, &QComboBox::activated, window_.get(), [this](int index) {
        modeHint_->setText(text(index == 1 ? "main.mode.hint.auto" : "main.mode.hint.ask"));
        if (onSetMode) onSetMode(index == 1 ? ApprovalMode::Auto : ApprovalMode::Ask);
    });
    launch_ = new QCheckBox(text("main.launchAtLogin"));
    QObject::connect(launch_, &QCheckBox::clicked, window_.get(), [this](bool on) {
        if (onSetLaunchAtLogin) onSetLaunchAtLogin(on);
    });
    connectedBox->addRow(text("main.mode"), mode_);
    connectedBox->addRow(modeHint_);
    connectedBox->addRow(launch_);
    connected_->hide();
    root->addWidget(connected_);

    auto* details = new QGroupBox(text("main.details"));
    auto* grid = new QFormLayout(details);
    relay_ = new QLabel;
    name_ = new QLabel;
    id_ = new QLabel;
    for (QLabel* value : {relay_, name_, id_}) value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    grid->addRow(text("main.relay"), relay_);
    grid->addRow(text("main.macName"), name_);
    grid->addRow(text("main.macId"), id_);
    root->addWidget(details);

    auto* footer = new QHBoxLayout;
    auto* settings = new QPushButton(text("main.openSettings"));
    QObject::connect(settings, &QPushButton::clicked, window_.get(), [this] {
        if (onOpenSettings) onOpenSettings();
    });
    footer->addStretch();
    footer->addWidget(settings);
    root->addLayout(footer);
    render(model_);
}

void MainWindowController::render(const Model& model) {
    model_ = model;
    relay_->setText(orUnknown(model.relayURL));
    name_->setText(orUnknown(model.macName));
    id_->setText(orUnknown(model.macId));

    const bool automatic = model.mode == ApprovalMode::Auto;
    {
        const QSignalBlocker quiet(mode_);
        mode_->setCurrentIndex(automatic ? 1 : 0);
    }
    modeHint_->setText(text(automatic ? "main.mode.hint.auto" : "main.mode.hint.ask"));
    paused_->setVisible(model.paused);

    const LoginItem::Status login = loginStatus_ ? loginStatus_() : LoginItem::Status{LoginItem::NotRegistered{}};
    {
        const QSignalBlocker quiet(launch_);
        launch_->setChecked(std::holds_alternative<LoginItem::Enabled>(login));
    }
    launch_->setEnabled(!std::holds_alternative<LoginItem::Unavailable>(login));

    const AuthorizedAgent* connected = nullptr;
    for (const AuthorizedAgent& agent : model.agents) {
        if (model.online.contains(agent.id)) {
            connected = &agent;
            break;
        }
    }
    if (connected != nullptr) {
        headline_->setText(qs(Strings::format(Strings::shared().s("main.connectedHeadline"),
                                              {StatusItemController::displayName(*connected)})));
        lead_->clear();
        lead_->hide();
        waiting_->hide();
        connected_->show();
    } else {
        headline_->setText(text("main.headline"));
        lead_->setText(text("app.tagline"));
        lead_->show();
        connected_->setVisible(!model.agents.empty());
        waiting_->setText(qs(waitingFor(model.relayState)));
        waiting_->show();
    }
    resize();
}

void MainWindowController::showCopied(bool success) {
    setCopyStatus(Strings::shared().s(success ? "main.copied" : "main.copyFailed"));
}

void MainWindowController::setCopyStatus(const std::string& status) {
    copyStatus_->setText(qs(status));
    resize();
}

void MainWindowController::present(bool activating) {
    window_->show();
    window_->raise();
    if (activating) window_->activateWindow();
}

void MainWindowController::resize() {
    window_->adjustSize();
    window_->resize(kWidth, window_->sizeHint().height());
}

std::string MainWindowController::headline() const { return headline_->text().toStdString(); }
std::string MainWindowController::waitingText() const {
    return waiting_->isVisibleTo(window_.get()) ? waiting_->text().toStdString() : std::string();
}
std::string MainWindowController::copyStatus() const { return copyStatus_->text().toStdString(); }
bool MainWindowController::connectedCardVisible() const { return connected_->isVisibleTo(window_.get()); }

}  // namespace quillory
