// The program's window on Windows: the first attached KESTO device in a one-row list, Refresh to
// look for it and Update to rewrite its USB identity. Native Win32 controls (common controls 6),
// painted in the dark theme, laid out for the DPI the window is shown at.
#pragma once

#include <windows.h>
// The headers below need windows.h first.
#include <commctrl.h>

#include <optional>

#include "updater/device_list.h"
#include "updater/windows/shutdown_block.h"

inline constexpr wchar_t kFormClass[] = L"KestoTForm1";
inline constexpr wchar_t kFormCaption[] = L"Update KESTO USB configuration";
inline constexpr wchar_t kLabel1Caption[] = L"KESTO`s list";

// Control ids; 1 and 2 are the dialog manager's OK and Cancel, which the window ignores.
enum : int { kButton1Id = 101, kButton2Id = 102, kLabel1Id = 103, kListView1Id = 104 };

class TForm1 : private DeviceListView {
 public:
  // Creates the window (hidden) with its controls, the initial empty row and Update disabled.
  TForm1();
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Shows the window; the first time centred on the work area.
  void Show(int showCommand = SW_SHOWNORMAL);
  HWND Handle() const { return window_; }
  // The program's main window ends the message loop when it is closed.
  bool quitWhenClosed = false;

  HWND Button1 = nullptr;  // Refresh
  HWND Button2 = nullptr;  // Update
  HWND Label1 = nullptr;
  HWND ListView1 = nullptr;

  void Button1Click();
  // Update. From the click until Refresh is enabled again (the device closed, the write and its
  // record kept) Windows is told why the session must wait; the boxes with advice come after.
  void Button2Click();

 private:
  void SetRefreshEnabled(bool enabled) override;
  void SetUpdateEnabled(bool enabled) override;
  void ClearRows() override;
  void AddRow(const std::u16string& caption) override;
  void AddSubItem(const std::u16string& text) override;
  void ShowAdvice(const std::string& advice) override;

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
  void CreateControls(UINT dpi);
  void ApplyLayout(UINT dpi);
  void SubclassControls();
  LRESULT OnCustomDraw(NMLVCUSTOMDRAW& draw) const;

  HWND window_ = nullptr;
  HFONT font_ = nullptr;
  bool shown_ = false;
  int subItems_ = 0;  // sub-items of the last row so far
  std::optional<ShutdownBlock> writing_;
};
