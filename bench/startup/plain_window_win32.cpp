// The program's window content in plain Win32 controls: the label, a report list view with three
// columns and one row, two push buttons, Tahoma 8 pt, common controls 6, at the program's places
// at 96 DPI, in the system's colours. It loads the device library beside it (FTD2XX.dll) as the
// program does, and calls nothing in it, so that loading the library is no part of the difference.
// What bench/startup-windows.sh holds the program's start-up against.
#include <windows.h>
// The headers below need windows.h first.
#include <commctrl.h>

#include "app/windows/first_frame_report.h"

namespace {

HWND Control(HWND parent, const wchar_t* windowClass, const wchar_t* text, DWORD style, RECT place, HFONT font) {
  HWND control = CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, place.left, place.top,
                                 place.right, place.bottom, parent, nullptr, GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

void AddColumnsAndRow(HWND list) {
  const wchar_t* captions[] = {L"Device", L"Manufacturer", L"Status"};
  const int widths[] = {150, 120, 100};
  for (int column = 0; column < 3; ++column) {
    LVCOLUMNW settings{};
    settings.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    settings.pszText = const_cast<wchar_t*>(captions[column]);
    settings.cx = widths[column];
    settings.iSubItem = column;
    SendMessageW(list, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&settings));
  }
  LVITEMW row{};
  row.mask = LVIF_TEXT;
  row.pszText = const_cast<wchar_t*>(L"");
  SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row));
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_LISTVIEW_CLASSES};
  InitCommonControlsEx(&controls);
  LoadLibraryExW(L"FTD2XX.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
  };
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = L"KestoPlainWindow";
  RegisterClassExW(&windowClass);
  constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  RECT bounds{0, 0, 498, 119};
  AdjustWindowRectEx(&bounds, kStyle, FALSE, 0);
  HWND window =
      CreateWindowExW(0, L"KestoPlainWindow", L"Plain window", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                      bounds.right - bounds.left, bounds.bottom - bounds.top, nullptr, nullptr, instance, nullptr);
  HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
  Control(window, L"BUTTON", L"Refresh", BS_PUSHBUTTON | WS_TABSTOP, {414, 55, 75, 25}, font);
  Control(window, L"BUTTON", L"Update", BS_PUSHBUTTON | WS_TABSTOP | WS_DISABLED, {415, 86, 75, 25}, font);
  HWND list = Control(window, WC_LISTVIEWW, nullptr, LVS_REPORT | LVS_NOLABELWRAP | WS_TABSTOP | WS_BORDER,
                      {8, 32, 393, 79}, font);
  AddColumnsAndRow(list);
  Control(window, L"STATIC", L"KESTO`s list", SS_LEFTNOWORDWRAP | SS_NOPREFIX, {8, 13, 61, 13}, font);
  FirstFrameReport::InstallWhenAsked(window);
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (!IsDialogMessageW(window, &message)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  DeleteObject(font);
  return 0;
}
