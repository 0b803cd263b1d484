// The colours of the "Charcoal Dark Slate" theme, free of any toolkit: the Qt palette and the
// Win32 window both read this one table. Charcoal surfaces, light grey text, slate blue-grey for
// selection and focus; disabled text sits well below enabled text in brightness but stays
// readable on its background.
#pragma once

#include <cstdint>

namespace charcoal_dark_slate {

struct Rgb {
  std::uint8_t red;
  std::uint8_t green;
  std::uint8_t blue;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

// The roles a window's parts are painted in (the names of Qt's palette roles).
enum class Role {
  Window,
  WindowText,
  Base,
  AlternateBase,
  ToolTipBase,
  ToolTipText,
  PlaceholderText,
  Text,
  Button,
  ButtonText,
  BrightText,
  Light,
  Midlight,
  Mid,
  Dark,
  Shadow,
  Highlight,
  HighlightedText,
  Link,
  LinkVisited,
};

struct RoleColours {
  Role role;
  Rgb enabled;
  Rgb disabled;
};

inline constexpr RoleColours kRoleColours[] = {
    {Role::Window, {0x2b, 0x2e, 0x33}, {0x2b, 0x2e, 0x33}},
    {Role::WindowText, {0xe4, 0xe7, 0xeb}, {0x74, 0x7a, 0x83}},
    {Role::Base, {0x1f, 0x21, 0x25}, {0x26, 0x29, 0x2d}},
    {Role::AlternateBase, {0x27, 0x2b, 0x30}, {0x29, 0x2c, 0x30}},
    {Role::ToolTipBase, {0x3b, 0x46, 0x52}, {0x3b, 0x46, 0x52}},
    {Role::ToolTipText, {0xee, 0xf1, 0xf4}, {0x9a, 0xa0, 0xa8}},
    {Role::PlaceholderText, {0x8a, 0x92, 0x9c}, {0x5f, 0x65, 0x6d}},
    {Role::Text, {0xe4, 0xe7, 0xeb}, {0x74, 0x7a, 0x83}},
    {Role::Button, {0x3a, 0x3f, 0x46}, {0x30, 0x33, 0x38}},
    {Role::ButtonText, {0xe8, 0xeb, 0xef}, {0x70, 0x76, 0x7e}},
    {Role::BrightText, {0xff, 0x8a, 0x80}, {0xff, 0x8a, 0x80}},
    {Role::Light, {0x50, 0x56, 0x5e}, {0x3c, 0x40, 0x46}},
    {Role::Midlight, {0x44, 0x49, 0x50}, {0x36, 0x39, 0x3f}},
    {Role::Mid, {0x30, 0x33, 0x38}, {0x2c, 0x2f, 0x33}},
    {Role::Dark, {0x1c, 0x1e, 0x21}, {0x1c, 0x1e, 0x21}},
    {Role::Shadow, {0x10, 0x11, 0x13}, {0x10, 0x11, 0x13}},
    {Role::Highlight, {0x5a, 0x72, 0x88}, {0x3d, 0x46, 0x50}},
    {Role::HighlightedText, {0xff, 0xff, 0xff}, {0x9a, 0xa0, 0xa8}},
    {Role::Link, {0x8f, 0xb4, 0xd6}, {0x5f, 0x70, 0x80}},
    {Role::LinkVisited, {0xb3, 0xa1, 0xd6}, {0x6c, 0x64, 0x80}},
};

// The colour of a role, for an enabled part or a disabled one.
constexpr Rgb Colour(Role role, bool enabled = true) {
  for (const RoleColours& colours : kRoleColours) {
    if (colours.role == role) return enabled ? colours.enabled : colours.disabled;
  }
  return {0, 0, 0};
}

}  // namespace charcoal_dark_slate
