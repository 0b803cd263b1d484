// Failing library calls in the real window: each shows exactly one error box of the program's own,
// with its exact text, modal over the window, and the click handler goes on with its next step.

#include <iterator>
#include <string>

#include "support/scripted_library.h"
#include "updater/windows/dark_theme.h"
#include "updater/windows/message_box.h"
#include "window_fixture.h"

namespace {

enum class Clicks { Refresh, RefreshThenUpdate };

struct FailingCall {
  const char* name;
  const char* entry;
  std::vector<FT_STATUS> statuses;  // answers of that entry point, one per call; then FT_OK
  Clicks clicks;
  const wchar_t* text;
  const wchar_t* rowAfter;  // the list after the clicks
  bool updateEnabledAfter;
};

void PrintTo(const FailingCall& failing, std::ostream* out) { *out << failing.name; }

class FailingCallInWindow : public ShownWindowTest, public ::testing::WithParamInterface<FailingCall> {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    library.eeprom.ProductID = 0x7100;
    library.serialNumber = "KB00123";
    library.eeSerialNumber = "KB00123";  // listed as its EEPROM holds it
    library.eeprom.SerNumEnableR = 1;
    library.description = "KESTO device";
    library.Install();
    ShowWindow();
  }
  ScriptedLibrary library;
};

TEST_P(FailingCallInWindow, ShowsOneBoxWithItsTextAndGoesOn) {
  const FailingCall& failing = GetParam();
  for (const FT_STATUS status : failing.statuses) library.statuses[failing.entry].push_back(status);
  if (failing.clicks == Clicks::RefreshThenUpdate) {
    std::deque<FT_STATUS> later = std::move(library.statuses[failing.entry]);
    library.statuses.erase(failing.entry);
    Click(form->Button1);
    ASSERT_TRUE(walker->boxes.empty());
    ASSERT_TRUE(IsWindowEnabled(form->Button2));
    library.statuses[failing.entry] = later;
    Click(form->Button2);
  } else {
    Click(form->Button1);
  }

  ASSERT_EQ(walker->boxes.size(), 1u) << "exactly one box";
  ExpectErrorBox(walker->boxes[0], *form, failing.text);
  EXPECT_TRUE(IsWindowEnabled(form->Handle())) << "the window takes clicks again once the box is closed";
  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{failing.rowAfter});
  EXPECT_TRUE(IsWindowEnabled(form->Button1));
  EXPECT_EQ(IsWindowEnabled(form->Button2) != FALSE, failing.updateEnabledAfter);
}

INSTANTIATE_TEST_SUITE_P(Window, FailingCallInWindow,
                         ::testing::Values(
                             // The first count fails, the second one is used: the device is still listed.
                             FailingCall{"FirstCount",
                                         "FT_ListDevices",
                                         {FT_IO_ERROR},
                                         Clicks::Refresh,
                                         L"GetFTDeviceCount - General IO error...",
                                         L"KESTO device|KESTO|Not updated",
                                         true},
                             FailingCall{"Open",
                                         "FT_Open",
                                         {FT_DEVICE_NOT_FOUND},
                                         Clicks::Refresh,
                                         L"FT_Open - Device not found...",
                                         L"KESTO device|KESTO|Not updated",
                                         true},
                             // A failure that says nothing of the contents: no advice to restore follows.
                             FailingCall{"Read",
                                         "FT_EE_Read",
                                         {FT_IO_ERROR},
                                         Clicks::Refresh,
                                         L"FT_EE_Read  - General IO error...",
                                         L"KESTO device||Not updated",
                                         true},
                             FailingCall{"Close",
                                         "FT_Close",
                                         {FT_INVALID_HANDLE},
                                         Clicks::Refresh,
                                         L"FT_Close - Invalid handle...",
                                         L"KESTO device|KESTO|Not updated",
                                         true},
                             // Counts, counts, then the description query.
                             FailingCall{"Description",
                                         "FT_ListDevices",
                                         {FT_OK, FT_OK, FT_DEVICE_NOT_OPENED},
                                         Clicks::Refresh,
                                         L"GetFTDeviceDescription - Device not opened...",
                                         L"|KESTO|Not updated",
                                         true},
                             FailingCall{"SerialNumber",
                                         "FT_ListDevices",
                                         {FT_OK, FT_OK, FT_OK, FT_OTHER_ERROR},
                                         Clicks::Refresh,
                                         L"GetFTDeviceSerialNo - Other error ...",
                                         L"KESTO device|KESTO|Not updated",
                                         true},
                             FailingCall{"StatusWithoutText",
                                         "FT_Open",
                                         {18},
                                         Clicks::Refresh,
                                         L"FT_Open - Unknown error (18)...",
                                         L"KESTO device|KESTO|Not updated",
                                         true},
                             FailingCall{"Program",
                                         "FT_EE_Program",
                                         {FT_EEPROM_WRITE_FAILED},
                                         Clicks::RefreshThenUpdate,
                                         L"FT_EE_Program - EEPROM write failed...",
                                         L"KESTO device|KESTO|Not updated",
                                         false},
                             FailingCall{"OpenForUpdate",
                                         "FT_Open",
                                         {FT_DEVICE_NOT_OPENED_FOR_WRITE},
                                         Clicks::RefreshThenUpdate,
                                         L"FT_Open Device not opened for write...",
                                         L"KESTO device|KESTO|Not updated",
                                         false}),
                         [](const ::testing::TestParamInfo<FailingCall>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(FailingCallInWindow, BothCountsFailingShowTwoBoxesAndListNothing) {
  library.statuses["FT_ListDevices"] = {FT_IO_ERROR, FT_IO_ERROR};
  library.deviceCount = 0;
  Click(form->Button1);
  EXPECT_EQ(walker->Texts(), (std::vector<std::wstring>{L"GetFTDeviceCount - General IO error...",
                                                        L"GetFTDeviceCount - General IO error..."}));
  // While the boxes were up the list was already cleared and Update disabled.
  for (const SeenBox& box : walker->boxes) {
    EXPECT_EQ(box.rows, 0);
    EXPECT_FALSE(box.updateEnabled);
  }
  EXPECT_TRUE(RowTexts(*form).empty());
}

// A Refresh whose open fails (the device is held by another program) after one that opened and
// closed it: the read and the close that follow get no handle, never the one closed before, and
// fail with their boxes; the row is still added.
TEST_F(FailingCallInWindow, AFailedOpenLeavesNoHandleForTheReadAndTheClose) {
  library.checksHandles = true;
  Click(form->Button1);
  ASSERT_TRUE(walker->boxes.empty());
  library.statuses["FT_Open"] = {FT_DEVICE_NOT_OPENED};
  library.calls.clear();
  Click(form->Button1);
  EXPECT_EQ(walker->Texts(),
            (std::vector<std::wstring>{L"FT_Open - Device not opened...", L"FT_EE_Read  - Invalid handle...",
                                       L"FT_Close - Invalid handle..."}));
  for (const LibraryCall& call : library.calls) {
    if (call.entry == "FT_EE_Read" || call.entry == "FT_Close") {
      EXPECT_EQ(call.handle, nullptr) << call.entry << " was given the handle closed before";
    }
  }
  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{L"KESTO device|KESTO|Not updated"});
}

TEST_F(FailingCallInWindow, UpdateProgramsNothingAfterAFailedRead) {
  Click(form->Button1);
  library.statuses["FT_EE_Read"] = {FT_EEPROM_NOT_PROGRAMMED};
  library.calls.clear();
  Click(form->Button2);
  EXPECT_EQ(walker->Texts(), std::vector<std::wstring>{L"FT_EE_Read  - EEPROM not programmed..."});
  std::vector<std::string> entries;
  for (const LibraryCall& call : library.calls) entries.push_back(call.entry);
  EXPECT_EQ(entries, (std::vector<std::string>{"FT_Open", "FT_EE_Read", "FT_Close"}));
  EXPECT_FALSE(walker->boxes[0].refreshEnabled) << "Refresh is disabled while Update runs";
  EXPECT_TRUE(IsWindowEnabled(form->Button1));
}

TEST_F(FailingCallInWindow, AdviceAndWarningBoxesAreThemedBoxesOverTheWindow) {
  ShowMessageBox(BoxKind::Warning, L"Device library missing", L"FTD2XX.DLL is missing.", form->Handle());
  ShowInformationBox("Unplug the device and plug it in again \xE2\x80\x94 then press Refresh.");
  ASSERT_EQ(walker->boxes.size(), 2u);
  EXPECT_EQ(walker->boxes[0].title, L"Device library missing");
  EXPECT_EQ(walker->boxes[0].icon, BoxIcon(IDI_EXCLAMATION));
  EXPECT_EQ(walker->boxes[1].title, L"Information");
  EXPECT_EQ(walker->boxes[1].text, L"Unplug the device and plug it in again \x2014 then press Refresh.");
  EXPECT_EQ(walker->boxes[1].icon, BoxIcon(IDI_ASTERISK));
  for (const SeenBox& box : walker->boxes) {
    EXPECT_EQ(box.owner, form->Handle());
    EXPECT_FALSE(box.ownerEnabled);
    EXPECT_EQ(box.buttons, std::vector<std::wstring>{L"OK"});
    EXPECT_EQ(box.background, dark_theme::ColourRef(dark_theme::Role::Window));
  }
}

// Esc answers a box as its OK does. The key goes where a user's key goes, to the focused OK button,
// through the box's own message loop; a box that is still up at the next tick did not take it and
// is closed with OK so that the test goes on.
struct EscapeAnswers {
  HWND pending = nullptr;  // the box the key was sent to
  int ignored = 0;
};
EscapeAnswers* escapeAnswers = nullptr;

BOOL CALLBACK PressEscapeOnBox(HWND window, LPARAM) {
  wchar_t name[64] = {};
  GetClassNameW(window, name, static_cast<int>(std::size(name)));
  if (!IsWindowVisible(window) || std::wstring(name) != kMessageBoxClass) return TRUE;
  HWND ok = GetDlgItem(window, IDOK);
  if (window == escapeAnswers->pending) {
    ++escapeAnswers->ignored;
    Click(ok);
    return FALSE;
  }
  escapeAnswers->pending = window;
  PostMessageW(ok, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  PostMessageW(ok, WM_KEYUP, VK_ESCAPE, 0xC0010001);
  return FALSE;
}

void CALLBACK PressEscape(HWND, UINT, UINT_PTR, DWORD) { EnumThreadWindows(GetCurrentThreadId(), PressEscapeOnBox, 0); }

TEST_F(FailingCallInWindow, EscClosesEveryKindOfBox) {
  walker.reset();  // the boxes are answered with Esc here, not with OK
  EscapeAnswers answers;
  escapeAnswers = &answers;
  const UINT_PTR timer = SetTimer(nullptr, 0, 10, PressEscape);
  const struct {
    BoxKind kind;
    const wchar_t* title;
  } boxes[] = {{BoxKind::Error, L"Error"}, {BoxKind::Warning, L"Warning"}, {BoxKind::Information, L"Information"}};
  for (const auto& box : boxes) {
    answers.pending = nullptr;
    ShowMessageBox(box.kind, box.title, L"Press Esc.", form->Handle());
    EXPECT_NE(answers.pending, nullptr) << "no box was shown";
    EXPECT_TRUE(IsWindowEnabled(form->Handle()));
  }
  KillTimer(nullptr, timer);
  escapeAnswers = nullptr;
  EXPECT_EQ(answers.ignored, 0) << "boxes that Esc did not close";
  EXPECT_TRUE(IsWindowVisible(form->Handle())) << "Esc in a box does not reach the main window";
}

}  // namespace
