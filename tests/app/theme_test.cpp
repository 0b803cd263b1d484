// The "Charcoal Dark Slate" theme: dark, readable, disabled controls visibly disabled, and in
// force for every window the program opens.
#include "app/theme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>
#include <cmath>

#include "app_fixture.h"

namespace {

// WCAG relative luminance and contrast ratio (1 to 21).
double Luminance(const QColor& colour) {
  // The sRGB channel is linearised before weighting: 0.5 becomes ((0.5 + 0.055) / 1.055)^2.4,
  // about 0.214, while white gives luminance 1 and black 0.
  auto channel = [](double c) { return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double Contrast(const QColor& a, const QColor& b) {
  const double la = Luminance(a), lb = Luminance(b);
  // The ratio does not depend on argument order: white on black gives 1.05 / 0.05 = 21, and two
  // equal colours give 1.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class Theme : public ::testing::Test {
 protected:
  // The theme is applied once to qApp for the suite, and its result is kept for the one test that
  // checks it; palette is built fresh for each test from CharcoalDarkSlatePalette and does not
  // depend on that result.
  static void SetUpTestSuite() {
    EnsureTestApplication();
    applied = ApplyCharcoalDarkSlateTheme(*qApp);
  }
  static inline bool applied = false;
  const QPalette palette = CharcoalDarkSlatePalette();
};

TEST_F(Theme, SurfacesAreDarkAndTextReadable) {
  const struct {
    QPalette::ColorRole surface;
    QPalette::ColorRole text;
    double minimumContrast;
    bool dark;  // the slate highlight is an accent, lighter than the surfaces
  } pairs[] = {
      {QPalette::Window, QPalette::WindowText, 7.0, true},
      {QPalette::Base, QPalette::Text, 7.0, true},
      {QPalette::Button, QPalette::ButtonText, 7.0, true},
      {QPalette::AlternateBase, QPalette::Text, 7.0, true},
      {QPalette::ToolTipBase, QPalette::ToolTipText, 7.0, true},
      {QPalette::Highlight, QPalette::HighlightedText, 4.5, false},
  };
  for (const auto& pair : pairs) {
    // Only the Active and Inactive groups are checked here; disabled colours have their own test
    // below.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
      const QColor surface = palette.color(group, pair.surface);
      if (pair.dark) {
        // QColor lightness runs from 0 to 255, so below 80 is roughly the darkest third.
        EXPECT_LT(surface.lightness(), 80) << "role " << pair.surface;
      }
      // 7:1 is the WCAG AAA level for normal text; the highlight pair only needs the AA level of
      // 4.5:1.
      EXPECT_GE(Contrast(surface, palette.color(group, pair.text)), pair.minimumContrast) << "role " << pair.text;
    }
  }
}

TEST_F(Theme, DisabledTextIsDimmerButStillLegible) {
  for (const auto& [surface, text] :
       {std::pair{QPalette::Button, QPalette::ButtonText}, std::pair{QPalette::Window, QPalette::WindowText},
        std::pair{QPalette::Base, QPalette::Text}}) {
    const QColor enabled = palette.color(QPalette::Active, text);
    const QColor disabled = palette.color(QPalette::Disabled, text);
    // Disabled text must be at least 80 lightness steps dimmer than the enabled text of the same
    // role.
    EXPECT_GE(enabled.lightness() - disabled.lightness(), 80) << "role " << text;
    const double disabledContrast = Contrast(palette.color(QPalette::Disabled, surface), disabled);
    EXPECT_GE(disabledContrast, 2.5) << "role " << text;
    // Disabled contrast sits between 2.5 and half the enabled contrast: if enabled text reaches
    // 12:1, disabled text must fall between 2.5:1 and 6:1.
    EXPECT_LE(disabledContrast, Contrast(palette.color(QPalette::Active, surface), enabled) / 2) << "role " << text;
  }
}

TEST_F(Theme, EveryRoleOfEveryGroupIsSet) {
  // The loop walks every role number; NoRole lies inside this range but is not a colour to set.
  for (int role = 0; role < QPalette::NColorRoles; ++role) {
    if (role == QPalette::NoRole) continue;
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
      // isBrushSet is true only for a group and role the palette set itself, not for one filled in
      // from defaults.
      EXPECT_TRUE(palette.isBrushSet(group, static_cast<QPalette::ColorRole>(role)))
          << "group " << group << " role " << role;
    }
  }
}

TEST_F(Theme, AppliesFusionAndThePaletteToNewWindowsAndBoxes) {
  ASSERT_TRUE(applied);
  // The style name is compared in lower case, so Fusion and fusion both pass.
  EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));
  // The box is created after the theme was applied, so it can only carry these colours from the
  // application.
  QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), QStringLiteral("text"));
  EXPECT_EQ(box.palette().color(QPalette::Window), palette.color(QPalette::Active, QPalette::Window));
  EXPECT_EQ(box.palette().color(QPalette::Disabled, QPalette::ButtonText),
            palette.color(QPalette::Disabled, QPalette::ButtonText));
}

// Brightest pixel of a rendered button: its caption, on these dark surfaces.
int BrightestLightness(QPushButton& button) {
  // grab() renders the button at its current size, which both buttons share through the resize
  // below.
  const QImage image = button.grab().toImage();
  int brightest = 0;
  for (int y = 0; y < image.height(); ++y) {
    // Every pixel is scanned, 75 × 25 = 1875 of them, and the brightest lightness is kept.
    for (int x = 0; x < image.width(); ++x) brightest = std::max(brightest, QColor(image.pixel(x, y)).lightness());
  }
  return brightest;
}

TEST_F(Theme, DisabledButtonRendersVisiblyDimmer) {
  QPushButton enabled(QStringLiteral("Update"));
  QPushButton disabled(QStringLiteral("Update"));
  disabled.setEnabled(false);
  // Both buttons get the same size so their grabs compare like with like.
  for (QPushButton* button : {&enabled, &disabled}) button->resize(75, 25);
  const int enabledText = BrightestLightness(enabled);
  const int disabledText = BrightestLightness(disabled);
  EXPECT_GE(enabledText - disabledText, 60) << enabledText << " vs " << disabledText;
  // The disabled caption must still stand at least 30 lightness steps above the disabled button
  // surface, so it stays visible.
  EXPECT_GE(disabledText, palette.color(QPalette::Disabled, QPalette::Button).lightness() + 30);
}

}  // namespace
