#pragma once
// A rounded square with a diagonal gradient from the green to the blue brand colour and one
// symbol in its middle: the mark at the top left of the approval panel and the main window.

#include <string>

#include <QColor>
#include <QWidget>

namespace quillory {

class GradientBadge : public QWidget {
public:
    // size: the side of the square in points; tint: the symbol's colour.
    GradientBadge(std::string symbolName, double size, QColor tint, QWidget* parent = nullptr);

    // The badge's geometry for a side of `size` points.
    static double cornerRadius(double size) { return 0.28 * size; }
    static double symbolSize(double size) { return 0.42 * size; }

    void setSymbol(std::string symbolName);
    const std::string& symbol() const { return symbol_; }
    double badgeSize() const { return size_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    double size_;
    QColor tint_;
};

}  // namespace quillory
