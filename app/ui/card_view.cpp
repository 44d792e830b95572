#include "app/ui/card_view.h"

#include <QEvent>
#include <QPainter>

#include <utility>

#include "app/ui/theme.h"

namespace quillory {

CardView::Colors CardView::colors(const std::optional<QColor>& tintBackground,
                                  const std::optional<QColor>& tintBorder, bool dark) {
    return Colors{tintBackground.value_or(Theme::color(Theme::Tone::control, dark)),
                  tintBorder.value_or(Theme::color(Theme::Tone::separator, dark))};
}

CardView::CardView(QWidget* parent) : QWidget(parent) {}

void CardView::setTint(std::optional<QColor> background, std::optional<QColor> border) {
    tintBackground_ = std::move(background);
    tintBorder_ = std::move(border);
    update();
}

CardView::Colors CardView::currentColors() const {
    return colors(tintBackground_, tintBorder_, Theme::isDark(palette()));
}

void CardView::paintEvent(QPaintEvent*) {
    const Colors look = currentColors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(look.border, 1));
    painter.setBrush(look.background);
    // The 1-point border lies inside the bounds.
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius,
                            kCornerRadius);
}

void CardView::changeEvent(QEvent* event) {
    // The colours are resolved at every paint; a new palette only needs a repaint.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        update();
    QWidget::changeEvent(event);
}

}  // namespace quillory
