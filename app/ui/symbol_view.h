#pragma once
// One symbol in one colour, at a size in points, drawn for the pixel ratio of the screen it is on.

#include <string>

#include <QColor>
#include <QWidget>

namespace quillory {

class SymbolView : public QWidget {
public:
    SymbolView(std::string symbolName, double points, QColor tint, QWidget* parent = nullptr);

    const std::string& symbol() const { return symbol_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    double points_;
    QColor tint_;
};

}  // namespace quillory
