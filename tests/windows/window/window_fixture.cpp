#include "window_fixture.h"

#include <commctrl.h>

#include <cstdlib>
#include <map>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "updater/windows/dark_theme.h"
#include "updater/windows/message_box.h"
#include "updater/windows/shutdown_block.h"

namespace {

constexpr UINT kWalkMilliseconds = 10;
BoxWalker* activeWalker = nullptr;

std::wstring WindowText(HWND window) {
  wchar_t text[1024] = {};
  const int length = GetWindowTextW(window, text, static_cast<int>(std::size(text)));
  return std::wstring(text, static_cast<std::size_t>(length));
}

std::wstring ClassName(HWND window) {
  wchar_t name[128] = {};
  const int length = GetClassNameW(window, name, static_cast<int>(std::size(name)));
  return std::wstring(name, static_cast<std::size_t>(length));
}

BOOL CALLBACK NoteButton(HWND child, LPARAM buttons) {
  if (ClassName(child) == L"Button")
    reinterpret_cast<std::vector<std::wstring>*>(buttons)->push_back(WindowText(child));
  return TRUE;
}

using QueryShutdownReason = BOOL(WINAPI*)(HWND, LPWSTR, DWORD*);

QueryShutdownReason User32ShutdownReasonQuery() {
  static const auto query = reinterpret_cast<QueryShutdownReason>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "ShutdownBlockReasonQuery")));
  return query;
}

std::map<HWND, std::wstring> recordedReasons;

BOOL WINAPI RecordReason(HWND window, LPCWSTR reason) {
  recordedReasons[window] = reason;
  return TRUE;
}

BOOL WINAPI ForgetReason(HWND window) { return recordedReasons.erase(window) > 0 ? TRUE : FALSE; }

}  // namespace

std::wstring ShutdownReasonOf(HWND window) {
  if (QueryShutdownReason query = User32ShutdownReasonQuery()) {
    wchar_t reason[MAX_STR_BLOCKREASON + 1] = {};
    DWORD length = static_cast<DWORD>(std::size(reason));
    return query(window, reason, &length) ? std::wstring(reason) : std::wstring();
  }
  const auto found = recordedReasons.find(window);
  return found == recordedReasons.end() ? std::wstring() : found->second;
}

void RecordShutdownReasons(bool record) {
  recordedReasons.clear();
  if (record && !User32ShutdownReasonQuery()) {
    UseShutdownReasonCalls(RecordReason, ForgetReason);
  } else {
    UseShutdownReasonCalls(nullptr, nullptr);
  }
}

bool SessionMayEnd(HWND window) { return SendMessageW(window, WM_QUERYENDSESSION, 0, 0) != FALSE; }

BoxWalker::BoxWalker(const TForm1* form) : form_(form) {
  activeWalker = this;
  timer_ = SetTimer(nullptr, 0, kWalkMilliseconds, OnTimer);
}

BoxWalker::~BoxWalker() {
  KillTimer(nullptr, timer_);
  activeWalker = nullptr;
}

std::vector<std::wstring> BoxWalker::Texts() const {
  std::vector<std::wstring> texts;
  for (const SeenBox& box : boxes) texts.push_back(box.text);
  return texts;
}

void CALLBACK BoxWalker::OnTimer(HWND, UINT, UINT_PTR, DWORD) {
  if (activeWalker) EnumThreadWindows(GetCurrentThreadId(), AnswerBox, reinterpret_cast<LPARAM>(activeWalker));
}

BOOL CALLBACK BoxWalker::AnswerBox(HWND window, LPARAM walkerAddress) {
  if (!IsWindowVisible(window) || ClassName(window) != kMessageBoxClass) return TRUE;
  auto* walker = reinterpret_cast<BoxWalker*>(walkerAddress);
  UpdateWindow(window);
  SeenBox seen;
  seen.title = WindowText(window);
  seen.text = WindowText(GetDlgItem(window, kBoxTextId));
  EnumChildWindows(window, NoteButton, reinterpret_cast<LPARAM>(&seen.buttons));
  seen.icon = reinterpret_cast<HICON>(SendMessageW(GetDlgItem(window, kBoxIconId), STM_GETICON, 0, 0));
  seen.owner = GetWindow(window, GW_OWNER);
  RECT bounds;
  GetWindowRect(window, &bounds);
  seen.centre = {(bounds.left + bounds.right) / 2, (bounds.top + bounds.bottom) / 2};
  seen.background = PixelAt(window, 2, 2);
  if (const TForm1* form = walker->form_) {
    seen.ownerEnabled = IsWindowEnabled(form->Handle());
    seen.refreshEnabled = IsWindowEnabled(form->Button1);
    seen.updateEnabled = IsWindowEnabled(form->Button2);
    seen.rows = static_cast<int>(SendMessageW(form->ListView1, LVM_GETITEMCOUNT, 0, 0));
    seen.shutdownReason = ShutdownReasonOf(form->Handle());
    seen.sessionMayEnd = SessionMayEnd(form->Handle());
  }
  walker->boxes.push_back(seen);
  Click(GetDlgItem(window, IDOK));
  return TRUE;
}

HICON BoxIcon(const wchar_t* systemIcon) {
  const int size = dark_theme::Scaled(32, dark_theme::WindowDpi(nullptr));
  return static_cast<HICON>(LoadImageW(nullptr, systemIcon, IMAGE_ICON, size, size, LR_SHARED));
}

void ExpectErrorBox(const SeenBox& box, const TForm1& form, const std::wstring& text) {
  EXPECT_EQ(box.text, text);
  EXPECT_EQ(box.title, L"Error");
  EXPECT_EQ(box.buttons, std::vector<std::wstring>{L"OK"});
  EXPECT_EQ(box.icon, BoxIcon(IDI_HAND));
  EXPECT_EQ(box.owner, form.Handle());
  EXPECT_FALSE(box.ownerEnabled) << "the box is modal: the main window takes no clicks";
  const POINT centre = WorkAreaCentre();
  EXPECT_LE(std::abs(box.centre.x - centre.x), 1);
  EXPECT_LE(std::abs(box.centre.y - centre.y), 1);
  EXPECT_EQ(box.background, dark_theme::ColourRef(dark_theme::Role::Window));
}

std::vector<std::wstring> RowTexts(const TForm1& form) {
  std::vector<std::wstring> rows;
  const int count = static_cast<int>(SendMessageW(form.ListView1, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < count; ++row) {
    std::wstring joined;
    for (int column = 0; column < 3; ++column) {
      wchar_t text[256] = {};
      LVITEMW item{};
      item.iSubItem = column;
      item.pszText = text;
      item.cchTextMax = static_cast<int>(std::size(text));
      const auto length =
          SendMessageW(form.ListView1, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
      if (column > 0) joined += L'|';
      joined.append(text, static_cast<std::size_t>(length));
    }
    rows.push_back(joined);
  }
  return rows;
}

RECT ChildRect(HWND control) {
  RECT bounds;
  GetWindowRect(control, &bounds);
  MapWindowPoints(nullptr, GetParent(control), reinterpret_cast<POINT*>(&bounds), 2);
  return bounds;
}

POINT WorkAreaCentre() {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY), &monitor);
  return {(monitor.rcWork.left + monitor.rcWork.right) / 2, (monitor.rcWork.top + monitor.rcWork.bottom) / 2};
}

COLORREF PixelAt(HWND window, int x, int y) {
  HDC dc = GetDC(window);
  const COLORREF colour = GetPixel(dc, x, y);
  ReleaseDC(window, dc);
  return colour;
}

void Click(HWND button) { SendMessageW(button, BM_CLICK, 0, 0); }

void ShownWindowTest::SetUp() {
  D2XXUnit::ResetDeviceState();
  RecordShutdownReasons(true);
}

void ShownWindowTest::ShowWindow() {
  D2XXUnit::SetErrorBox(ShowErrorBox);
  form = std::make_unique<TForm1>();
  ASSERT_NE(form->Handle(), nullptr);
  walker = std::make_unique<BoxWalker>(form.get());
  form->Show();
}

void ShownWindowTest::TearDown() {
  walker.reset();
  form.reset();
  D2XXUnit::SetErrorBox(nullptr);
  D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
  RecordShutdownReasons(false);
}
