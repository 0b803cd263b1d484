#include "app/theme.h"

#include <QApplication>
#include <QStyle>
#include <QStyleFactory>
#include <QToolTip>

namespace {

struct RoleColours {
  QPalette::ColorRole role;
  QColor enabled;
  QColor disabled;
};

// Charcoal surfaces, light grey text, slate blue-grey for selection and focus. Disabled text
// sits well below enabled text in brightness but stays readable on its background.
const RoleColours kRoleColours[] = {
    {QPalette::Window, QColor(0x2b, 0x2e, 0x33), QColor(0x2b, 0x2e, 0x33)},
    {QPalette::WindowText, QColor(0xe4, 0xe7, 0xeb), QColor(0x74, 0x7a, 0x83)},
    {QPalette::Base, QColor(0x1f, 0x21, 0x25), QColor(0x26, 0x29, 0x2d)},
    {QPalette::AlternateBase, QColor(0x27, 0x2b, 0x30), QColor(0x29, 0x2c, 0x30)},
    {QPalette::ToolTipBase, QColor(0x3b, 0x46, 0x52), QColor(0x3b, 0x46, 0x52)},
    {QPalette::ToolTipText, QColor(0xee, 0xf1, 0xf4), QColor(0x9a, 0xa0, 0xa8)},
    {QPalette::PlaceholderText, QColor(0x8a, 0x92, 0x9c), QColor(0x5f, 0x65, 0x6d)},
    {QPalette::Text, QColor(0xe4, 0xe7, 0xeb), QColor(0x74, 0x7a, 0x83)},
    {QPalette::Button, QColor(0x3a, 0x3f, 0x46), QColor(0x30, 0x33, 0x38)},
    {QPalette::ButtonText, QColor(0xe8, 0xeb, 0xef), QColor(0x70, 0x76, 0x7e)},
    {QPalette::BrightText, QColor(0xff, 0x8a, 0x80), QColor(0xff, 0x8a, 0x80)},
    {QPalette::Light, QColor(0x50, 0x56, 0x5e), QColor(0x3c, 0x40, 0x46)},
    {QPalette::Midlight, QColor(0x44, 0x49, 0x50), QColor(0x36, 0x39, 0x3f)},
    {QPalette::Mid, QColor(0x30, 0x33, 0x38), QColor(0x2c, 0x2f, 0x33)},
    {QPalette::Dark, QColor(0x1c, 0x1e, 0x21), QColor(0x1c, 0x1e, 0x21)},
    {QPalette::Shadow, QColor(0x10, 0x11, 0x13), QColor(0x10, 0x11, 0x13)},
    {QPalette::Highlight, QColor(0x5a, 0x72, 0x88), QColor(0x3d, 0x46, 0x50)},
    {QPalette::HighlightedText, QColor(0xff, 0xff, 0xff), QColor(0x9a, 0xa0, 0xa8)},
    {QPalette::Link, QColor(0x8f, 0xb4, 0xd6), QColor(0x5f, 0x70, 0x80)},
    {QPalette::LinkVisited, QColor(0xb3, 0xa1, 0xd6), QColor(0x6c, 0x64, 0x80)},
};

}  // namespace

QPalette CharcoalDarkSlatePalette() {
  QPalette palette;
  for (const RoleColours& colours : kRoleColours) {
    palette.setColor(QPalette::Active, colours.role, colours.enabled);
    palette.setColor(QPalette::Inactive, colours.role, colours.enabled);
    palette.setColor(QPalette::Disabled, colours.role, colours.disabled);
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
