#include "updater/windows/dark_theme.h"

#include <map>
#include <string>
#include <utility>

namespace dark_theme {

namespace {

template <typename Function>
Function SystemFunction(const wchar_t* library, const char* name) {
  HMODULE module = GetModuleHandleW(library);
  if (!module) module = LoadLibraryExW(library, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

UINT SystemDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSY) : kDesignDpi;
  if (screen) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : kDesignDpi;
}

RECT Bounds(HWND window) {
  RECT bounds{};
  GetWindowRect(window, &bounds);
  return bounds;
}

}  // namespace

COLORREF ColourRef(Role role, bool enabled) {
  const charcoal_dark_slate::Rgb rgb = charcoal_dark_slate::Colour(role, enabled);
  return RGB(rgb.red, rgb.green, rgb.blue);
}

HBRUSH Brush(Role role, bool enabled) {
  static std::map<std::pair<Role, bool>, HBRUSH> brushes;
  HBRUSH& brush = brushes[{role, enabled}];
  if (!brush) brush = CreateSolidBrush(ColourRef(role, enabled));
  return brush;
}

UINT WindowDpi(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  static const auto getDpiForWindow = SystemFunction<GetDpiForWindowFunction>(L"user32.dll", "GetDpiForWindow");
  const UINT dpi = getDpiForWindow && window ? getDpiForWindow(window) : 0;
  return dpi ? dpi : SystemDpi();
}

int Scaled(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), kDesignDpi); }

HFONT CreateFormFont(UINT dpi) {
  constexpr int kPoints = 8;
  return CreateFontW(-MulDiv(kPoints, static_cast<int>(dpi), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
}

void SetClientSize(HWND window, int width, int height) {
  // The frame is measured rather than computed, so it is right at whatever DPI the frame is drawn.
  const RECT outer = Bounds(window);
  RECT client{};
  GetClientRect(window, &client);
  const int frameWidth = (outer.right - outer.left) - (client.right - client.left);
  const int frameHeight = (outer.bottom - outer.top) - (client.bottom - client.top);
  SetWindowPos(window, nullptr, 0, 0, width + frameWidth, height + frameHeight,
               SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void CentreOnWorkArea(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
  const RECT area = monitor.rcWork;
  const RECT bounds = Bounds(window);
  const int width = bounds.right - bounds.left;
  const int height = bounds.bottom - bounds.top;
  SetWindowPos(window, nullptr, area.left + (area.right - area.left - width) / 2,
               area.top + (area.bottom - area.top - height) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void UseDarkTitleBar(HWND window) {
  using SetAttributeFunction = HRESULT(WINAPI*)(HWND, DWORD, LPCVOID, DWORD);
  static const auto setAttribute = SystemFunction<SetAttributeFunction>(L"dwmapi.dll", "DwmSetWindowAttribute");
  if (!setAttribute) return;
  // DWMWA_USE_IMMERSIVE_DARK_MODE is 20 since Windows 10 20H1 and was 19 before it.
  const BOOL dark = TRUE;
  for (const DWORD attribute : {20ul, 19ul}) {
    if (SUCCEEDED(setAttribute(window, attribute, &dark, sizeof dark))) return;
  }
}

void DrawPushButton(const DRAWITEMSTRUCT& item) {
  const bool enabled = !(item.itemState & ODS_DISABLED);
  const bool pressed = item.itemState & ODS_SELECTED;
  const bool focused = item.itemState & ODS_FOCUS;
  HDC dc = item.hDC;
  RECT face = item.rcItem;

  FillRect(dc, &face, Brush(focused && enabled ? Role::Highlight : Role::Light, enabled));
  InflateRect(&face, -1, -1);
  FillRect(dc, &face, Brush(pressed ? Role::Mid : Role::Button, enabled));

  wchar_t caption[64] = {};
  const int length = GetWindowTextW(item.hwndItem, caption, static_cast<int>(std::size(caption)));
  RECT text = item.rcItem;
  if (pressed) OffsetRect(&text, 1, 1);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, ColourRef(Role::ButtonText, enabled));
  DrawTextW(dc, caption, length, &text, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_HIDEPREFIX);
}

LRESULT StaticColours(HDC dc) {
  SetTextColor(dc, ColourRef(Role::WindowText));
  SetBkColor(dc, ColourRef(Role::Window));
  return reinterpret_cast<LRESULT>(Brush(Role::Window));
}

}  // namespace dark_theme
