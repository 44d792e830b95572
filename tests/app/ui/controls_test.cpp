// Theme and controls: the brand colours, the badge's geometry, the three button kinds, cards,
// tinted symbols, and colours that follow a change between a light and a dark palette.
#include "app/ui/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>

#include <optional>
#include <string>

#include "app/ui/card_view.h"
#include "app/ui/gradient_badge.h"
#include "app/text/strings.h"
#include "app/ui/styled_button.h"
#include "app/ui/symbol_image.h"
#include "tests/support/qt_application.h"

namespace quillory {
namespace {

const auto* const appEnvironment = ::testing::AddGlobalTestEnvironment(
    new testing::QtApplicationEnvironment<QApplication>("controls_test", [] {
        Strings::setLanguageSetting([] { return std::optional<std::string>("en"); });
    }));

QPalette paletteWithWindow(const QColor& window) {
    QPalette palette;
    palette.setColor(QPalette::Window, window);
    return palette;
}
const QPalette kLight = paletteWithWindow(QColor(239, 239, 239));
const QPalette kDark = paletteWithWindow(QColor(45, 45, 48));

TEST(Theme, Luminance) {
    EXPECT_NEAR(Theme::luminance(Qt::white), 1.0, 1e-6);
    EXPECT_NEAR(Theme::luminance(Qt::black), 0.0, 1e-6);
    EXPECT_GT(Theme::luminance(Theme::accentA()), 0.45);
    EXPECT_LT(Theme::luminance(Theme::danger()), 0.45);
}

TEST(Theme, BrandColoursAndDarkness) {
    EXPECT_EQ(Theme::accentA(), QColor::fromRgbF(0.31f, 0.88f, 0.63f));
    EXPECT_EQ(Theme::accentB(), QColor::fromRgbF(0.37f, 0.72f, 1.0f));
    EXPECT_EQ(Theme::danger(), QColor::fromRgbF(0.94f, 0.36f, 0.36f));
    EXPECT_FALSE(Theme::isDark(kLight));
    EXPECT_TRUE(Theme::isDark(kDark));
    for (Theme::Tone tone :
         {Theme::Tone::label, Theme::Tone::secondaryLabel, Theme::Tone::tertiaryLabel,
          Theme::Tone::control, Theme::Tone::separator, Theme::Tone::panel}) {
        EXPECT_NE(Theme::color(tone, false), Theme::color(tone, true)) << static_cast<int>(tone);
    }
}

TEST(GradientBadge, GeometryFollowsTheSize) {
    struct Case {
        double size, radius, symbol;
    };
    for (const Case& c :
         {Case{56, 15.68, 23.52}, Case{40, 11.2, 16.8}, Case{26, 7.28, 10.92}, Case{0, 0, 0}}) {
        EXPECT_NEAR(GradientBadge::cornerRadius(c.size), c.radius, 1e-9) << c.size;
        EXPECT_NEAR(GradientBadge::symbolSize(c.size), c.symbol, 1e-9) << c.size;
    }
    const GradientBadge badge("hand.raised.fill", 56, Qt::white);
    EXPECT_EQ(badge.size(), QSize(56, 56));
}

TEST(GradientBadge, DrawsTheGradientAndTheSymbolInItsTint) {
    GradientBadge badge("checkmark", 56, Qt::white);
    QImage image(56, 56, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    badge.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    // Corners are outside the rounded square; the gradient runs from green (top left) to blue.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    const QColor nearStart = image.pixelColor(10, 10);
    const QColor nearEnd = image.pixelColor(46, 46);
    EXPECT_GT(nearStart.green(), nearStart.blue());
    EXPECT_GT(nearEnd.blue(), nearEnd.green());
    int white = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixelColor(x, y) == QColor(Qt::white))
                ++white;
    EXPECT_GT(white, 20) << "the symbol is drawn in white";
}

TEST(SymbolImage, RendersTintedAtTheDevicePixelRatio) {
    for (double dpr : {1.0, 1.5, 2.0, 3.0}) {
        const QImage image = SymbolImage::render("hand.raised.fill", 23.52, Theme::danger(), dpr);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.width(), static_cast<int>(std::ceil(23.52 * dpr)))
            << "drawn for the screen, not scaled";
        EXPECT_EQ(image.devicePixelRatio(), dpr);
        int covered = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() < 255)
                    continue;
                ++covered;
                EXPECT_EQ(pixel.rgb(), Theme::danger().rgb());
            }
        }
        EXPECT_GT(covered, image.width() * image.height() / 8);
    }
    EXPECT_TRUE(SymbolImage::render("no.such.symbol", 20, Qt::white, 1).isNull());
    EXPECT_TRUE(SymbolImage::resource("checkmark").has_value());
}

TEST(StyledButton, LookOfEachKind) {
    const QColor c = Theme::danger();
    for (bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const StyledButton::Look filled = StyledButton::look(StyledButton::Filled{c}, dark);
        EXPECT_EQ(filled.background, c);
        EXPECT_EQ(filled.borderWidth, 0);
        EXPECT_EQ(filled.title, QColor(Qt::white));
        // The light green fill takes a deep green title instead of white.
        const StyledButton::Look green =
            StyledButton::look(StyledButton::Filled{Theme::accentA()}, dark);
        EXPECT_EQ(green.background, Theme::accentA());
        EXPECT_LT(Theme::luminance(green.title), 0.05);
        EXPECT_GT(green.title.green(), green.title.red());
        const StyledButton::Look tinted = StyledButton::look(StyledButton::Tinted{c}, dark);
        EXPECT_EQ(tinted.background, Theme::withAlpha(c, 0.14));
        EXPECT_NEAR(tinted.background.alphaF(), 0.14, 0.005);
        EXPECT_EQ(tinted.border, Theme::withAlpha(c, 0.40));
        EXPECT_EQ(tinted.borderWidth, 1);
        // On a light window the bright colour is darkened for its text.
        EXPECT_EQ(tinted.title, dark ? c : c.darker(155));
        const StyledButton::Look outline = StyledButton::look(StyledButton::Outline{}, dark);
        EXPECT_EQ(outline.background, Theme::color(Theme::Tone::control, dark));
        EXPECT_EQ(outline.border, Theme::color(Theme::Tone::separator, dark));
        EXPECT_EQ(outline.title, Theme::color(Theme::Tone::label, dark));
    }
}

TEST(StyledButton, APaletteChangeReResolvesOutlineButKeepsTheTint) {
    StyledButton outline(QStringLiteral("Allow for an hour"));
    StyledButton tinted(QStringLiteral("Refuse"));
    tinted.setKind(StyledButton::Tinted{Theme::danger()});
    outline.setPalette(kLight);
    tinted.setPalette(kLight);
    const StyledButton::Look outlineLight = outline.currentLook();
    const StyledButton::Look tintedLight = tinted.currentLook();
    outline.setPalette(kDark);
    tinted.setPalette(kDark);
    EXPECT_NE(outline.currentLook(), outlineLight);
    EXPECT_EQ(outline.currentLook(), StyledButton::look(StyledButton::Outline{}, true));
    EXPECT_EQ(tinted.currentLook().background, tintedLight.background);
    EXPECT_EQ(tinted.currentLook().border, tintedLight.border);
    EXPECT_EQ(tinted.currentLook().title, Theme::danger()) << "at full brightness on a dark window";
}

TEST(StyledButton, ATitleSetLaterKeepsKindAndFont) {
    StyledButton button;
    EXPECT_EQ(button.text(), QString());
    EXPECT_EQ(button.kind(), StyledButton::Kind(StyledButton::Outline{}));
    EXPECT_EQ(button.titleSize(), 13);
    EXPECT_EQ(button.titleWeight(), QFont::DemiBold);
    button.setKind(StyledButton::Filled{Theme::accentA()});
    button.setTitleSize(14);
    const QFont font = button.font();
    button.setText(QStringLiteral("Copy for your agent"));
    EXPECT_EQ(button.kind(), StyledButton::Kind(StyledButton::Filled{Theme::accentA()}));
    EXPECT_EQ(button.font(), font);
    EXPECT_EQ(button.font(), Theme::font(14, QFont::DemiBold));
    EXPECT_GT(button.sizeHint().width(), QFontMetrics(font).horizontalAdvance(button.text()));
}

TEST(CardView, TintsReplaceOnlyWhatTheyName) {
    const QColor border = Theme::withAlpha(Theme::danger(), 0.35);
    for (bool dark : {false, true}) {
        EXPECT_EQ(CardView::colors(std::nullopt, border, dark),
                  (CardView::Colors{Theme::color(Theme::Tone::control, dark), border}));
        EXPECT_EQ(CardView::colors(std::nullopt, std::nullopt, dark),
                  (CardView::Colors{Theme::color(Theme::Tone::control, dark),
                                    Theme::color(Theme::Tone::separator, dark)}));
    }
    CardView card;
    card.setPalette(kDark);
    card.setTint(Theme::withAlpha(Theme::danger(), 0.10), border);
    EXPECT_EQ(card.currentColors(),
              (CardView::Colors{Theme::withAlpha(Theme::danger(), 0.10), border}));
}

TEST(Theme, TextTonesFollowThePaletteOfTheirWindow) {
    QWidget window;
    auto* label = new QLabel(QStringLiteral("Folder: /tmp"), &window);
    Theme::setTextTone(label, Theme::Tone::tertiaryLabel);
    window.setPalette(kLight);
    EXPECT_EQ(label->palette().color(QPalette::WindowText),
              Theme::color(Theme::Tone::tertiaryLabel, false));
    window.setPalette(kDark);
    EXPECT_EQ(label->palette().color(QPalette::WindowText),
              Theme::color(Theme::Tone::tertiaryLabel, true));
    EXPECT_EQ(label->palette().color(QPalette::Window), kDark.color(QPalette::Window))
        << "only the text is set";

    // And through the application's palette, as when the desktop switches.
    QWidget other;
    auto* hint = new QLabel(QStringLiteral("Recommended"), &other);
    Theme::setTextTone(hint, Theme::Tone::secondaryLabel);
    const QPalette before = QApplication::palette();
    QApplication::setPalette(kLight);
    QApplication::processEvents();  // top-level windows hear of it through a posted event
    EXPECT_EQ(hint->palette().color(QPalette::WindowText),
              Theme::color(Theme::Tone::secondaryLabel, false));
    QApplication::setPalette(kDark);
    QApplication::processEvents();
    EXPECT_EQ(hint->palette().color(QPalette::WindowText),
              Theme::color(Theme::Tone::secondaryLabel, true));
    QApplication::setPalette(before);
}

}  // namespace
}  // namespace quillory
