#include "app/ui/symbol_view.h"

#include <QPainter>

#include <cmath>
#include <utility>

#include "app/ui/symbol_image.h"

namespace quillory {

SymbolView::SymbolView(std::string symbolName, double points, QColor tint, QWidget* parent)
    : QWidget(parent), symbol_(std::move(symbolName)), points_(points), tint_(tint) {
    const int side = static_cast<int>(std::ceil(points));
    setFixedSize(side, side);
}

void SymbolView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.drawImage(QPointF(0, 0),
                      SymbolImage::render(symbol_, points_, tint_, devicePixelRatioF()));
}

}  // namespace quillory
