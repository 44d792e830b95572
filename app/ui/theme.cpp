#include "app/ui/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QLabel>
#include <QWidget>

#include <array>
#include <cmath>
#include <utility>
#include <vector>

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

// The combo box's arrow in the secondary label tone, for a light and for a dark window.
constexpr const char* kArrowForLight = ":/icons/control-arrow-light.svg";
constexpr const char* kArrowForDark = ":/icons/control-arrow-dark.svg";

// The form controls' style sheet. "@arrow" stands for the arrow's file, each other "@name" for
// a colour of controlColors. Sizes are in device-independent pixels; a focused control's border
// grows by the pixel its padding loses, so nothing inside moves.
constexpr const char* kControlStyleSheet = R"(
QLineEdit, QPlainTextEdit, QComboBox {
    color: @text;
    background-color: @field;
    border: 1px solid @border;
    border-radius: 8px;
    selection-color: @text;
    selection-background-color: @selection;
}
QLineEdit, QComboBox { padding: 4px 8px; }
QPlainTextEdit { padding: 3px; }
QLineEdit:focus, QComboBox:focus, QComboBox:on { border: 2px solid @focus; padding: 3px 7px; }
QPlainTextEdit:focus { border: 2px solid @focus; padding: 2px; }
QLineEdit:disabled, QPlainTextEdit:disabled, QComboBox:disabled {
    color: @disabledText;
    background-color: @disabledField;
}
QComboBox { combobox-popup: 0; }
QComboBox::drop-down { border: none; width: 24px; }
QComboBox::down-arrow { image: url(@arrow); width: 12px; height: 12px; }
QComboBox QAbstractItemView {
    color: @text;
    background-color: @popup;
    border: 1px solid @border;
    padding: 4px;
    outline: none;
}
QComboBox QAbstractItemView::item { min-height: 24px; padding: 0 6px; border-radius: 6px; }
QComboBox QAbstractItemView::item:selected { color: @text; background-color: @selection; }
QCheckBox { color: @text; spacing: 8px; }
QCheckBox:disabled { color: @disabledText; }
QCheckBox::indicator {
    width: 14px;
    height: 14px;
    border: 1px solid @box;
    border-radius: 4px;
    background-color: @field;
}
QCheckBox::indicator:checked {
    border-color: @checked;
    background-color: @checked;
    image: url(:/icons/symbol-checkmark.svg);
}
QCheckBox::indicator:disabled { border-color: @border; background-color: @disabledField; }
QCheckBox::indicator:checked:disabled {
    border-color: @disabledChecked;
    background-color: @disabledChecked;
}
QCheckBox::indicator:focus { width: 12px; height: 12px; border: 2px solid @focus; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 3px 3px 3px 1px; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 1px 3px 3px 3px; }
QScrollBar::handle { background-color: @scroller; border-radius: 3px; }
QScrollBar::handle:vertical { min-height: 24px; }
QScrollBar::handle:horizontal { min-width: 24px; }
QScrollBar::handle:hover, QScrollBar::handle:pressed { background-color: @hoveredScroller; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }
QScrollBar::add-page, QScrollBar::sub-page { background: none; }
QAbstractScrollArea::corner { background: transparent; }
)";

struct ControlColor {
    const char* name;
    QColor color;
};

std::vector<ControlColor> controlColors(bool dark) {
    return {
        {"@text", color(Tone::label, dark)},
        {"@disabledText", color(Tone::tertiaryLabel, dark)},
        {"@field", color(Tone::control, dark)},
        {"@disabledField", withAlpha(color(Tone::control, dark), 0.5)},
        {"@border", color(Tone::separator, dark)},
        // A check box's edge keeps 3:1 contrast with the window, as a control's edge must.
        {"@box", color(Tone::secondaryLabel, dark)},
        {"@checked", accentA()},
        {"@disabledChecked", withAlpha(accentA(), 0.4)},
        {"@focus", accentB()},
        {"@selection", withAlpha(accentB(), 0.35)},
        // The list is a window of its own: an opaque colour, not the see-through control one.
        {"@popup", color(Tone::panel, dark)},
        {"@scroller", color(Tone::tertiaryLabel, dark)},
        {"@hoveredScroller", color(Tone::secondaryLabel, dark)},
    };
}

QString styleSheetColor(const QColor& c) {
    return QStringLiteral("rgba(%1, %2, %3, %4)")
        .arg(c.red())
        .arg(c.green())
        .arg(c.blue())
        .arg(c.alpha());
}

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

QString controlStyleSheet(bool dark) {
    QString sheet = QString::fromLatin1(kControlStyleSheet);
    sheet.replace(QStringLiteral("@arrow"),
                  QString::fromLatin1(dark ? kArrowForDark : kArrowForLight));
    // No name is the start of another, so the order of replacing does not matter.
    for (const ControlColor& c : controlColors(dark))
        sheet.replace(QLatin1String(c.name), styleSheetColor(c.color));
    return sheet;
}

void styleControls(QWidget* window) {
    follow(window, [](QWidget* w) {
        const bool dark = isDark(w->palette());
        QPalette palette = w->palette();
        palette.setColor(QPalette::PlaceholderText, color(Tone::tertiaryLabel, dark));
        w->setPalette(palette);
        const QString sheet = controlStyleSheet(dark);
        // A new style sheet re-polishes every child; only a change of look is worth that.
        if (w->styleSheet() != sheet)
            w->setStyleSheet(sheet);
    });
}

}  // namespace quillory::Theme
