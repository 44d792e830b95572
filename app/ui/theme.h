#pragma once
// The shared look of Quillory's windows: three brand colours, the light and dark colours that
// stand in for the desktop's control, separator and label colours, and the fonts in points.
//
// Qt 6.4 has no colour-scheme hint, so "dark" is read from a palette's window colour. Widgets
// that take a colour from here re-apply it when their palette changes (follow), so a switch of
// the desktop's palette re-resolves every colour. Main thread only.

#include <functional>

#include <QColor>
#include <QFont>
#include <QPalette>

class QLabel;
class QString;
class QWidget;

namespace quillory::Theme {

QColor accentA();  // green: the badge gradient's start, filled primary buttons
QColor accentB();  // blue: the badge gradient's end
QColor danger();   // refusals and the paused state

// The roles of text and surfaces whose colour differs between light and dark.
enum class Tone { label, secondaryLabel, tertiaryLabel, control, separator, panel };

bool isDark(const QPalette& palette);
QColor color(Tone tone, bool dark);
inline QColor color(Tone tone, const QPalette& palette) {
    return color(tone, isDark(palette));
}
QColor withAlpha(QColor color, double alpha);
// Relative luminance (0 black … 1 white), to pick a title colour that stays readable on a fill.
double luminance(const QColor& color);

// The system font at a size in points as the window layouts count them (one point is one
// device-independent pixel), and the fixed-pitch font likewise.
QFont font(double points, QFont::Weight weight = QFont::Normal);
QFont monospaceFont(double points, QFont::Weight weight = QFont::Normal);

// Calls apply(widget) now and again whenever the widget's palette or the application's
// palette changes. The hook lives as long as the widget.
void follow(QWidget* widget, std::function<void(QWidget*)> apply);
// A label's text (or any widget's foreground) in a tone, kept right across palette changes.
void setTextTone(QWidget* widget, Tone tone);
// Text in a fixed colour (a brand colour), which needs no re-application.
void setTextColor(QWidget* widget, const QColor& color);

// A plain-text label in the system font at `points`, its text in a tone; wrapping when asked.
QLabel* makeLabel(const QString& text, double points, QFont::Weight weight, Tone tone,
                  bool wrap = false);

// The form controls of a window (line edits, text editors, combo boxes and their lists, check
// boxes, scroll bars) in the look of the cards and buttons: rounded fields in the control
// colour, a blue focus ring, green check boxes. A style sheet, so every desktop style draws
// them alike, in light or dark.
QString controlStyleSheet(bool dark);
// Gives a window's controls that style sheet and their placeholder text the tertiary tone,
// and keeps both in step with the window's palette.
void styleControls(QWidget* window);

}  // namespace quillory::Theme
