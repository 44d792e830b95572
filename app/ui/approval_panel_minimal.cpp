#include "app/ui/approval_panel_minimal.h"

#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <cmath>
#include <string_view>

#include "app/approval_panel_controller.h"
#include "app/ui/strings.h"

namespace quillory {

namespace {

constexpr int kWidth = 360;
constexpr int kMargin = 16;
constexpr int kSubjectLines = 6;

struct AnswerButton {
    std::string_view titleKey;
    const char* key;
    ApprovalOutcome outcome;
};

// Two rows of two, in this order.
constexpr std::array<AnswerButton, 4> kButtons{{
    {"approve.once", "1", ApprovalOutcome::once},
    {"approve.hour", "2", ApprovalOutcome::hour},
    {"approve.always", "3", ApprovalOutcome::always},
    {"approve.deny", "4", ApprovalOutcome::deny},
}};

QString detailText(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    QStringList lines;
    if (request.cwd) lines << strings.q("approve.cwd") + ": " + QString::fromStdString(*request.cwd);
    if (request.fromIP) lines << strings.q("approve.from") + ": " + QString::fromStdString(*request.fromIP);
    return lines.join('\n');
}

}  // namespace

ApprovalPanelMinimal::ApprovalPanelMinimal() = default;
ApprovalPanelMinimal::~ApprovalPanelMinimal() = default;

void ApprovalPanelMinimal::setAnswerHandler(AnswerHandler handler) { handler_ = std::move(handler); }

void ApprovalPanelMinimal::build() {
    // A tool window that stays on top and never takes focus from the application in use.
    panel_ = std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                                                    Qt::WindowDoesNotAcceptFocus);
    panel_->setAttribute(Qt::WA_ShowWithoutActivating);
    panel_->setFixedWidth(kWidth);

    auto* root = new QVBoxLayout(panel_.get());
    root->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    title_ = new QLabel;
    title_->setWordWrap(true);
    QFont bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    subject_ = new QLabel;
    subject_->setWordWrap(true);
    subject_->setTextFormat(Qt::PlainText);
    subject_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    subject_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    subject_->setMaximumHeight(subject_->fontMetrics().lineSpacing() * kSubjectLines);
    detail_ = new QLabel;
    detail_->setTextFormat(Qt::PlainText);
    countdown_ = new QProgressBar;
    countdown_->setRange(0, static_cast<int>(ApprovalPanelController::kAnswerTime.count()));
    countdown_->setTextVisible(false);
    queue_ = new QLabel;
    for (QLabel* label : {title_, detail_, queue_}) label->setTextFormat(Qt::PlainText);

    root->addWidget(title_);
    root->addWidget(subject_);
    root->addWidget(detail_);
    root->addWidget(countdown_);
    root->addWidget(queue_);
    auto* buttons = new QGridLayout;
    for (std::size_t i = 0; i < kButtons.size(); ++i) {
        const AnswerButton& spec = kButtons[i];
        auto* button = new QPushButton(Strings::shared().q(spec.titleKey));
        button->setShortcut(QKeySequence(QString::fromLatin1(spec.key)));
        button->setFocusPolicy(Qt::NoFocus);
        QObject::connect(button, &QPushButton::clicked, panel_.get(), [this, outcome = spec.outcome] { answer(outcome); });
        buttons->addWidget(button, static_cast<int>(i / 2), static_cast<int>(i % 2));
    }
    root->addLayout(buttons);
}

void ApprovalPanelMinimal::show(const ApprovalRequest& request) {
    if (!panel_) build();
    const Strings& strings = Strings::shared();
    title_->setText(QString::fromStdString(
        Strings::format(strings.s("approve.titleGeneric"), {request.agentName, request.method})));
    subject_->setText(QString::fromStdString(request.subject));
    const QString detail = detailText(request);
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
    panel_->adjustSize();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        panel_->move(area.right() - panel_->width() - kMargin, area.top() + kMargin);
    }
    panel_->show();
    panel_->raise();
}

void ApprovalPanelMinimal::setRemaining(double seconds) {
    if (countdown_ != nullptr) countdown_->setValue(static_cast<int>(std::ceil(seconds)));
}

void ApprovalPanelMinimal::setQueueLabel(const std::string& text) {
    if (queue_ != nullptr) queue_->setText(QString::fromStdString(text));
}

void ApprovalPanelMinimal::hide() {
    if (panel_) panel_->hide();
}

void ApprovalPanelMinimal::answer(ApprovalOutcome outcome) {
    if (handler_) handler_(outcome);
}

}  // namespace quillory
