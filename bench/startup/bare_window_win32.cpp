// An empty Win32 window of the program's client size: the floor for bench/startup-windows.sh.
#include <windows.h>

#include "app/windows/first_frame_report.h"

// The window procedure posts the quit message on WM_DESTROY only, so closing the window ends the
// message loop below; every message, that one included, still goes on to DefWindowProcW.
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = [](HWND window, UINT message, WPARAM wParam, LPARAM lParam) -> LRESULT {
    if (message == WM_DESTROY) PostQuitMessage(0);
    return DefWindowProcW(window, message, wParam, lParam);
  };
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  // A system colour index plus one is how a window class names a system colour as its background
  // brush.
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  windowClass.lpszClassName = L"KestoBareWindow";
  RegisterClassExW(&windowClass);
  RECT bounds{0, 0, 498, 119};
  // This turns the 498 x 119 client rectangle into the outer size for this style, caption and
  // borders included, so the client area matches the program's.
  AdjustWindowRectEx(&bounds, WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU, FALSE, 0);
  HWND window = CreateWindowExW(0, L"KestoBareWindow", L"Bare window", WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU,
                                CW_USEDEFAULT, CW_USEDEFAULT, bounds.right - bounds.left, bounds.bottom - bounds.top,
                                nullptr, nullptr, instance, nullptr);
  // Called before ShowWindow and UpdateWindow, the calls that first show and paint the window.
  FirstFrameReport::InstallWhenAsked(window);
  ShowWindow(window, showCommand);
  UpdateWindow(window);
  MSG message;
  // GetMessageW returns 0 on WM_QUIT and -1 on an error, and "> 0" ends the loop on both.
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
