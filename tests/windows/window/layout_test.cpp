// The window as it opens: its frame, caption, font and the layout of its controls at 96 DPI and,
// after the system says the window moved to a monitor of 150 % scaling, at 144 DPI; the theme's
// colours on its surfaces; keys that must do nothing.

#include "support/scripted_library.h"
#include "updater/windows/dark_theme.h"
#include "window_fixture.h"

namespace {

using dark_theme::Role;

struct Rect96 {
  int left, top, width, height;
};

int At(int length, UINT dpi) { return MulDiv(length, static_cast<int>(dpi), 96); }

RECT Expected(const Rect96& place, UINT dpi) {
  return {At(place.left, dpi), At(place.top, dpi), At(place.left, dpi) + At(place.width, dpi),
          At(place.top, dpi) + At(place.height, dpi)};
}

::testing::AssertionResult SameRect(const RECT& actual, const RECT& expected) {
  if (EqualRect(&actual, &expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << actual.left << "," << actual.top << ")-(" << actual.right << ","
                                       << actual.bottom << ") instead of (" << expected.left << "," << expected.top
                                       << ")-(" << expected.right << "," << expected.bottom << ")";
}

LOGFONTW FontOf(HWND control) {
  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)), sizeof font, &font);
  return font;
}

int CaptionWidth(HWND control) {
  wchar_t caption[64] = {};
  const int length = GetWindowTextW(control, caption, 64);
  HDC dc = GetDC(control);
  HGDIOBJ previous = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)));
  SIZE size{};
  GetTextExtentPoint32W(dc, caption, length, &size);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return size.cx;
}

class WindowLayout : public ShownWindowTest, public ::testing::WithParamInterface<UINT> {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    ShowWindow();
    dpi = GetParam();
    if (dpi != dark_theme::WindowDpi(form->Handle())) {
      RECT bounds;
      GetWindowRect(form->Handle(), &bounds);
      SendMessageW(form->Handle(), WM_DPICHANGED, MAKEWPARAM(dpi, dpi), reinterpret_cast<LPARAM>(&bounds));
    }
    UpdateWindow(form->Handle());
  }
  UINT dpi = 96;
};

TEST_P(WindowLayout, ClientAreaAndControlsFollowTheTable) {
  RECT client;
  GetClientRect(form->Handle(), &client);
  EXPECT_EQ(client.right, At(498, dpi));
  EXPECT_EQ(client.bottom, At(119, dpi));
  EXPECT_TRUE(SameRect(ChildRect(form->ListView1), Expected({8, 32, 393, 79}, dpi)));
  EXPECT_TRUE(SameRect(ChildRect(form->Button1), Expected({414, 55, 75, 25}, dpi)));
  EXPECT_TRUE(SameRect(ChildRect(form->Button2), Expected({415, 86, 75, 25}, dpi)));

  // The label keeps its place and height and is at least as wide as its caption in this font.
  const RECT label = ChildRect(form->Label1);
  EXPECT_EQ(label.left, At(8, dpi));
  EXPECT_EQ(label.top, At(13, dpi));
  EXPECT_EQ(label.bottom - label.top, At(13, dpi));
  EXPECT_GE(label.right - label.left, At(61, dpi));
  EXPECT_GE(label.right - label.left, CaptionWidth(form->Label1)) << "\"KESTO`s list\" is cut";
  EXPECT_LT(label.right, ChildRect(form->Button1).left);
}

TEST_P(WindowLayout, ColumnsAndFontScaleWithTheDpi) {
  const int widths[] = {150, 120, 100};
  for (int column = 0; column < 3; ++column) {
    EXPECT_EQ(SendMessageW(form->ListView1, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(column), 0),
              At(widths[column], dpi))
        << "column " << column;
  }
  for (HWND control : {form->Button1, form->Button2, form->Label1, form->ListView1}) {
    const LOGFONTW font = FontOf(control);
    EXPECT_EQ(std::wstring(font.lfFaceName), L"Tahoma");
    EXPECT_EQ(font.lfHeight, dpi == 96 ? -11 : -MulDiv(8, static_cast<int>(dpi), 72));
    EXPECT_EQ(font.lfWeight, FW_NORMAL);
    EXPECT_FALSE(font.lfItalic || font.lfUnderline || font.lfStrikeOut);
    EXPECT_EQ(font.lfCharSet, DEFAULT_CHARSET);
  }
}

INSTANTIATE_TEST_SUITE_P(Dpi, WindowLayout, ::testing::Values(96u, 144u),
                         [](const ::testing::TestParamInfo<UINT>& info) { return std::to_string(info.param); });

class OpenedWindow : public ShownWindowTest {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    library.Install();
    ShowWindow();
  }
  ScriptedLibrary library;
};

TEST_F(OpenedWindow, FixedDialogFrameWithCaptionAndNoSizeBoxes) {
  const auto style = static_cast<DWORD>(GetWindowLongPtrW(form->Handle(), GWL_STYLE));
  const auto exStyle = static_cast<DWORD>(GetWindowLongPtrW(form->Handle(), GWL_EXSTYLE));
  EXPECT_EQ(style & WS_CAPTION, static_cast<DWORD>(WS_CAPTION));
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_FALSE(style & (WS_THICKFRAME | WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
  EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME);
  EXPECT_TRUE(exStyle & WS_EX_APPWINDOW) << "the main window owns the task-bar button";
  EXPECT_EQ(GetWindow(form->Handle(), GW_OWNER), nullptr);
  wchar_t caption[64] = {};
  GetWindowTextW(form->Handle(), caption, 64);
  EXPECT_EQ(std::wstring(caption), L"Update KESTO USB configuration");
  // The program's icon (linked into this test program too) on the title bar and the task bar.
  EXPECT_NE(GetClassLongPtrW(form->Handle(), GCLP_HICON), 0u);
  EXPECT_NE(GetClassLongPtrW(form->Handle(), GCLP_HICONSM), 0u);
}

TEST_F(OpenedWindow, CentredOnTheWorkAreaWithTheEmptyRowAndUpdateDisabled) {
  RECT bounds;
  GetWindowRect(form->Handle(), &bounds);
  const POINT centre = WorkAreaCentre();
  EXPECT_LE(std::abs((bounds.left + bounds.right) / 2 - centre.x), 1);
  EXPECT_LE(std::abs((bounds.top + bounds.bottom) / 2 - centre.y), 1);

  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{L"||"});
  EXPECT_TRUE(IsWindowEnabled(form->Button1));
  EXPECT_FALSE(IsWindowEnabled(form->Button2));
  const auto listStyle = static_cast<DWORD>(GetWindowLongPtrW(form->ListView1, GWL_STYLE));
  EXPECT_EQ(listStyle & LVS_TYPEMASK, static_cast<DWORD>(LVS_REPORT));
  EXPECT_TRUE(listStyle & LVS_NOLABELWRAP);
  EXPECT_TRUE(library.calls.empty()) << "nothing is queried before Refresh";
}

TEST_F(OpenedWindow, TabOrderIsRefreshUpdateList) {
  EnableWindow(form->Button2, TRUE);
  std::vector<HWND> order;
  HWND control = form->Button1;
  for (int step = 0; step < 3; ++step) {
    order.push_back(control);
    control = GetNextDlgTabItem(form->Handle(), control, FALSE);
  }
  EXPECT_EQ(order, (std::vector<HWND>{form->Button1, form->Button2, form->ListView1}));
  EXPECT_EQ(control, form->Button1);
}

TEST_F(OpenedWindow, EnterAndEscDoNothing) {
  SetFocus(form->Button1);
  for (const WPARAM key : {VK_RETURN, VK_ESCAPE}) {
    MSG message{form->Button1, WM_KEYDOWN, key, 0, 0, {}};
    IsDialogMessageW(form->Handle(), &message);
    message.message = WM_KEYUP;
    IsDialogMessageW(form->Handle(), &message);
  }
  EXPECT_TRUE(IsWindowVisible(form->Handle()));
  EXPECT_TRUE(library.calls.empty());
  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{L"||"});
  EXPECT_TRUE(walker->boxes.empty());
}

TEST_F(OpenedWindow, SurfacesArePaintedInTheTheme) {
  RedrawWindow(form->Handle(), nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN | RDW_UPDATENOW);
  EXPECT_EQ(PixelAt(form->Handle(), 2, 2), dark_theme::ColourRef(Role::Window));
  RECT list;
  GetClientRect(form->ListView1, &list);
  EXPECT_EQ(PixelAt(form->ListView1, list.right - 3, list.bottom - 3), dark_theme::ColourRef(Role::Base));
  EXPECT_EQ(PixelAt(form->ListView1, list.right - 3, 3), dark_theme::ColourRef(Role::Button)) << "header";
  EXPECT_EQ(PixelAt(form->Button1, 3, 3), dark_theme::ColourRef(Role::Button));
  EXPECT_EQ(PixelAt(form->Button2, 3, 3), dark_theme::ColourRef(Role::Button, false));
  RECT label;
  GetClientRect(form->Label1, &label);
  EXPECT_EQ(PixelAt(form->Label1, label.right - 1, label.bottom - 1), dark_theme::ColourRef(Role::Window));
}

TEST_F(OpenedWindow, RowsAndTheSelectedRowAreInTheTheme) {
  Click(form->Button1);
  ASSERT_EQ(RowTexts(*form).size(), 1u);
  RECT row{LVIR_BOUNDS, 0, 0, 0};
  SendMessageW(form->ListView1, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&row));
  // Inside the first column's text cell, above the glyphs: the selection colours the text cells.
  const int x = row.left + 6;
  const int y = row.top + 2;
  RedrawWindow(form->ListView1, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  EXPECT_EQ(PixelAt(form->ListView1, x, y), dark_theme::ColourRef(Role::Base));

  LVITEMW selected{};
  selected.stateMask = LVIS_SELECTED;
  selected.state = LVIS_SELECTED;
  SendMessageW(form->ListView1, LVM_SETITEMSTATE, 0, reinterpret_cast<LPARAM>(&selected));
  RedrawWindow(form->ListView1, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  EXPECT_EQ(PixelAt(form->ListView1, x, y), dark_theme::ColourRef(Role::Highlight));
}

}  // namespace
