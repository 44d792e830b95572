#include "app/ui/gradient_badge.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

#include "app/ui/symbol_image.h"
#include "app/ui/theme.h"

namespace quillory {

GradientBadge::GradientBadge(std::string symbolName, double size, QColor tint, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbolName)), size_(size), tint_(tint) {
    const int side = static_cast<int>(std::lround(size));
    setFixedSize(side, side);
}

void GradientBadge::setSymbol(std::string symbolName) {
    if (symbolName == symbol_)
        return;
    symbol_ = std::move(symbolName);
    update();
}

void GradientBadge::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF square(0, 0, size_, size_);
    QLinearGradient gradient(square.topLeft(), square.bottomRight());
    gradient.setColorAt(0, Theme::accentA());
    gradient.setColorAt(1, Theme::accentB());
    QPainterPath shape;
    shape.addRoundedRect(square, cornerRadius(size_), cornerRadius(size_));
    painter.fillPath(shape, gradient);

    // Rendered at this screen's pixel ratio, so the symbol is sharp wherever it is shown.
    const double symbol = symbolSize(size_);
    const QImage image = SymbolImage::render(symbol_, symbol, tint_, devicePixelRatioF());
    const double offset = (size_ - symbol) / 2;
    painter.drawImage(QPointF(offset, offset), image);
}

}  // namespace quillory
