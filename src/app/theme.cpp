#include "app/theme.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>

#include "updater/theme_colours.h"

namespace {

namespace theme = charcoal_dark_slate;

struct RoleMapping {
  theme::Role role;
  QPalette::ColorRole paletteRole;
};

const RoleMapping kPaletteRoles[] = {
    {theme::Role::Window, QPalette::Window},
    {theme::Role::WindowText, QPalette::WindowText},
    {theme::Role::Base, QPalette::Base},
    {theme::Role::AlternateBase, QPalette::AlternateBase},
    {theme::Role::ToolTipBase, QPalette::ToolTipBase},
    {theme::Role::ToolTipText, QPalette::ToolTipText},
    {theme::Role::PlaceholderText, QPalette::PlaceholderText},
    {theme::Role::Text, QPalette::Text},
    {theme::Role::Button, QPalette::Button},
    {theme::Role::ButtonText, QPalette::ButtonText},
    {theme::Role::BrightText, QPalette::BrightText},
    {theme::Role::Light, QPalette::Light},
    {theme::Role::Midlight, QPalette::Midlight},
    {theme::Role::Mid, QPalette::Mid},
    {theme::Role::Dark, QPalette::Dark},
    {theme::Role::Shadow, QPalette::Shadow},
    {theme::Role::Highlight, QPalette::Highlight},
    {theme::Role::HighlightedText, QPalette::HighlightedText},
    {theme::Role::Link, QPalette::Link},
    {theme::Role::LinkVisited, QPalette::LinkVisited},
};

QColor ToQColor(theme::Rgb rgb) { return QColor(rgb.red, rgb.green, rgb.blue); }

}  // namespace

QPalette CharcoalDarkSlatePalette() {
  QPalette palette;
  for (const RoleMapping& mapping : kPaletteRoles) {
    const QColor enabled = ToQColor(theme::Colour(mapping.role, true));
    palette.setColor(QPalette::Active, mapping.paletteRole, enabled);
    palette.setColor(QPalette::Inactive, mapping.paletteRole, enabled);
    palette.setColor(QPalette::Disabled, mapping.paletteRole, ToQColor(theme::Colour(mapping.role, false)));
  }
  return palette;
}

bool ApplyCharcoalDarkSlateTheme(QApplication& app) {
  QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"));
  if (!fusion) return false;
  // Setting a style resets the application palette, so the palette comes second.
  app.setStyle(fusion);
  const QPalette palette = CharcoalDarkSlatePalette();
  app.setPalette(palette);
  QToolTip::setPalette(palette);
  return true;
}
