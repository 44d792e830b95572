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
#include <QStyle>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "app/requests/approval_panel_controller.h"
#include "app/ui/card_view.h"
#include "app/ui/gradient_badge.h"
#include "app/text/strings.h"
#include "app/text/visible_text.h"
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
constexpr int kDetailSpacing = 7;

// A method's title, what the agent wants in words, is the strings table's "approve.title."
// and the method; a method without one is named as it is.
constexpr std::string_view kMethodTitlePrefix = "approve.title.";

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

struct Wrapped {
    QString text;
    bool cut = false;  // lines were left out (maxLines)
};

// text broken into the lines it takes at `width`, each line ended explicitly (so the label shows
// exactly these lines, long words broken too). Each piece between line feeds starts a line; the
// lines it goes on to begin with "↪ ", and with markEnds every piece but the last ends in " ⏎",
// so a wrapped line never looks like a new one and the user sees where each line ends. With a
// maxLines limit only that many lines are kept, the last ending in "…" when text goes on (or
// when the caller says it does: goesOn).
Wrapped wrappedLines(const QString& text, const QFont& font, int width, bool markEnds,
                     std::optional<int> maxLines, bool goesOn = false) {
    const QFontMetricsF metrics(font);
    const QString continuation = qs(std::string(kContinuationMark)) + QLatin1Char(' ');
    const QString lineEnd = QLatin1Char(' ') + qs(std::string(kLineEndMark));
    const qreal continuationWidth = metrics.horizontalAdvance(continuation);
    const qreal endWidth = markEnds ? metrics.horizontalAdvance(lineEnd) : 0;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    // Spaces count towards a line's width, so that none hang past the edge unseen.
    option.setFlags(QTextOption::IncludeTrailingSpaces);

    QStringList lines;
    bool cut = false;
    const QStringList pieces = text.split(QLatin1Char('\n'));
    for (qsizetype p = 0; p < pieces.size() && !cut; ++p) {
        const QString& piece = pieces[p];
        const bool lastPiece = p + 1 == pieces.size();
        if (maxLines && lines.size() == *maxLines) {
            cut = true;
            break;
        }
        if (piece.isEmpty()) {
            lines << QString();
        } else {
            QTextLayout layout(piece, font);
            layout.setTextOption(option);
            layout.beginLayout();
            bool first = true;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                if (maxLines && lines.size() == *maxLines) {
                    cut = true;
                    break;
                }
                line.setLineWidth(width - endWidth - (first ? 0 : continuationWidth));
                lines << (first ? QString() : continuation) +
                             piece.mid(line.textStart(), line.textLength());
                first = false;
            }
            layout.endLayout();
        }
        if (markEnds && !lastPiece && !cut)
            lines.back() += lineEnd;
    }
    cut = cut || goesOn;
    if (cut && !lines.isEmpty()) {
        QString& last = lines.back();
        const QString ellipsis(QChar(0x2026));
        while (!last.isEmpty() && metrics.horizontalAdvance(last + ellipsis) > width)
            last.chop(1);
        last += ellipsis;
    }
    return {lines.join(QLatin1Char('\n')), cut};
}

// The subject folded: as many lines as the panel shows folded, laying out only a prefix that
// surely fills them, however long the subject.
Wrapped foldedSubject(const std::string& subject, const QFont& font, int width) {
    const QFontMetricsF metrics(font);
    const double narrowest = std::max(1.0, metrics.horizontalAdvance(QLatin1Char('.')));
    const auto perLine = static_cast<std::size_t>(width / narrowest) + 2;
    const VisibleCut prefix =
        visibleCut(subject, TextForm::lines, (ApprovalPanel::kSubjectLines + 2) * perLine);
    return wrappedLines(qs(prefix.shown), font, width, true, ApprovalPanel::kSubjectLines,
                        prefix.more != 0);
}

std::string oneLine(std::string_view text, std::size_t limit) {
    return visibleClip(text, TextForm::oneLine, limit);
}

// "Label: value", the value in its one-line visible form, cut at limit.
std::string labelled(std::string_view key, std::string_view value, std::size_t limit) {
    return Strings::shared().labelled(key, oneLine(value, limit));
}

bool isRisky(const ApprovalRequest& request, const std::string& name) {
    return std::find(request.riskyNames.begin(), request.riskyNames.end(), name) !=
           request.riskyNames.end();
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
    const std::string titleKey = std::string(kMethodTitlePrefix).append(request.method);
    if (Strings::entry(titleKey) != nullptr)
        return strings.s(titleKey);
    return Strings::format(strings.s("approve.titleOther"),
                           {oneLine(request.method, kNameCharacters)});
}

std::string ApprovalPanel::subtitleText(const ApprovalRequest& request) {
    return oneLine(request.agentName, kNameCharacters) + " · " +
           oneLine(request.method, kNameCharacters);
}

std::string ApprovalPanel::detailText(const ApprovalRequest& request, std::size_t valueLimit) {
    std::vector<std::string> lines;
    if (request.cwd && !request.cwd->empty())
        lines.push_back(labelled("approve.cwd", *request.cwd, valueLimit));
    if (request.shell)
        lines.push_back(labelled("approve.shell", *request.shell, valueLimit));
    if (!request.env.empty()) {
        lines.push_back(Strings::shared().labelled("approve.env"));
        for (const auto& [name, value] : request.env) {
            // Marked at the start of the line, where a long value cannot push it out of sight.
            lines.push_back((isRisky(request, name) ? "⚠ " : "  ") +
                            oneLine(name, kNameCharacters) + "=" + oneLine(value, valueLimit));
        }
    }
    if (request.fromIP && !request.fromIP->empty())
        lines.push_back(labelled("approve.from", *request.fromIP, kNameCharacters));
    std::string text;
    for (const std::string& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

std::string ApprovalPanel::warningText(const ApprovalRequest& request) {
    std::string names;
    for (const std::string& name : request.riskyNames)
        names += (names.empty() ? "" : ", ") + oneLine(name, kNameCharacters);
    if (names.empty())
        return {};
    const Strings& strings = Strings::shared();
    return "⚠ " + Strings::format(strings.s("text.labelled"), {names, strings.s("approve.risky")});
}

std::string ApprovalPanel::hourScopeText(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    if (request.method == "run")
        return strings.s("approve.hourScope.run");
    return Strings::format(strings.s("approve.hourScope"),
                           {oneLine(request.method, kNameCharacters)});
}

StyledButton* ApprovalPanel::answerButton(ApprovalOutcome outcome) const {
    for (std::size_t i = 0; i < kAnswers.size(); ++i) {
        if (kAnswers[i].outcome == outcome)
            return answers_[i];
    }
    return nullptr;
}

void ApprovalPanel::build() {
    panel_ = std::make_unique<Window>([this](ApprovalOutcome outcome) { answer(outcome); });
    const Strings& strings = Strings::shared();

    badge_ = new GradientBadge("hand.raised.fill", kBadgeSize, Qt::white);
    title_ = Theme::makeLabel({}, 13.5, QFont::Bold, Theme::Tone::label);
    title_->setWordWrap(true);
    title_->setFixedWidth(kTextWidth);
    // Not wrapped by the label: the lines are broken beforehand (wrappedLines).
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
    subject_ = new QLabel;
    subject_->setTextFormat(Qt::PlainText);
    subject_->setFont(Theme::monospaceFont(11));
    subject_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    subject_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Theme::setTextTone(subject_, Theme::Tone::label);
    subject_->setAutoFillBackground(false);
    // What the command runs with belongs to it: in the same card, under a thin rule.
    detailRule_ = new QWidget;
    detailRule_->setFixedHeight(1);
    detailRule_->setAutoFillBackground(true);
    Theme::follow(detailRule_, [](QWidget* rule) {
        QPalette palette = rule->palette();
        palette.setColor(QPalette::Window, Theme::color(Theme::Tone::separator, palette));
        rule->setPalette(palette);
    });
    detail_ = new QLabel;
    detail_->setTextFormat(Qt::PlainText);
    detail_->setFont(Theme::monospaceFont(10.5));
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Theme::setTextTone(detail_, Theme::Tone::secondaryLabel);
    cardContent_ = new QWidget;
    auto* content = new QVBoxLayout(cardContent_);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(kDetailSpacing);
    content->addWidget(subject_);
    content->addWidget(detailRule_);
    content->addWidget(detail_);
    subjectScroll_ = new QScrollArea;
    subjectScroll_->setFrameShape(QFrame::NoFrame);
    subjectScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    subjectScroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    subjectScroll_->setWidgetResizable(true);
    subjectScroll_->setWidget(cardContent_);
    // The card draws the background (setWidget turns the widget's own on).
    subjectScroll_->viewport()->setAutoFillBackground(false);
    cardContent_->setAutoFillBackground(false);
    auto* card = new QVBoxLayout(commandCard_);
    card->setContentsMargins(kCardInsetX, kCardInsetY, kCardInsetX, kCardInsetY);
    card->addWidget(subjectScroll_);

    expand_ = new StyledButton;
    expand_->setTitleSize(10.5);
    expand_->setTitleWeight(QFont::Medium);
    expand_->setFocusPolicy(Qt::NoFocus);
    expand_->hide();
    QObject::connect(expand_, &QPushButton::clicked, panel_.get(), [this] { toggleExpand(); });

    warning_ = Theme::makeLabel({}, 10.5, QFont::DemiBold, Theme::Tone::label, true);
    Theme::setTextColor(warning_, Theme::danger());
    warning_->setFixedWidth(kContentWidth);
    warning_->hide();
    timeoutBar_ = new QProgressBar;
    timeoutBar_->setRange(0, static_cast<int>(ApprovalPanelController::kAnswerTime.count()));
    timeoutBar_->setTextVisible(false);
    timeoutBar_->setFixedSize(kContentWidth, kBarHeight);
    Theme::follow(timeoutBar_, [](QWidget* bar) {
        QPalette palette = bar->palette();
        palette.setColor(QPalette::Highlight, Theme::accentA());
        bar->setPalette(palette);
    });
    countdown_ = Theme::makeLabel({}, 10.5, QFont::Normal, Theme::Tone::tertiaryLabel);
    queue_ = Theme::makeLabel({}, 10.5, QFont::Normal, Theme::Tone::tertiaryLabel);
    queue_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    queue_->hide();

    auto* root = new QVBoxLayout(panel_.get());
    root->setContentsMargins(kInset, kInset, kInset, kInset);
    root->setSpacing(kSpacing);
    root->setSizeConstraint(QLayout::SetFixedSize);
    root->addLayout(header);
    root->addWidget(commandCard_);
    root->addWidget(expand_, 0, Qt::AlignLeft);
    root->addWidget(warning_);
    // The seconds left and the queue line sit close under the bar.
    auto* underBar = new QHBoxLayout;
    underBar->setSpacing(kSpacing);
    underBar->addWidget(countdown_, 1);
    underBar->addWidget(queue_);
    auto* countdown = new QVBoxLayout;
    countdown->setSpacing(4);
    countdown->addWidget(timeoutBar_);
    countdown->addLayout(underBar);
    root->addLayout(countdown);
    for (std::size_t row = 0; row < 2; ++row) {
        auto* buttons = new QHBoxLayout;
        buttons->setSpacing(kButtonSpacing);
        for (std::size_t column = 0; column < 2; ++column) {
            const std::size_t index = row * 2 + column;
            const AnswerButton& spec = kAnswers[index];
            auto* button = new StyledButton(strings.q(spec.titleKey));
            button->setKind(answerKind(spec.outcome));
            button->setTitleSize(12);
            button->setTitleWeight(spec.weight);
            button->setFocusPolicy(Qt::NoFocus);
            button->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            QObject::connect(button, &QPushButton::clicked, panel_.get(),
                             [this, outcome = spec.outcome] { answer(outcome); });
            buttons->addWidget(button, 1);
            answers_[index] = button;
        }
        auto* rowWidget = new QWidget;
        rowWidget->setFixedWidth(kContentWidth);
        rowWidget->setLayout(buttons);
        buttons->setContentsMargins(0, 0, 0, 0);
        root->addWidget(rowWidget);
    }
    const QString always = strings.q("approve.alwaysScope");
    answerButton(ApprovalOutcome::always)->setToolTip(always);
    answerButton(ApprovalOutcome::always)->setAccessibleDescription(always);
    // What an hour lets through is said under the answers, before the user gives one.
    hourScope_ = Theme::makeLabel({}, 10, QFont::Normal, Theme::Tone::tertiaryLabel, true);
    hourScope_->setFixedWidth(kContentWidth);
    root->addWidget(hourScope_);
}

void ApprovalPanel::fillCard(const ApprovalRequest& request, int width) {
    const std::string& subject = request.subject.empty() ? request.method : request.subject;
    const QFont& font = subject_->font();
    if (expanded_) {
        const VisibleCut cut = visibleCut(subject, TextForm::lines, kUnfoldedCharacters);
        QString text = wrappedLines(qs(cut.shown), font, width, true, std::nullopt).text;
        if (cut.more != 0) {
            const std::string note =
                cutNote(cut.more) + "\n" + Strings::shared().s("approve.seeWhole");
            text +=
                QLatin1Char('\n') + wrappedLines(qs(note), font, width, false, std::nullopt).text;
        }
        subject_->setText(text);
    } else {
        subject_->setText(foldedSubject(subject, font, width).text);
    }
    const QString detail =
        qs(detailText(request, expanded_ ? kUnfoldedCharacters : kFoldedValueCharacters));
    detail_->setText(wrappedLines(detail, detail_->font(), width, false, std::nullopt).text);
    detail_->setVisible(!detail.isEmpty());
    detailRule_->setVisible(!detail.isEmpty());
}

bool ApprovalPanel::foldable(const ApprovalRequest& request) const {
    const std::string& subject = request.subject.empty() ? request.method : request.subject;
    return needsExpand(subject) || foldedSubject(subject, subject_->font(), kSubjectWidth).cut ||
           detailText(request, kFoldedValueCharacters) != detailText(request, kUnfoldedCharacters);
}

void ApprovalPanel::render(const ApprovalRequest& request) {
    const Strings& strings = Strings::shared();
    title_->setText(qs(titleText(request)));
    subtitle_->setText(
        wrappedLines(qs(subtitleText(request)), subtitle_->font(), kTextWidth, false, std::nullopt)
            .text);

    fillCard(request, kSubjectWidth);
    expand_->setVisible(foldable(request));
    expand_->setText(strings.q(expanded_ ? "approve.collapse" : "approve.expand"));

    const QString warning = qs(warningText(request));
    warning_->setText(warning);
    warning_->setVisible(!warning.isEmpty());
    const QString scope = qs(hourScopeText(request));
    const QString scopeTip = scope + QLatin1Char(' ') + strings.q("approve.hourEnds");
    hourScope_->setText(scope);
    answerButton(ApprovalOutcome::hour)->setToolTip(scopeTip);
    answerButton(ApprovalOutcome::hour)->setAccessibleDescription(scopeTip);
    setRemaining(timeoutBar_->maximum());
}

void ApprovalPanel::placeAndResize() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr && !QGuiApplication::screens().isEmpty())
        screen = QGuiApplication::screens().first();
    // The card's own height, but never so tall that the answers leave the screen: past that
    // it scrolls, its lines broken again to leave room for the scroll bar.
    const auto contentHeight = [this] {
        cardContent_->layout()->activate();
        return cardContent_->sizeHint().height();
    };
    int height = contentHeight();
    const int limit = screen != nullptr ? screen->availableGeometry().height() / 2 : height;
    const bool scrolls = height > limit;
    if (scrolls && showing_) {
        fillCard(*showing_,
                 kSubjectWidth - subjectScroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent));
        height = contentHeight();
    }
    subjectScroll_->setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAlwaysOn
                                                       : Qt::ScrollBarAlwaysOff);
    subjectScroll_->setFixedHeight(std::min(height, std::max(limit, 1)));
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
    if (timeoutBar_ == nullptr)
        return;
    const int left = static_cast<int>(std::ceil(std::max(0.0, seconds)));
    timeoutBar_->setValue(left);
    // Said in words too, for people and for screen readers, which cannot read a bar's length.
    const QString words = qs(Strings::format(Strings::shared().s("approve.timeout"), {left}));
    countdown_->setText(words);
    timeoutBar_->setAccessibleName(words);
}

void ApprovalPanel::setQueueLabel(const std::string& text) {
    if (queue_ == nullptr)
        return;
    queue_->setText(qs(text));
    queue_->setVisible(!text.empty());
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
