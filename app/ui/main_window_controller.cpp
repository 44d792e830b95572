#include "app/ui/main_window_controller.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <array>

#include "app/ui/card_view.h"
#include "app/ui/gradient_badge.h"
#include "app/ui/spinner.h"
#include "app/ui/status_item_controller.h"
#include "app/text/line_breaks.h"
#include "app/text/strings.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbol_view.h"
#include "app/ui/theme.h"

namespace quillory {

namespace {

constexpr int kBadgeSize = 40;
constexpr int kCardMargin = 14;
constexpr int kCopyButtonHeight = 40;
constexpr int kCopyTextHeight = 128;  // the pairing block's lines

constexpr double kChosenSegmentTint = 0.45;

// a, moved towards b by the fraction t.
QColor mixed(const QColor& a, const QColor& b, double t) {
    const auto mix = [t](float x, float y) { return static_cast<float>(x + (y - x) * t); };
    return QColor::fromRgbF(mix(a.redF(), b.redF()), mix(a.greenF(), b.greenF()),
                            mix(a.blueF(), b.blueF()));
}

QString text(std::string_view key) {
    return Strings::shared().q(key);
}
QString qs(const std::string& value) {
    return QString::fromStdString(value);
}

// A 1-point line in the separator colour. Its own window colour is that line colour, so whether
// the theme is dark is read from the widget it sits in.
QWidget* separatorLine() {
    auto* line = new QWidget;
    line->setFixedHeight(1);
    line->setAutoFillBackground(true);
    Theme::follow(line, [](QWidget* w) {
        const QWidget* around = w->parentWidget() != nullptr ? w->parentWidget() : w;
        QPalette palette = w->palette();
        palette.setColor(QPalette::Window, Theme::color(Theme::Tone::separator, around->palette()));
        w->setPalette(palette);
    });
    return line;
}

QString orUnknown(const std::string& value) {
    return value.empty() ? text("value.unknown") : qs(value);
}

}  // namespace

MainWindowController::SwitchState MainWindowController::launchSwitchState(
    const LoginItem::Status& status) {
    if (std::holds_alternative<LoginItem::Enabled>(status))
        return {true, true};
    if (std::holds_alternative<LoginItem::Unavailable>(status))
        return {false, false};
    return {false, true};  // not registered, or waiting for the user's approval
}

std::string MainWindowController::waitingFor(const RelayClient::State& state) {
    const Strings& t = Strings::shared();
    struct Waiting {
        const Strings& t;
        std::string operator()(const RelayClient::Idle&) const {
            return t.s("menu.state.connecting");
        }
        std::string operator()(const RelayClient::Connecting&) const {
            return t.s("menu.state.connecting");
        }
        std::string operator()(const RelayClient::Online&) const { return t.s("main.waiting"); }
        std::string operator()(const RelayClient::Retrying& r) const {
            return Strings::format(t.s("main.retrying"),
                                   {Strings::format(t.s("time.seconds"), {r.seconds})});
        }
        std::string operator()(const RelayClient::Failed& f) const {
            return Strings::format(t.s("main.relayDown"), {f.reason});
        }
    };
    return std::visit(Waiting{t}, state);
}

MainWindowController::MainWindowController(std::function<LoginItem::Status()> loginStatus)
    : loginStatus_(std::move(loginStatus)) {
    build();
}

MainWindowController::~MainWindowController() = default;

void MainWindowController::build() {
    window_ = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint |
                                                     Qt::WindowCloseButtonHint |
                                                     Qt::WindowMinimizeButtonHint);
    window_->setWindowTitle(text("app.name"));
    Theme::styleControls(window_.get());
    auto* root = new QVBoxLayout(window_.get());
    root->setSpacing(16);
    root->setContentsMargins(24, 20, 24, 22);

    // 1. The badge beside the headline and the lead.
    badge_ = new GradientBadge("hand.raised.fill", kBadgeSize, Qt::white);
    headline_ = Theme::makeLabel({}, 20, QFont::Bold, Theme::Tone::label, true);
    lead_ = Theme::makeLabel({}, 12.5, QFont::Normal, Theme::Tone::secondaryLabel, true);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(headline_);
    texts->addWidget(lead_);
    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->addWidget(badge_, 0, Qt::AlignTop);
    header->addLayout(texts, 1);
    root->addLayout(header);

    // 2. The paused banner: a card tinted with the danger colour.
    pausedBanner_ = new CardView;
    pausedBanner_->setTint(Theme::withAlpha(Theme::danger(), 0.10),
                           Theme::withAlpha(Theme::danger(), 0.35));
    // The pause sign is our own symbol: desktop fonts rarely carry one.
    auto* pausedLabel = new QLabel(text("main.pausedBanner"));
    pausedLabel->setTextFormat(Qt::PlainText);
    pausedLabel->setWordWrap(true);
    pausedLabel->setFont(Theme::font(12, QFont::Medium));
    Theme::setTextColor(pausedLabel, Theme::danger());
    auto* banner = new QHBoxLayout(pausedBanner_);
    banner->setContentsMargins(12, 9, 12, 9);
    banner->setSpacing(8);
    banner->addWidget(new SymbolView("pause.fill", 12, Theme::danger()), 0, Qt::AlignTop);
    banner->addWidget(pausedLabel, 1);
    pausedBanner_->hide();
    root->addWidget(pausedBanner_);

    // 3 and 4. The copy button, and its status close under it.
    copy_ = new StyledButton(text("main.copy"));
    copy_->setKind(StyledButton::Filled{Theme::accentA()});
    copy_->setTitleSize(14);
    copy_->setTitleWeight(QFont::DemiBold);
    copy_->setMinimumHeight(kCopyButtonHeight);
    copy_->setDefault(true);
    QObject::connect(copy_, &QPushButton::clicked, window_.get(), [this] {
        if (onCopy)
            onCopy();
    });
    copyStatus_ = Theme::makeLabel({}, 11.5, QFont::Normal, Theme::Tone::secondaryLabel, true);
    copyStatus_->hide();
    // Where the clipboard would not take the block, it stands here to be selected by hand.
    copyText_ = new QPlainTextEdit;
    copyText_->setReadOnly(true);
    copyText_->setFont(Theme::monospaceFont(10.5));
    copyText_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    copyText_->setFixedHeight(kCopyTextHeight);
    copyText_->hide();
    auto* copyBox = new QVBoxLayout;
    copyBox->setSpacing(4);
    copyBox->addWidget(copy_);
    copyBox->addWidget(copyStatus_);
    copyBox->addWidget(copyText_);
    root->addLayout(copyBox);

    // 5. What Quillory waits for.
    waitingRow_ = new QWidget;
    auto* waitingLayout = new QHBoxLayout(waitingRow_);
    waitingLayout->setContentsMargins(0, 0, 0, 0);
    waitingLayout->setSpacing(8);
    spinner_ = new Spinner;
    waiting_ = Theme::makeLabel({}, 12, QFont::Normal, Theme::Tone::secondaryLabel, true);
    waitingLayout->addWidget(spinner_, 0, Qt::AlignVCenter);
    waitingLayout->addWidget(waiting_, 1);
    root->addWidget(waitingRow_);

    // 6. Mode and launch at login.
    buildConnectedCard();
    root->addWidget(connected_);

    // 7 and 8. The fold-out details.
    buildDetails();
    auto* detailsRow = new QHBoxLayout;
    detailsRow->setSpacing(2);
    detailsRow->addWidget(detailsToggle_);
    detailsRow->addWidget(
        Theme::makeLabel(text("main.details"), 12, QFont::Normal, Theme::Tone::secondaryLabel));
    detailsRow->addStretch();
    auto* detailsBox = new QVBoxLayout;
    detailsBox->setSpacing(10);
    detailsBox->addLayout(detailsRow);
    detailsBox->addWidget(detailsCard_);
    root->addLayout(detailsBox);

    // 9. The footer.
    settings_ = new StyledButton(text("main.openSettings"));
    settings_->setKind(StyledButton::Outline{});
    settings_->setTitleSize(11.5);
    settings_->setTitleWeight(QFont::Medium);
    QObject::connect(settings_, &QPushButton::clicked, window_.get(), [this] {
        if (onOpenSettings)
            onOpenSettings();
    });
    auto* footer = new QHBoxLayout;
    footer->setSpacing(10);
    footer->addStretch();
    footer->addWidget(settings_);
    root->addLayout(footer);

    render(model_);
}

void MainWindowController::buildConnectedCard() {
    connected_ = new CardView;
    auto* box = new QVBoxLayout(connected_);
    box->setContentsMargins(kCardMargin, kCardMargin, kCardMargin, kCardMargin);
    box->setSpacing(12);

    auto* modeRow = new QHBoxLayout;
    modeRow->addWidget(
        Theme::makeLabel(text("main.mode"), 11.5, QFont::DemiBold, Theme::Tone::secondaryLabel), 1);
    mode_ = new QButtonGroup(connected_);
    mode_->setExclusive(true);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    const std::array<std::string_view, 2> titles{"main.mode.ask", "main.mode.auto"};
    for (int segment = 0; segment < 2; ++segment) {
        auto* button = new QPushButton(text(titles[static_cast<std::size_t>(segment)]));
        button->setCheckable(true);
        button->setFont(Theme::font(11.5));
        // The chosen segment is tinted blue, readable in light and dark.
        const auto tint = [](QWidget* w) {
            auto* b = static_cast<QPushButton*>(w);
            const QWidget* around = b->parentWidget() != nullptr ? b->parentWidget() : b;
            const QColor window = around->palette().color(QPalette::Window);
            QPalette palette = b->palette();
            palette.setColor(QPalette::Button,
                             b->isChecked() ? mixed(window, Theme::accentB(), kChosenSegmentTint)
                                            : around->palette().color(QPalette::Button));
            b->setPalette(palette);
        };
        Theme::follow(button, tint);
        QObject::connect(button, &QPushButton::toggled, button, [button, tint] { tint(button); });
        mode_->addButton(button, segment);
        segments->addWidget(button);
    }
    modeRow->addLayout(segments);
    QObject::connect(mode_, &QButtonGroup::idClicked, window_.get(), [this](int segment) {
        selectMode(segment);
        if (onSetMode)
            onSetMode(segment == 1 ? ApprovalMode::Auto : ApprovalMode::Ask);
    });
    modeHint_ = Theme::makeLabel({}, 11, QFont::Normal, Theme::Tone::tertiaryLabel, true);
    auto* modeBox = new QVBoxLayout;
    modeBox->setSpacing(4);
    modeBox->addLayout(modeRow);
    modeBox->addWidget(modeHint_);
    box->addLayout(modeBox);
    box->addWidget(separatorLine());

    auto* launchRow = new QHBoxLayout;
    launchRow->addWidget(
        Theme::makeLabel(text("main.launchAtLogin"), 12, QFont::Normal, Theme::Tone::label), 1);
    launch_ = new QCheckBox;
    QObject::connect(launch_, &QCheckBox::clicked, window_.get(), [this](bool on) {
        if (onSetLaunchAtLogin)
            onSetLaunchAtLogin(on);
    });
    launchRow->addWidget(launch_);
    box->addLayout(launchRow);
    connected_->hide();
}

void MainWindowController::buildDetails() {
    // A disclosure triangle: its arrow tells whether the card is open.
    detailsToggle_ = new QToolButton;
    detailsToggle_->setAutoRaise(true);
    detailsToggle_->setArrowType(Qt::RightArrow);
    detailsToggle_->setIconSize(QSize(10, 10));
    QObject::connect(detailsToggle_, &QToolButton::clicked, window_.get(), [this] {
        const bool open = !detailsCard_->isVisibleTo(window_.get());
        detailsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        detailsCard_->setVisible(open);
        resize();
    });

    detailsCard_ = new CardView;
    auto* grid = new QGridLayout(detailsCard_);
    grid->setContentsMargins(kCardMargin, 12, kCardMargin, 12);
    grid->setVerticalSpacing(7);
    grid->setHorizontalSpacing(10);
    const std::array<std::string_view, 3> keys{"main.relay", "main.macName", "main.macId"};
    int labelWidth = 0;
    for (int row = 0; row < 3; ++row) {
        QLabel* name = Theme::makeLabel(text(keys[static_cast<std::size_t>(row)]), 11.5,
                                        QFont::Normal, Theme::Tone::secondaryLabel);
        name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        labelWidth = std::max(labelWidth, name->sizeHint().width());
        grid->addWidget(name, row, 0);
    }
    relay_ = Theme::makeLabel({}, 11.5, QFont::Normal, Theme::Tone::label);
    name_ = Theme::makeLabel({}, 11.5, QFont::Normal, Theme::Tone::label);
    id_ = Theme::makeLabel({}, 11.5, QFont::Normal, Theme::Tone::label);
    id_->setFont(Theme::monospaceFont(10.5));
    int row = 0;
    for (QLabel* value : {relay_, name_, id_}) {
        value->setTextInteractionFlags(Qt::TextSelectableByMouse);
        grid->addWidget(value, row++, 1);
    }
    grid->setColumnStretch(1, 1);
    valueWidth_ = kRowWidth - 2 * kCardMargin - labelWidth - 10;
    detailsCard_->hide();
}

void MainWindowController::selectMode(int segment) {
    if (QAbstractButton* button = mode_->button(segment)) {
        const QSignalBlocker quiet(mode_);
        button->setChecked(true);
    }
    modeHint_->setText(keepLastPhrase(text(segment == 1 ? "main.mode.hint.auto" : "main.mode.hint.ask")));
}

void MainWindowController::render(const Model& model) {
    model_ = model;
    const auto setValue = [this](QLabel* value, const std::string& raw) {
        const QString full = orUnknown(raw);
        value->setText(value->fontMetrics().elidedText(full, Qt::ElideMiddle, valueWidth_));
        value->setToolTip(full);
    };
    setValue(relay_, model.relayURL);
    setValue(name_, model.macName);
    setValue(id_, model.macId);

    selectMode(model.mode == ApprovalMode::Auto ? 1 : 0);
    // Deny mode has no segment of its own; the hint must not promise that requests wait for an OK.
    if (model.mode == ApprovalMode::Deny) modeHint_->setText(keepLastPhrase(text("main.mode.hint.deny")));
    pausedBanner_->setVisible(model.paused);

    const SwitchState login = launchSwitchState(
        loginStatus_ ? loginStatus_() : LoginItem::Status{LoginItem::NotRegistered{}});
    {
        const QSignalBlocker quiet(launch_);
        launch_->setChecked(login.on);
    }
    launch_->setEnabled(login.enabled);

    const Strings& strings = Strings::shared();
    const auto connected =
        std::find_if(model.agents.begin(), model.agents.end(),
                     [&](const AuthorizedAgent& agent) { return model.online.contains(agent.id); });
    // Paired agents come and go with their work: once one is paired, the window says so
    // rather than waiting for it, and only a relay out of reach is still waited for.
    const bool relayOnline = std::holds_alternative<RelayClient::Online>(model.relayState);
    if (connected != model.agents.end()) {
        showHeadline("checkmark", strings.s("main.connectedHeadline"), *connected, {});
    } else if (const AuthorizedAgent* paired = latestPaired(model.agents)) {
        showHeadline("checkmark", strings.s("main.pairedHeadline"), *paired, strings.s("main.pairedLead"));
    } else {
        badge_->setSymbol("hand.raised.fill");
        headline_->setText(keepLastPhrase(text("main.headline")));
        setLead(strings.s("app.tagline"));
    }
    const bool waiting = model.agents.empty() || (connected == model.agents.end() && !relayOnline);
    waiting_->setText(waiting ? keepLastPhrase(qs(waitingFor(model.relayState))) : QString());
    waitingRow_->setVisible(waiting);
    waiting ? spinner_->start() : spinner_->stop();
    connected_->setVisible(!model.agents.empty());
    resize();
}

const AuthorizedAgent* MainWindowController::latestPaired(const std::vector<AuthorizedAgent>& agents) {
    const auto latest = std::max_element(agents.begin(), agents.end(), [](const AuthorizedAgent& a, const AuthorizedAgent& b) {
        return a.pairedAt < b.pairedAt;
    });
    return latest == agents.end() ? nullptr : &*latest;
}

void MainWindowController::showHeadline(const std::string& symbol, const std::string& format,
                                        const AuthorizedAgent& agent, const std::string& lead) {
    badge_->setSymbol(symbol);
    headline_->setText(
        keepLastPhrase(qs(Strings::format(format, {StatusItemController::displayName(agent)}))));
    setLead(lead);
}

void MainWindowController::setLead(const std::string& lead) {
    lead_->setText(keepLastPhrase(qs(lead)));
    lead_->setVisible(!lead.empty());
}

void MainWindowController::showCopied(bool success, const std::string& block) {
    setCopyStatus(Strings::shared().s(success ? "main.copied" : "main.copyFailed"));
    copyText_->setPlainText(success ? QString() : qs(block));
    copyText_->setVisible(!success);
    if (!success) copyText_->selectAll();
    resize();
}

void MainWindowController::setCopyStatus(const std::string& status) {
    copyStatus_->setText(keepLastPhrase(qs(status)));
    copyStatus_->setVisible(!status.empty());
    copyText_->hide();
    resize();
}

void MainWindowController::present(bool activating) {
    if (!shown_) {
        // Centred on the screen the first time; where the user left it afterwards.
        shown_ = true;
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), window_->size());
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->show();
    window_->raise();
    if (activating)
        window_->activateWindow();
}

void MainWindowController::resize() {
    QLayout* layout = window_->layout();
    // Inner layouts (the cards') take their new contents in first.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    layout->activate();
    window_->setFixedSize(kWidth, layout->totalHeightForWidth(kWidth));
}

std::string MainWindowController::headline() const {
    return withoutWordJoiners(headline_->text()).toStdString();
}
std::string MainWindowController::waitingText() const {
    return waitingRow_->isVisibleTo(window_.get()) ? withoutWordJoiners(waiting_->text()).toStdString() : std::string();
}
std::string MainWindowController::copyStatus() const {
    return withoutWordJoiners(copyStatus_->text()).toStdString();
}
std::string MainWindowController::copyText() const {
    return copyText_->isVisibleTo(window_.get()) ? copyText_->toPlainText().toStdString() : std::string();
}
bool MainWindowController::connectedCardVisible() const {
    return connected_->isVisibleTo(window_.get());
}
bool MainWindowController::pausedBannerVisible() const {
    return pausedBanner_->isVisibleTo(window_.get());
}
bool MainWindowController::spinnerRunning() const {
    return spinner_->running() && waitingRow_->isVisibleTo(window_.get());
}
bool MainWindowController::detailsCardVisible() const {
    return detailsCard_->isVisibleTo(window_.get());
}
std::string MainWindowController::badgeSymbol() const {
    return badge_->symbol();
}
int MainWindowController::modeSegment() const {
    return mode_->checkedId();
}
std::string MainWindowController::modeHint() const {
    return withoutWordJoiners(modeHint_->text()).toStdString();
}
std::vector<std::string> MainWindowController::detailValues() const {
    return {relay_->text().toStdString(), name_->text().toStdString(), id_->text().toStdString()};
}
QAbstractButton* MainWindowController::copyButton() const {
    return copy_;
}
QAbstractButton* MainWindowController::modeSegmentButton(int segment) const {
    return mode_->button(segment);
}
QAbstractButton* MainWindowController::settingsButton() const {
    return settings_;
}

}  // namespace quillory
