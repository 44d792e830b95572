#include "app/ui/approval_panel.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

#include "app/requests/approval_panel_controller.h"
#include "app/ui/card_view.h"
#include "app/ui/gradient_badge.h"
#include "app/text/strings.h"
#include "app/ui/styled_button.h"
#include "app/ui/theme.h"

namespace quillory {

namespace {

constexpr double kCornerRadius = 16;
constexpr int kBadgeSize = 26;
constexpr int kSpacing = 10;
constexpr int kButtonSpacing = 8;
constexpr int kCardInsetX = 11;
constexpr int kCardInsetY = 9;
constexpr int kSubjectWidth = ApprovalPanel::kContentWidth - 2 * kCardInsetX;
constexpr int kBarHeight = 6;

struct AnswerButton {
    std::string_view titleKey;
    int key;
    ApprovalOutcome outcome;
    QFont::Weight weight;
};

// Two rows of two, in this order.
constexpr std::array<AnswerButton, 4> kAnswers{{
    {"approve.once", Qt::Key_1, ApprovalOutcome::once, QFont::DemiBold},
    {"approve.hour", Qt::Key_2, ApprovalOutcome::hour, QFont::Medium},
    {"approve.always", Qt::Key_3, ApprovalOutcome::always, QFont::Medium},
    {"approve.deny", Qt::Key_4, ApprovalOutcome::deny, QFont::DemiBold},
}};

StyledButton::Kind answerKind(ApprovalOutcome outcome) {
    switch (outcome) {
        case ApprovalOutcome::once:
            return StyledButton::Filled{Theme::accentA()};
        case ApprovalOutcome::always:
            return StyledButton::Tinted{Theme::accentB()};
        case ApprovalOutcome::deny:
            return StyledButton::Tinted{Theme::danger()};
        default:
            return StyledButton::Outline{};
    }
}

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

// text broken into the lines it takes at width, each line ended explicitly (so the label shows
// exactly these lines, long words broken too). With a maxLines limit only that many lines are
// kept, the last ending in "…" when text goes on, and only a prefix that surely covers them is
// laid out, however long the text.
QString wrappedLines(const QString& text, const QFont& font, int width,
                     std::optional<int> maxLines) {
    const QFontMetricsF metrics(font);
    QString prefix = text;
    if (maxLines) {
        const auto perLine =
            static_cast<qsizetype>(width /
                                   std::max(1.0, metrics.horizontalAdvance(QLatin1Char('.')))) +
            2;
        prefix = text.left((*maxLines + 2) * perLine);
    }
    prefix.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(prefix, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    bool more = prefix.size() < text.size();
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (maxLines && lines.size() == *maxLines) {
            more = true;
            break;
        }
        QString piece = prefix.mid(line.textStart(), line.textLength());
        if (piece.endsWith(QChar::LineSeparator))
            piece.chop(1);
        lines << piece;
    }
    layout.endLayout();
    if (more && !lines.isEmpty()) {
        QString& last = lines.back();
        const QString ellipsis(QChar(0x2026));
        while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > width)
            last.chop(1);
        last += ellipsis;
    }
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

// The panel's window: draws its rounded background, answers the digit keys, and accepts the
// keyboard focus only once the user clicks into it.
class ApprovalPanel::Window : public QWidget {
public:
    explicit Window(std::function<void(ApprovalOutcome)> onAnswer)
        : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                               Qt::WindowDoesNotAcceptFocus),
          onAnswer_(std::move(onAnswer)) {
        setAttribute(Qt::WA_ShowWithoutActivating);
        setFixedWidth(kWidth);
    }

    // Before each showing: the panel must not take the focus from the user's application.
    void refuseFocus() {
        if (QWindow* handle = windowHandle())
            handle->setFlag(Qt::WindowDoesNotAcceptFocus, true);
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        const std::optional<ApprovalOutcome> outcome =
            event->modifiers() & ~Qt::KeypadModifier ? std::nullopt : outcomeForKey(event->key());
        if (!outcome) {
            QWidget::keyPressEvent(event);
            return;
        }
        onAnswer_(*outcome);
    }

    void mousePressEvent(QMouseEvent* event) override {
        if (QWindow* handle = windowHandle()) {
            handle->setFlag(Qt::WindowDoesNotAcceptFocus, false);
            handle->requestActivate();
        }
        QWidget::mousePressEvent(event);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(Theme::color(Theme::Tone::separator, palette()), 1));
        painter.setBrush(Theme::color(Theme::Tone::panel, palette()));
        painter.drawPath(outline());
    }

    void resizeEvent(QResizeEvent* event) override {
        // Rounded corners without relying on a compositor for transparency.
        setMask(QRegion(outline().toFillPolygon().toPolygon()));
        QWidget::resizeEvent(event);
    }

    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::PaletteChange ||
            event->type() == QEvent::ApplicationPaletteChange)
            update();
        QWidget::changeEvent(event);
    }

private:
    QPainterPath outline() const {
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius,
                            kCornerRadius);
        return path;
    }

    std::function<void(ApprovalOutcome)> onAnswer_;
};

ApprovalPanel::ApprovalPanel() = default;
ApprovalPanel::~ApprovalPanel() = default;

QWidget* ApprovalPanel::window() const {
    return panel_.get();
}

void ApprovalPanel::setAnswerHandler(AnswerHandler handler) {
    handler_ = std::move(handler);
}

QPoint ApprovalPanel::topRight(const QRect& available, const QSize& panel) {
    return {available.x() + available.width() - panel.width() - kInset, available.y() + kInset};
}

bool ApprovalPanel::needsExpand(const std::string& subject) {
    const auto lines = std::count(subject.begin(), subject.end(), '\n') + 1;
    // Characters, not bytes: continuation bytes of UTF-8 do not count.
    const auto characters = std::count_if(subject.begin(), subject.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    });
    return lines > kSubjectLines || static_cast<std::size_t>(characters) >= kLongSubject;
}

std::optional<ApprovalOutcome> ApprovalPanel::outcomeForKey(int key) {
    for (const AnswerButton& answer : kAnswers) {
        if (answer.key == key)
            return answer.outcome;
    }
    return std::nullopt;
}

std::string ApprovalPanel::titleText(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    if (request.method == "run")
        return strings.s("approve.titleShort");
    return Strings::format(strings.s("approve.titleGenericShort"), {request.method});
}

std::string ApprovalPanel::detailText(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    std::string text;
    if (request.cwd && !request.cwd->empty())
        text = strings.s("approve.cwd") + ": " + *request.cwd;
    if (request.fromIP && !request.fromIP->empty()) {
        if (!text.empty())
            text += "   ";
        text += strings.s("approve.from") + ": " + *request.fromIP;
    }
    return text;
}

QString ApprovalPanel::unfoldedText(const QString& subject) {
    if (subject.size() <= kUnfoldedCharacters)
        return subject;
    const std::string cut =
        Strings::format(Strings::shared().s("approve.cut"),
                        {static_cast<long long>(subject.size() - kUnfoldedCharacters)});
    return subject.left(kUnfoldedCharacters) + QLatin1Char('\n') + qs(cut);
}

void ApprovalPanel::build() {
    panel_ = std::make_unique<Window>([this](ApprovalOutcome outcome) { answer(outcome); });
    const Strings& strings = Strings::shared();

    badge_ = new GradientBadge("hand.raised.fill", kBadgeSize, Qt::white);
    title_ = Theme::makeLabel({}, 13.5, QFont::Bold, Theme::Tone::label);
    title_->setWordWrap(true);
    title_->setFixedWidth(kTextWidth);
    subtitle_ = Theme::makeLabel({}, 11, QFont::Normal, Theme::Tone::secondaryLabel);
    subtitle_->setFixedWidth(kTextWidth);
    auto* textStack = new QVBoxLayout;
    textStack->setSpacing(2);
    textStack->addWidget(title_);
    textStack->addWidget(subtitle_);
    auto* header = new QHBoxLayout;
    header->setSpacing(kSpacing);
    header->addWidget(badge_, 0, Qt::AlignTop);
    header->addLayout(textStack);

    commandCard_ = new CardView;
    commandCard_->setFixedWidth(kContentWidth);
    // Not wrapped by the label: the lines are broken beforehand (wrappedLines).
    subject_ = new QLabel;
    subject_->setTextFormat(Qt::PlainText);
    subject_->setFont(Theme::monospaceFont(11));
    subject_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    subject_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Theme::setTextTone(subject_, Theme::Tone::label);
    subjectScroll_ = new QScrollArea;
    subjectScroll_->setFrameShape(QFrame::NoFrame);
    subjectScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    subjectScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    subjectScroll_->setWidgetResizable(true);
    subjectScroll_->setWidget(subject_);
    subjectScroll_->viewport()->setAutoFillBackground(false);
    subject_->setAutoFillBackground(false);
    auto* card = new QVBoxLayout(commandCard_);
    card->setContentsMargins(kCardInsetX, kCardInsetY, kCardInsetX, kCardInsetY);
    card->addWidget(subjectScroll_);

    expand_ = new StyledButton;
    expand_->setTitleSize(10.5);
    expand_->setTitleWeight(QFont::Medium);
    expand_->setFocusPolicy(Qt::NoFocus);
    expand_->hide();
    QObject::connect(expand_, &QPushButton::clicked, panel_.get(), [this] { toggleExpand(); });

    detail_ = Theme::makeLabel({}, 10.5, QFont::Normal, Theme::Tone::tertiaryLabel);
    detail_->setWordWrap(true);
    detail_->setFixedWidth(kContentWidth);
    timeoutBar_ = new QProgressBar;
    timeoutBar_->setRange(0, static_cast<int>(ApprovalPanelController::kAnswerTime.count()));
    timeoutBar_->setTextVisible(false);
    timeoutBar_->setFixedSize(kContentWidth, kBarHeight);
    Theme::follow(timeoutBar_, [](QWidget* bar) {
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Highlight, Theme::accentA());
        bar->setPalette(palette);
    });
    queue_ = Theme::makeLabel({}, 10.5, QFont::Normal, Theme::Tone::tertiaryLabel);
    queue_->setFixedWidth(kContentWidth);
    queue_->hide();

    auto* root = new QVBoxLayout(panel_.get());
    root->setContentsMargins(kInset, kInset, kInset, kInset);
    root->setSpacing(kSpacing);
    root->setSizeConstraint(QLayout::SetFixedSize);
    root->addLayout(header);
    root->addWidget(commandCard_);
    root->addWidget(expand_, 0, Qt::AlignLeft);
    root->addWidget(detail_);
    // The queue line sits close under the bar.
    auto* countdown = new QVBoxLayout;
    countdown->setSpacing(4);
    countdown->addWidget(timeoutBar_);
    countdown->addWidget(queue_);
    root->addLayout(countdown);
    for (std::size_t row = 0; row < 2; ++row) {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(kButtonSpacing);
        for (std::size_t column = 0; column < 2; ++column) {
            const AnswerButton& spec = kAnswers[row * 2 + column];
            auto* button = new StyledButton(strings.q(spec.titleKey));
            button->setKind(answerKind(spec.outcome));
            button->setTitleSize(12);
            button->setTitleWeight(spec.weight);
            button->setFocusPolicy(Qt::NoFocus);
            button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            QObject::connect(button, &QPushButton::clicked, panel_.get(),
                             [this, outcome = spec.outcome] { answer(outcome); });
            buttons->addWidget(button, 1);
        }
        auto* rowWidget = new QWidget;
        rowWidget->setFixedWidth(kContentWidth);
        rowWidget->setLayout(buttons);
        buttons->setContentsMargins(0, 0, 0, 0);
        root->addWidget(rowWidget);
    }
}

void ApprovalPanel::render(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    title_->setText(qs(titleText(request)));
    subtitle_->setText(qs(request.agentName));

    const QString subject = qs(request.subject.empty() ? request.method : request.subject);
    subject_->setText(
        expanded_
            ? wrappedLines(unfoldedText(subject), subject_->font(), kSubjectWidth, std::nullopt)
            : wrappedLines(subject, subject_->font(), kSubjectWidth, kSubjectLines));
    const bool longSubject = needsExpand(subject.toStdString());
    expand_->setVisible(longSubject);
    expand_->setText(strings.q(expanded_ ? "approve.collapse" : "approve.expand"));

    const QString detail = qs(detailText(request));
    detail_->setText(detail);
    detail_->setVisible(!detail.isEmpty());
    timeoutBar_->setValue(timeoutBar_->maximum());
}

void ApprovalPanel::placeAndResize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    // The subject's own height, but never so tall that the answers leave the screen: past that
    // the subject scrolls inside its card.
    const int subjectHeight = subject_->sizeHint().height();
    const int limit = screen != nullptr ? screen->availableGeometry().height() / 2 : subjectHeight;
    subjectScroll_->setVerticalScrollBarPolicy(subjectHeight > limit ? Qt::ScrollBarAsNeeded
                                                                     : Qt::ScrollBarAlwaysOff);
    subjectScroll_->setFixedHeight(std::min(subjectHeight, std::max(limit, 1)));
    // The card's own layout must take the new height in before the panel measures it.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    panel_->layout()->activate();
    panel_->adjustSize();
    if (screen != nullptr)
        panel_->move(topRight(screen->availableGeometry(), panel_->size()));
}

void ApprovalPanel::show(const ApprovalRequest& request) {
    if (!panel_)
        build();
    showing_ = request;
    expanded_ = false;
    render(request);
    placeAndResize();
    panel_->refuseFocus();
    panel_->show();
    panel_->raise();
}

void ApprovalPanel::toggleExpand() {
    expanded_ = !expanded_;
    if (!showing_ || !panel_)
        return;
    render(*showing_);
    placeAndResize();
}

void ApprovalPanel::setRemaining(double seconds) {
    if (timeoutBar_ != nullptr)
        timeoutBar_->setValue(static_cast<int>(std::ceil(std::max(0.0, seconds))));
}

void ApprovalPanel::setQueueLabel(const std::string& text) {
    if (queue_ == nullptr)
        return;
    queue_->setText(qs(text));
    // An empty line would only leave a gap above the buttons.
    if (queue_->isVisibleTo(panel_.get()) == text.empty()) {
        queue_->setVisible(!text.empty());
        if (panel_->isVisible())
            placeAndResize();
    }
}

void ApprovalPanel::hide() {
    showing_.reset();
    if (panel_)
        panel_->hide();
}

void ApprovalPanel::answer(ApprovalOutcome outcome) {
    if (handler_)
        handler_(outcome);
}

}  // namespace quillory
