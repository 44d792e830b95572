#include "app/ui/styled_button.h"

#include <QEvent>
#include <QPainter>
#include <QStyleOptionButton>

#include <algorithm>
#include <utility>

#include "app/ui/theme.h"

namespace quillory {

namespace {

constexpr int kHorizontalPadding = 14;
constexpr int kVerticalPadding = 7;
constexpr int kMinimumHeight = 28;
// Above this luminance white text is hard to read on the fill.
constexpr double kLightFill = 0.45;
constexpr double kFocusRingWidth = 2;
constexpr int kDeepShadeOfFill = 420;         // QColor::darker factor
constexpr int kLightTintedTitleDarker = 155;  // QColor::darker factor

struct LookOf {
    bool dark;
    StyledButton::Look operator()(const StyledButton::Filled& k) const {
        return {k.color, k.color, 0, StyledButton::titleOnFill(k.color)};
    }
    StyledButton::Look operator()(const StyledButton::Tinted& k) const {
        return {Theme::withAlpha(k.color, 0.14), Theme::withAlpha(k.color, 0.40), 1,
                dark ? k.color : k.color.darker(kLightTintedTitleDarker)};
    }
    StyledButton::Look operator()(const StyledButton::Outline&) const {
        return {Theme::color(Theme::Tone::control, dark),
                Theme::color(Theme::Tone::separator, dark), 1,
                Theme::color(Theme::Tone::label, dark)};
    }
};

}  // namespace

QColor StyledButton::titleOnFill(const QColor& fill) {
    return Theme::luminance(fill) > kLightFill ? fill.darker(kDeepShadeOfFill) : QColor(Qt::white);
}

StyledButton::Look StyledButton::look(const Kind& kind, bool dark) {
    return std::visit(LookOf{dark}, kind);
}

StyledButton::StyledButton(const QString& title, QWidget* parent) : QPushButton(title, parent) {
    setFlat(true);
    setCheckable(false);  // momentary: never stays pressed
    setCursor(Qt::PointingHandCursor);
    applyStyle();
}

void StyledButton::setKind(Kind kind) {
    kind_ = std::move(kind);
    applyStyle();
}

void StyledButton::setTitleSize(double points) {
    titleSize_ = points;
    applyStyle();
}

void StyledButton::setTitleWeight(QFont::Weight weight) {
    titleWeight_ = weight;
    applyStyle();
}

StyledButton::Look StyledButton::currentLook() const {
    return look(kind_, Theme::isDark(palette()));
}

void StyledButton::applyStyle() {
    setFont(Theme::font(titleSize_, titleWeight_));
    updateGeometry();
    update();
}

QSize StyledButton::sizeHint() const {
    const QFontMetrics metrics(font());
    const int width = metrics.horizontalAdvance(text()) + 2 * kHorizontalPadding;
    const int height = std::max(kMinimumHeight, metrics.height() + 2 * kVerticalPadding);
    return {width, height};
}

QSize StyledButton::minimumSizeHint() const {
    return sizeHint();
}

void StyledButton::paintEvent(QPaintEvent*) {
    const Look look = currentLook();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        painter.setOpacity(0.45);
    const QRectF bounds = QRectF(rect()).adjusted(look.borderWidth / 2, look.borderWidth / 2,
                                                  -look.borderWidth / 2, -look.borderWidth / 2);
    painter.setPen(look.borderWidth > 0 ? QPen(look.border, look.borderWidth) : QPen(Qt::NoPen));
    painter.setBrush(look.background);
    painter.drawRoundedRect(bounds, kCornerRadius, kCornerRadius);
    if (isDown()) {
        // A pressed button darkens (light) or lightens (dark) while held.
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::isDark(palette()) ? QColor(255, 255, 255, 36)
                                                  : QColor(0, 0, 0, 28));
        painter.drawRoundedRect(bounds, kCornerRadius, kCornerRadius);
    }
    if (showsFocus()) {
        painter.setPen(QPen(Theme::accentB(), kFocusRingWidth));
        painter.setBrush(Qt::NoBrush);
        const double inset = kFocusRingWidth / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(inset, inset, -inset, -inset),
                                kCornerRadius - inset, kCornerRadius - inset);
    }
    painter.setPen(look.title);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter | Qt::TextSingleLine, text());
}

bool StyledButton::showsFocus() const {
    // As the desktop styles do: a ring only once the keyboard has moved the focus.
    QStyleOptionButton option;
    initStyleOption(&option);
    return option.state.testFlag(QStyle::State_HasFocus) &&
           option.state.testFlag(QStyle::State_KeyboardFocusChange);
}

void StyledButton::changeEvent(QEvent* event) {
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        update();
    QPushButton::changeEvent(event);
}

}  // namespace quillory
