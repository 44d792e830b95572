#pragma once
// A rounded, bordered panel that holds other widgets (give it a layout). Its background and
// border follow the light or dark palette unless tinted.

#include <optional>

#include <QColor>
#include <QWidget>

namespace quillory {

class CardView : public QWidget {
public:
    static constexpr double kCornerRadius = 14;

    struct Colors {
        QColor background;
        QColor border;
        bool operator==(const Colors&) const = default;
    };
    // Background: the tint or the control colour; border: the tint or the separator colour.
    static Colors colors(const std::optional<QColor>& tintBackground,
                         const std::optional<QColor>& tintBorder, bool dark);

    explicit CardView(QWidget* parent = nullptr);

    void setTint(std::optional<QColor> background, std::optional<QColor> border);
    // The colours as drawn now, for the current palette.
    Colors currentColors() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    std::optional<QColor> tintBackground_;
    std::optional<QColor> tintBorder_;
};

}  // namespace quillory
