#include "updater/windows/message_box.h"

#include <algorithm>
#include <iterator>

#include "updater/windows/dark_theme.h"

namespace {

using dark_theme::Role;
using dark_theme::Scaled;

// The box's layout at 96 DPI.
constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kTextLeft = kMargin + kIconSize + kMargin;
constexpr int kMaxTextWidth = 360;
constexpr int kButtonWidth = 75;
constexpr int kButtonHeight = 25;

struct BoxState {
  bool closed = false;
  HFONT font = nullptr;
};

const wchar_t* IconFor(BoxKind kind) {
  switch (kind) {
    case BoxKind::Error:
      return IDI_HAND;
    case BoxKind::Warning:
      return IDI_EXCLAMATION;
    case BoxKind::Information:
      break;
  }
  return IDI_ASTERISK;
}

LRESULT CALLBACK BoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* state = reinterpret_cast<BoxState*>(GetWindowLongPtrW(box, GWLP_USERDATA));
  switch (message) {
    case WM_COMMAND:
      if ((LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) && state) state->closed = true;
      return 0;
    case WM_CLOSE:
      if (state) state->closed = true;
      return 0;
    case WM_CTLCOLORSTATIC:
      return dark_theme::StaticColours(reinterpret_cast<HDC>(wParam));
    case WM_DRAWITEM:
      dark_theme::DrawPushButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    default:
      return DefWindowProcW(box, message, wParam, lParam);
  }
}

void RegisterBoxClass() {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = BoxProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = dark_theme::Brush(Role::Window);
    windowClass.lpszClassName = kMessageBoxClass;
    return RegisterClassExW(&windowClass) != 0;
  }();
  (void)registered;
}

BOOL CALLBACK TakeMainWindow(HWND window, LPARAM found) {
  if (IsWindowVisible(window) && IsWindowEnabled(window) && !GetWindow(window, GW_OWNER)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

HWND ThreadMainWindow() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), TakeMainWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

SIZE TextExtent(HFONT font, const std::wstring& text, int maxWidth) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ previous = SelectObject(dc, font);
  RECT bounds{0, 0, maxWidth, 0};
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &bounds,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EXPANDTABS);
  SelectObject(dc, previous);
  ReleaseDC(nullptr, dc);
  return {bounds.right, bounds.bottom};
}

HWND CreateChild(HWND box, const wchar_t* windowClass, const wchar_t* text, DWORD style, int id, HFONT font) {
  HWND child = CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, 0, 0, 0, 0, box,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return child;
}

// Places the icon, the text and OK and sizes the box around them.
void LayOut(HWND box, HFONT font, const std::wstring& text, UINT dpi) {
  const SIZE textSize = TextExtent(font, text, Scaled(kMaxTextWidth, dpi));
  const int contentHeight = std::max<int>(Scaled(kIconSize, dpi), textSize.cy);
  const int width =
      std::max<int>(Scaled(kTextLeft + kMargin, dpi) + textSize.cx, Scaled(kButtonWidth + 2 * kMargin, dpi));
  const int buttonTop = Scaled(kMargin, dpi) + contentHeight + Scaled(kMargin, dpi);
  const int height = buttonTop + Scaled(kButtonHeight + kMargin, dpi);

  MoveWindow(GetDlgItem(box, kBoxIconId), Scaled(kMargin, dpi), Scaled(kMargin, dpi), Scaled(kIconSize, dpi),
             Scaled(kIconSize, dpi), FALSE);
  MoveWindow(GetDlgItem(box, kBoxTextId), Scaled(kTextLeft, dpi), Scaled(kMargin, dpi), textSize.cx, contentHeight,
             FALSE);
  MoveWindow(GetDlgItem(box, IDOK), width - Scaled(kButtonWidth + kMargin, dpi), buttonTop, Scaled(kButtonWidth, dpi),
             Scaled(kButtonHeight, dpi), FALSE);
  dark_theme::SetClientSize(box, width, height);
}

HWND CreateBox(BoxKind kind, const std::wstring& title, const std::wstring& text, HWND owner, BoxState& state) {
  RegisterBoxClass();
  HWND box = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kMessageBoxClass, title.c_str(),
                             WS_POPUP | WS_CAPTION | WS_SYSMENU, CW_USEDEFAULT, CW_USEDEFAULT, 200, 100, owner, nullptr,
                             GetModuleHandleW(nullptr), nullptr);
  if (!box) return nullptr;
  SetWindowLongPtrW(box, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&state));
  dark_theme::UseDarkTitleBar(box);
  const UINT dpi = dark_theme::WindowDpi(owner ? owner : box);
  state.font = dark_theme::CreateFormFont(dpi);

  HWND icon = CreateChild(box, L"STATIC", nullptr, SS_ICON | SS_REALSIZECONTROL, kBoxIconId, state.font);
  const int iconSize = Scaled(kIconSize, dpi);
  SendMessageW(icon, STM_SETICON,
               reinterpret_cast<WPARAM>(LoadImageW(nullptr, IconFor(kind), IMAGE_ICON, iconSize, iconSize, LR_SHARED)),
               0);
  CreateChild(box, L"STATIC", text.c_str(), SS_LEFT | SS_NOPREFIX, kBoxTextId, state.font);
  CreateChild(box, L"BUTTON", L"OK", BS_OWNERDRAW | WS_TABSTOP, IDOK, state.font);
  LayOut(box, state.font, text, dpi);
  dark_theme::CentreOnWorkArea(box);
  return box;
}

// The box's own message loop; a quit request that arrives meanwhile is passed on to the caller's.
void RunModalLoop(HWND box, const BoxState& state) {
  MSG message;
  while (!state.closed) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got <= 0) {
      if (got == 0) PostQuitMessage(static_cast<int>(message.wParam));
      return;
    }
    if (!IsDialogMessageW(box, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
}

}  // namespace

void ShowMessageBox(BoxKind kind, const std::wstring& title, const std::wstring& text, HWND owner) {
  if (!owner) owner = ThreadMainWindow();
  BoxState state;
  HWND box = CreateBox(kind, title, text, owner, state);
  if (!box) return;
  const bool ownerWasEnabled = owner && !EnableWindow(owner, FALSE);
  ShowWindow(box, SW_SHOW);
  SetFocus(GetDlgItem(box, IDOK));
  RunModalLoop(box, state);
  // The owner is enabled before the box goes, so that it is the window activated next.
  if (ownerWasEnabled) EnableWindow(owner, TRUE);
  SetWindowLongPtrW(box, GWLP_USERDATA, 0);
  DestroyWindow(box);
  DeleteObject(state.font);
}

void ShowErrorBox(const std::u16string& message) {
  ShowMessageBox(BoxKind::Error, L"Error", std::wstring(message.begin(), message.end()));
}

void ShowInformationBox(const std::string& message) {
  ShowMessageBox(BoxKind::Information, L"Information", WideFromUtf8(message));
}

std::wstring WideFromUtf8(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}
