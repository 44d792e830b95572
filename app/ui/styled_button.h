#pragma once
// A flat, rounded button in one of three kinds: filled with a colour (white title), tinted with
// a colour (faint background, coloured border and title), or outline (the control colour with a
// separator border). Colours follow the light or dark palette at every paint. A button the
// keyboard has given the focus wears a blue ring.
//
// Two departures keep titles readable: on a light fill (the green accent) the title is a deep
// shade of the fill instead of white, and a tinted title on a light window is a darker shade of
// its colour (the bright brand colours on white are too faint to read).

#include <variant>

#include <QColor>
#include <QFont>
#include <QPushButton>

namespace quillory {

class StyledButton : public QPushButton {
public:
    static constexpr double kCornerRadius = 10;

    struct Filled {
        QColor color;
        bool operator==(const Filled&) const = default;
    };
    struct Tinted {
        QColor color;
        bool operator==(const Tinted&) const = default;
    };
    struct Outline {
        bool operator==(const Outline&) const = default;
    };
    using Kind = std::variant<Filled, Tinted, Outline>;

    struct Look {
        QColor background;
        QColor border;
        double borderWidth = 0;
        QColor title;
        bool operator==(const Look&) const = default;
    };
    static Look look(const Kind& kind, bool dark);
    // The title colour on a fill of that colour: white, or a deep shade of it on a light fill.
    static QColor titleOnFill(const QColor& fill);

    explicit StyledButton(const QString& title = {}, QWidget* parent = nullptr);

    void setKind(Kind kind);
    void setTitleSize(double points);
    void setTitleWeight(QFont::Weight weight);
    const Kind& kind() const { return kind_; }
    double titleSize() const { return titleSize_; }
    QFont::Weight titleWeight() const { return titleWeight_; }
    // The look as drawn now, for the current palette.
    Look currentLook() const;
    // Whether the focus ring is drawn: the button has the focus and the keyboard moved it there.
    bool showsFocus() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyStyle();

    Kind kind_ = Outline{};
    double titleSize_ = 13;
    QFont::Weight titleWeight_ = QFont::DemiBold;
};

}  // namespace quillory
