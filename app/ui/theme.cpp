#include "app/ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QWidget>

#include <array>
#include <cmath>
#include <utility>

namespace quillory::Theme {

namespace {

struct TonePair {
    Tone tone;
    QColor light;
    QColor dark;
};

// Chosen so that secondary and tertiary text keep readable contrast on both window colours.
const std::array<TonePair, 6>& tonePairs() {
    static const std::array<TonePair, 6> pairs{{
        {Tone::label, QColor(0, 0, 0, 217), QColor(255, 255, 255, 224)},
        {Tone::secondaryLabel, QColor(0, 0, 0, 150), QColor(255, 255, 255, 158)},
        {Tone::tertiaryLabel, QColor(0, 0, 0, 112), QColor(255, 255, 255, 115)},
        {Tone::control, QColor(255, 255, 255), QColor(255, 255, 255, 20)},
        {Tone::separator, QColor(0, 0, 0, 31), QColor(255, 255, 255, 41)},
        {Tone::panel, QColor(246, 246, 246), QColor(40, 40, 42)},
    }};
    return pairs;
}

// Re-applies a widget's colours on the two palette events; a child of the widget, so it goes
// with it.
class Follower : public QObject {
public:
    Follower(QWidget* widget, std::function<void(QWidget*)> apply)
        : QObject(widget), widget_(widget), apply_(std::move(apply)) {
        widget->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == widget_ && (event->type() == QEvent::PaletteChange ||
                                   event->type() == QEvent::ApplicationPaletteChange)) {
            apply_(widget_);
        }
        return false;
    }

private:
    QWidget* widget_;
    std::function<void(QWidget*)> apply_;
};

// Point sizes are given as device-independent pixels; Qt's points are 1/72 inch at the logical
// resolution of 96 dots per inch.
constexpr double kPixelsPerPoint = 72.0 / 96.0;

}  // namespace

QColor accentA() {
    return QColor::fromRgbF(0.31f, 0.88f, 0.63f);
}
QColor accentB() {
    return QColor::fromRgbF(0.37f, 0.72f, 1.0f);
}
QColor danger() {
    return QColor::fromRgbF(0.94f, 0.36f, 0.36f);
}

bool isDark(const QPalette& palette) {
    return palette.color(QPalette::Window).lightness() < 128;
}

QColor color(Tone tone, bool dark) {
    for (const TonePair& pair : tonePairs()) {
        if (pair.tone == tone)
            return dark ? pair.dark : pair.light;
    }
    return {};
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(color.alphaF() * alpha));
    return color;
}

double luminance(const QColor& color) {
    const auto linear = [](float channel) {
        return channel <= 0.04045f ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(color.redF()) + 0.7152 * linear(color.greenF()) +
           0.0722 * linear(color.blueF());
}

QFont font(double points, QFont::Weight weight) {
    QFont f = QApplication::font();
    f.setPointSizeF(points * kPixelsPerPoint);
    f.setWeight(weight);
    return f;
}

QFont monospaceFont(double points, QFont::Weight weight) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setPointSizeF(points * kPixelsPerPoint);
    f.setWeight(weight);
    return f;
}

void follow(QWidget* widget, std::function<void(QWidget*)> apply) {
    apply(widget);
    new Follower(widget, std::move(apply));
}

void setTextTone(QWidget* widget, Tone tone) {
    follow(widget, [tone](QWidget* w) { setTextColor(w, color(tone, w->palette())); });
}

void setTextColor(QWidget* widget, const QColor& textColor) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, textColor);
    palette.setColor(QPalette::Text, textColor);
    palette.setColor(QPalette::ButtonText, textColor);
    // Setting the same colours again is a no-op in Qt, so following cannot loop.
    widget->setPalette(palette);
}

QLabel* makeLabel(const QString& text, double points, QFont::Weight weight, Tone tone, bool wrap) {
    auto* label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font(points, weight));
    label->setWordWrap(wrap);
    setTextTone(label, tone);
    return label;
}

}  // namespace quillory::Theme
