// The window icon's images as pixels. They are written at build time from the PNGs beside this
// file (by icon_pixels.cpp), so that the program decodes no PNG when it starts.
#pragma once

#include <cstdint>

struct WindowIconImage {
  int size;                     // width and height in pixels
  const std::uint32_t* pixels;  // size * size pixels, rows top-down, 0xAARRGGBB (QImage::Format_ARGB32)
};

// Title bars, task bars and switchers draw the window icon at 48 pixels or less: 16, 24, 32 and
// 48. The 256-pixel image is left to the .ico on Windows and the hicolor theme of the desktop
// entry on Linux.
inline constexpr int kWindowIconImageCount = 4;
extern const WindowIconImage kWindowIconImages[kWindowIconImageCount];
