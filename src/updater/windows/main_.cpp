#include "updater/windows/main_.h"

#include <commctrl.h>

#include <algorithm>
#include <array>
#include <string>

#include "updater/windows/dark_theme.h"
#include "updater/windows/message_box.h"

namespace {

using dark_theme::Role;
using dark_theme::Scaled;

struct Place {
  int left, top, width, height;
};

// The layout at 96 DPI.
constexpr int kClientWidth = 498;
constexpr int kClientHeight = 119;
constexpr Place kLabel1Place{8, 13, 61, 13};
constexpr Place kListView1Place{8, 32, 393, 79};
constexpr Place kButton1Place{414, 55, 75, 25};
constexpr Place kButton2Place{415, 86, 75, 25};
constexpr std::array<const wchar_t*, 3> kColumnCaptions{L"Device", L"Manufacturer", L"Status"};
constexpr std::array<int, 3> kColumnWidths{150, 120, 100};
constexpr int kHeaderTextIndent = 6;

constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW | WS_EX_CONTROLPARENT;

std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

void MoveControl(HWND control, const Place& place, UINT dpi, int width) {
  MoveWindow(control, Scaled(place.left, dpi), Scaled(place.top, dpi), width, Scaled(place.height, dpi), TRUE);
}

int TextWidth(HWND control, HFONT font, const wchar_t* text) {
  HDC dc = GetDC(control);
  HGDIOBJ previous = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text, static_cast<int>(wcslen(text)), &size);
  SelectObject(dc, previous);
  ReleaseDC(control, dc);
  return size.cx;
}

// The header of the list view, painted whole in the theme: the system draws it light.
LRESULT CALLBACK HeaderProc(HWND header, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  if (message == WM_ERASEBKGND) return 1;
  if (message != WM_PAINT) return DefSubclassProc(header, message, wParam, lParam);
  PAINTSTRUCT paint;
  HDC dc = BeginPaint(header, &paint);
  RECT client;
  GetClientRect(header, &client);
  FillRect(dc, &client, dark_theme::Brush(Role::Button));
  HGDIOBJ previousFont = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(header, WM_GETFONT, 0, 0)));
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, dark_theme::ColourRef(Role::ButtonText));
  const UINT dpi = dark_theme::WindowDpi(header);
  const int count = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
  for (int index = 0; index < count; ++index) {
    RECT item{};
    SendMessageW(header, HDM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&item));
    wchar_t caption[64] = {};
    HDITEMW query{};
    query.mask = HDI_TEXT;
    query.pszText = caption;
    query.cchTextMax = static_cast<int>(std::size(caption));
    SendMessageW(header, HDM_GETITEMW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&query));
    RECT text = item;
    text.left += Scaled(kHeaderTextIndent, dpi);
    DrawTextW(dc, caption, -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
    RECT separator{item.right - 1, item.top + 2, item.right, item.bottom - 2};
    FillRect(dc, &separator, dark_theme::Brush(Role::Light));
  }
  RECT bottom{client.left, client.bottom - 1, client.right, client.bottom};
  FillRect(dc, &bottom, dark_theme::Brush(Role::Dark));
  SelectObject(dc, previousFont);
  EndPaint(header, &paint);
  return 0;
}

// The list view's one-pixel border in the theme instead of the system's frame colour.
LRESULT CALLBACK ListViewProc(HWND list, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR) {
  const LRESULT result = DefSubclassProc(list, message, wParam, lParam);
  if (message == WM_NCPAINT) {
    HDC dc = GetWindowDC(list);
    RECT bounds;
    GetWindowRect(list, &bounds);
    OffsetRect(&bounds, -bounds.left, -bounds.top);
    FrameRect(dc, &bounds, dark_theme::Brush(Role::Light));
    ReleaseDC(list, dc);
  }
  return result;
}

void RegisterFormClass() {
  static const bool registered = [] {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = dark_theme::Brush(Role::Window);
    windowClass.lpszClassName = kFormClass;
    windowClass.hIcon = static_cast<HICON>(LoadImageW(windowClass.hInstance, L"MAINICON", IMAGE_ICON,
                                                      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    windowClass.hIconSm =
        static_cast<HICON>(LoadImageW(windowClass.hInstance, L"MAINICON", IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                      GetSystemMetrics(SM_CYSMICON), 0));
    return RegisterClassExW(&windowClass) != 0;
  }();
  (void)registered;
}

HWND CreateControl(HWND parent, const wchar_t* windowClass, const wchar_t* text, DWORD style, int id,
                   const Place& place, UINT dpi) {
  return CreateWindowExW(0, windowClass, text, WS_CHILD | WS_VISIBLE | style, Scaled(place.left, dpi),
                         Scaled(place.top, dpi), Scaled(place.width, dpi), Scaled(place.height, dpi), parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

void InsertEmptyRow(HWND list) {
  LVITEMW row{};
  row.mask = LVIF_TEXT;
  row.iItem = 0;
  row.pszText = const_cast<wchar_t*>(L"");
  SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row));
}

}  // namespace

TForm1::TForm1() {
  RegisterFormClass();
  window_ = CreateWindowExW(kFormExStyle, kFormClass, kFormCaption, kFormStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                            kClientWidth, kClientHeight, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (!window_) return;
  SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));
  dark_theme::UseDarkTitleBar(window_);
  const UINT dpi = dark_theme::WindowDpi(window_);
  CreateControls(dpi);
  ApplyLayout(dpi);
  // Last: with the subclasses in place while the list view is set up, every step of it went
  // through them, which made start-up measurably slower.
  SubclassControls();
}

TForm1::~TForm1() {
  if (window_ && IsWindow(window_)) {
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
  if (font_) DeleteObject(font_);
}

void TForm1::CreateControls(UINT dpi) {
  // Created in the tab order (Refresh, Update, the list), each at its place.
  Button1 = CreateControl(window_, L"BUTTON", L"Refresh", BS_OWNERDRAW | WS_TABSTOP, kButton1Id, kButton1Place, dpi);
  Button2 = CreateControl(window_, L"BUTTON", L"Update", BS_OWNERDRAW | WS_TABSTOP | WS_DISABLED, kButton2Id,
                          kButton2Place, dpi);
  ListView1 = CreateControl(window_, WC_LISTVIEWW, nullptr, LVS_REPORT | LVS_NOLABELWRAP | WS_TABSTOP | WS_BORDER,
                            kListView1Id, kListView1Place, dpi);
  Label1 =
      CreateControl(window_, L"STATIC", kLabel1Caption, SS_LEFTNOWORDWRAP | SS_NOPREFIX, kLabel1Id, kLabel1Place, dpi);

  SendMessageW(ListView1, LVM_SETBKCOLOR, 0, static_cast<LPARAM>(dark_theme::ColourRef(Role::Base)));
  SendMessageW(ListView1, LVM_SETTEXTBKCOLOR, 0, static_cast<LPARAM>(dark_theme::ColourRef(Role::Base)));
  SendMessageW(ListView1, LVM_SETTEXTCOLOR, 0, static_cast<LPARAM>(dark_theme::ColourRef(Role::Text)));
  for (int column = 0; column < static_cast<int>(kColumnCaptions.size()); ++column) {
    LVCOLUMNW settings{};
    settings.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM;
    settings.pszText = const_cast<wchar_t*>(kColumnCaptions[column]);
    settings.cx = Scaled(kColumnWidths[column], dpi);
    settings.iSubItem = column;
    SendMessageW(ListView1, LVM_INSERTCOLUMNW, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&settings));
  }
  InsertEmptyRow(ListView1);
}

void TForm1::SubclassControls() {
  SetWindowSubclass(ListView1, ListViewProc, 0, 0);
  SetWindowSubclass(reinterpret_cast<HWND>(SendMessageW(ListView1, LVM_GETHEADER, 0, 0)), HeaderProc, 0, 0);
}

void TForm1::ApplyLayout(UINT dpi) {
  HFONT font = dark_theme::CreateFormFont(dpi);
  for (HWND control : {Button1, Button2, Label1, ListView1}) {
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  }
  if (font_) DeleteObject(font_);
  font_ = font;

  // The label grows to its caption where the font is wider than Tahoma on Windows.
  const int labelWidth = std::max(Scaled(kLabel1Place.width, dpi), TextWidth(Label1, font_, kLabel1Caption));
  MoveControl(Label1, kLabel1Place, dpi, labelWidth);
  MoveControl(ListView1, kListView1Place, dpi, Scaled(kListView1Place.width, dpi));
  MoveControl(Button1, kButton1Place, dpi, Scaled(kButton1Place.width, dpi));
  MoveControl(Button2, kButton2Place, dpi, Scaled(kButton2Place.width, dpi));
  for (int column = 0; column < static_cast<int>(kColumnWidths.size()); ++column) {
    SendMessageW(ListView1, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(column), Scaled(kColumnWidths[column], dpi));
  }
  dark_theme::SetClientSize(window_, Scaled(kClientWidth, dpi), Scaled(kClientHeight, dpi));
  InvalidateRect(window_, nullptr, TRUE);
}

void TForm1::Show(int showCommand) {
  if (!shown_) dark_theme::CentreOnWorkArea(window_);
  shown_ = true;
  ShowWindow(window_, showCommand);
  UpdateWindow(window_);
}

void TForm1::Button1Click() { RefreshDeviceList(*this); }

void TForm1::Button2Click() {
  writing_.emplace(window_, kWritingShutdownReason);
  UpdateListedDevice(*this);
  writing_.reset();
}

void TForm1::SetRefreshEnabled(bool enabled) {
  if (enabled) writing_.reset();
  EnableWindow(Button1, enabled);
}

void TForm1::SetUpdateEnabled(bool enabled) { EnableWindow(Button2, enabled); }

void TForm1::ClearRows() {
  SendMessageW(ListView1, LVM_DELETEALLITEMS, 0, 0);
  subItems_ = 0;
}

void TForm1::AddRow(const std::u16string& caption) {
  std::wstring text = Wide(caption);
  LVITEMW row{};
  row.mask = LVIF_TEXT;
  row.iItem = static_cast<int>(SendMessageW(ListView1, LVM_GETITEMCOUNT, 0, 0));
  row.pszText = text.data();
  SendMessageW(ListView1, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&row));
  subItems_ = 0;
}

void TForm1::AddSubItem(const std::u16string& text) {
  const int rows = static_cast<int>(SendMessageW(ListView1, LVM_GETITEMCOUNT, 0, 0));
  if (rows == 0 || subItems_ + 1 >= static_cast<int>(kColumnCaptions.size())) return;
  std::wstring shown = Wide(text);
  LVITEMW item{};
  item.iSubItem = ++subItems_;
  item.pszText = shown.data();
  SendMessageW(ListView1, LVM_SETITEMTEXTW, static_cast<WPARAM>(rows - 1), reinterpret_cast<LPARAM>(&item));
}

void TForm1::ShowAdvice(const std::string& advice) { ShowInformationBox(advice); }

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* form = reinterpret_cast<TForm1*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return form ? form->OnMessage(message, wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT TForm1::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // Enter and Esc reach the window as IDOK and IDCANCEL from the dialog manager: they do nothing.
      if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kButton1Id) Button1Click();
      if (HIWORD(wParam) == BN_CLICKED && LOWORD(wParam) == kButton2Id) Button2Click();
      return 0;
    case WM_NOTIFY: {
      auto* header = reinterpret_cast<NMHDR*>(lParam);
      if (header->hwndFrom == ListView1 && header->code == static_cast<UINT>(NM_CUSTOMDRAW)) {
        return OnCustomDraw(*reinterpret_cast<NMLVCUSTOMDRAW*>(lParam));
      }
      break;
    }
    case WM_CTLCOLORSTATIC:
      return dark_theme::StaticColours(reinterpret_cast<HDC>(wParam));
    case WM_DRAWITEM:
      dark_theme::DrawPushButton(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      return TRUE;
    case WM_DPICHANGED: {
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyLayout(LOWORD(wParam));
      return 0;
    }
    case WM_QUERYENDSESSION:
      // The write runs on this thread and takes no messages; a box shown in the middle of it does,
      // and the default answer would let Windows end the program before the write and its record
      // were finished. The shutdown screen names the reason registered for the window.
      if (writing_) return FALSE;
      break;
    case WM_DESTROY:
      if (quitWhenClosed) PostQuitMessage(0);
      break;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

// Rows in the theme's text colours; the selected row in the slate highlight.
LRESULT TForm1::OnCustomDraw(NMLVCUSTOMDRAW& draw) const {
  if (draw.nmcd.dwDrawStage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
  if (draw.nmcd.dwDrawStage != CDDS_ITEMPREPAINT) return CDRF_DODEFAULT;
  const auto row = static_cast<WPARAM>(draw.nmcd.dwItemSpec);
  const bool selected = SendMessageW(ListView1, LVM_GETITEMSTATE, row, LVIS_SELECTED) & LVIS_SELECTED;
  draw.clrText = dark_theme::ColourRef(selected ? Role::HighlightedText : Role::Text);
  draw.clrTextBk = dark_theme::ColourRef(selected ? Role::Highlight : Role::Base);
  draw.nmcd.uItemState &= ~static_cast<UINT>(CDIS_SELECTED | CDIS_FOCUS);
  return CDRF_NEWFONT;
}
