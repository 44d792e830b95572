#include "app/ui/symbol_image.h"

#include <QPainter>
#include <QSvgRenderer>

#include <array>
#include <cmath>
#include <utility>

namespace quillory::SymbolImage {

namespace {

constexpr std::array<std::pair<std::string_view, const char*>, 3> kSymbols{{
    {"hand.raised.fill", ":/icons/symbol-hand-raised-fill.svg"},
    {"checkmark", ":/icons/symbol-checkmark.svg"},
    {"pause.fill", ":/icons/symbol-pause-fill.svg"},
}};

}  // namespace

std::optional<QString> resource(std::string_view name) {
    for (const auto& [symbol, path] : kSymbols) {
        if (symbol == name)
            return QString::fromLatin1(path);
    }
    return std::nullopt;
}

QImage render(std::string_view name, double points, const QColor& tint, double dpr) {
    const std::optional<QString> path = resource(name);
    if (!path || points <= 0 || dpr <= 0)
        return {};
    QSvgRenderer svg(*path);
    const int pixels = static_cast<int>(std::ceil(points * dpr));
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, pixels, pixels));
    // Keep the shape, take the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), tint);
    painter.end();
    image.setDevicePixelRatio(dpr);
    return image;
}

}  // namespace quillory::SymbolImage
