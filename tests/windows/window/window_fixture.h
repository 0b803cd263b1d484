// What the Windows window tests share: the real window in this process, clicks as BM_CLICK, rows
// read back with LVM_GETITEMTEXTW, and a walker that answers every modal box the window shows.
// The walker is a thread timer: it fires inside a box's own message loop, notes what the box
// shows and presses its OK button.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "updater/windows/main_.h"

struct SeenBox {
  std::wstring title;
  std::wstring text;
  std::vector<std::wstring> buttons;
  HICON icon = nullptr;
  HWND owner = nullptr;
  bool ownerEnabled = true;  // the main window while the box was up
  bool refreshEnabled = false;
  bool updateEnabled = false;
  int rows = -1;
  POINT centre{};
  COLORREF background = CLR_INVALID;
  // While the box was up: the reason to wait that Windows would show for the main window before the
  // session ends (empty: none), and whether the main window let the session end.
  std::wstring shutdownReason;
  bool sessionMayEnd = true;
};

// Answers each box of this thread as soon as it is up, noting what it showed.
class BoxWalker {
 public:
  explicit BoxWalker(const TForm1* form);
  ~BoxWalker();
  std::vector<SeenBox> boxes;
  std::vector<std::wstring> Texts() const;

 private:
  static void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD);
  static BOOL CALLBACK AnswerBox(HWND window, LPARAM walker);
  UINT_PTR timer_ = 0;
  const TForm1* form_;
};

// The box is the program's error box (title "Error", the error icon, one OK, owned by the
// disabled main window, centred on the work area) showing this text.
void ExpectErrorBox(const SeenBox& box, const TForm1& form, const std::wstring& text);

// The system icon a box of the theme shows for this kind (IDI_HAND, IDI_EXCLAMATION, ...).
HICON BoxIcon(const wchar_t* systemIcon);

// The texts of the window's rows, each row's three columns joined by '|'.
std::vector<std::wstring> RowTexts(const TForm1& form);

// A control's rectangle in its parent's client coordinates.
RECT ChildRect(HWND control);

// Centre of the work area of the primary monitor.
POINT WorkAreaCentre();

// The colour painted at this client point of a window.
COLORREF PixelAt(HWND window, int x, int y);

void Click(HWND button);

// The reason to wait registered for this window, as a shutdown or sign-out would show it; empty
// when there is none. Where user32 cannot tell (wine: the calls are stubs and there is no
// ShutdownBlockReasonQuery), the window's calls to register and remove it are recorded instead
// (RecordShutdownReasons) and the record is read.
std::wstring ShutdownReasonOf(HWND window);
void RecordShutdownReasons(bool record);

// The window's answer when Windows asks whether the session may end now.
bool SessionMayEnd(HWND window);

// A test of the shown window: the test installs its backend first, then calls ShowWindow(); the
// program's error box answers failures and every box is answered and noted by `walker`.
class ShownWindowTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void ShowWindow();
  void TearDown() override;

  std::unique_ptr<TForm1> form;
  std::unique_ptr<BoxWalker> walker;
};
