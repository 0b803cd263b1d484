// "Charcoal Dark Slate" for the Win32 windows: the theme's colours as GDI colours and brushes,
// the DPI a window is shown at, the window font, owner-drawn push buttons and the dark title bar.
// Under visual styles or wine's own look controls stay light, so what is dark is painted here.
#pragma once

#include <windows.h>

#include "updater/theme_colours.h"

namespace dark_theme {

using charcoal_dark_slate::Role;

COLORREF ColourRef(Role role, bool enabled = true);

// One solid brush per role and state, made on first use and kept for the life of the process.
HBRUSH Brush(Role role, bool enabled = true);

inline constexpr int kDesignDpi = 96;

// The DPI the window is shown at (the system's DPI where Windows has no per-window DPI).
UINT WindowDpi(HWND window);

// A length of the 96-DPI layout at this DPI.
int Scaled(int length, UINT dpi);

// Tahoma 8 pt at this DPI (height -11 at 96 DPI). The caller owns the font.
HFONT CreateFormFont(UINT dpi);

// Sets the window's client area to width x height, keeping its top-left corner.
void SetClientSize(HWND window, int width, int height);

// Moves the window so that it is centred on the work area of its monitor.
void CentreOnWorkArea(HWND window);

// Asks the desktop window manager for a dark title bar; does nothing where it has no such setting.
void UseDarkTitleBar(HWND window);

// Paints an owner-drawn push button (BS_OWNERDRAW) from its WM_DRAWITEM.
void DrawPushButton(const DRAWITEMSTRUCT& item);

// WM_CTLCOLORSTATIC for a static text on a window-coloured surface.
LRESULT StaticColours(HDC dc);

}  // namespace dark_theme
