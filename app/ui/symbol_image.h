#pragma once
// Quillory's own symbols (the hand of a request, the check mark of a connection, the pause
// sign of the paused banner), drawn from
// SVG in one colour. They are rendered for the device pixel ratio they are drawn at, so they
// stay sharp on every screen.

#include <optional>
#include <string_view>

#include <QColor>
#include <QImage>
#include <QString>

namespace quillory::SymbolImage {

// The resource of a symbol by its name ("hand.raised.fill", "checkmark", "pause.fill"); none
// for others.
std::optional<QString> resource(std::string_view name);

// The symbol in a square of `points` points at device pixel ratio dpr, every pixel in `tint`
// (with the symbol's coverage as alpha). A null image for an unknown name.
QImage render(std::string_view name, double points, const QColor& tint, double dpr);

}  // namespace quillory::SymbolImage
