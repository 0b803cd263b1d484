// The real window over the emulated FTD2XX.dll beside this program, found by the program's own
// restricted search: the cases both windows share.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "support/emulated_window_cases.h"
#include "window_fixture.h"

namespace {

using namespace emulated_window;

std::string Utf8(const std::wstring& text) { return utf8::FromUtf16(std::u16string(text.begin(), text.end())); }

// The window shown over the emulated library, driven as the shared cases drive it; its backups go
// into a scratch LOCALAPPDATA.
class Win32Window : public ShownWindowTest {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    const char* local = std::getenv("LOCALAPPDATA");
    localAppData_ = local ? local : "";
    stateFolder_ = fs::temp_directory_path() / ("kesto-window-state-" + std::to_string(std::random_device()()));
    fs::create_directories(stateFolder_);
    SetEnvironment("LOCALAPPDATA", stateFolder_.string());
    const D2xxBinding binding = BindD2xxLibrary();  // the vendor's name, beside this program
    ASSERT_TRUE(binding.loaded()) << binding.problem;
    D2XXUnit::UseEntryPoints(binding.entryPoints);
    ShowWindow();
  }

  void TearDown() override {
    ShownWindowTest::TearDown();
    SetEnvironment("LOCALAPPDATA", localAppData_);
    std::error_code ignored;
    fs::remove_all(stateFolder_, ignored);
  }

  void ClickRefresh() { Click(form->Button1); }
  // A disabled button takes no click, as on the screen.
  void ClickUpdate() {
    if (UpdateEnabled()) Click(form->Button2);
  }
  bool RefreshEnabled() const { return IsWindowEnabled(form->Button1) != FALSE; }
  bool UpdateEnabled() const { return IsWindowEnabled(form->Button2) != FALSE; }

  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const std::wstring& row : RowTexts(*form)) rows.push_back(Utf8(row));
    return rows;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const SeenBox& box : walker->boxes) texts.push_back(Utf8(box.text));
    return texts;
  }

  void ForgetBoxes() { walker->boxes.clear(); }
  void ExpectErrorBox(std::size_t box, const std::string& text) const {
    ASSERT_LT(box, walker->boxes.size());
    const std::u16string wide = utf8::ToUtf16(text);
    ::ExpectErrorBox(walker->boxes[box], *form, std::wstring(wide.begin(), wide.end()));
  }
  bool IsInformationBox(std::size_t box) const {
    return box < walker->boxes.size() && walker->boxes[box].icon == BoxIcon(IDI_ASTERISK);
  }
  // A Win32 box shows its text as it is: there is no markup to take it as.
  void ExpectBoxesShowPlainText() const {}

  // The full path of kesto-usb.exe beside the program, on no PATH.
  static std::string RestoreProgram() {
    wchar_t program[MAX_PATH];
    EXPECT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
    return "\"" + Shown(fs::path(program).parent_path() / L"kesto-usb.exe") + "\"";
  }

  static DWORD ReloadEmulation() {
    HMODULE library = GetModuleHandleW(L"FTD2XX.dll");
    EXPECT_NE(library, nullptr);
    using ReloadFunction = DWORD(FTD2XX_API*)();
    auto reload =
        reinterpret_cast<ReloadFunction>(reinterpret_cast<void*>(GetProcAddress(library, "KestoEmulator_Reload")));
    EXPECT_NE(reload, nullptr);
    return reload ? reload() : 0;
  }

 private:
  std::string localAppData_;
  fs::path stateFolder_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Win32, EmulatedDevices, Win32Window);

using Win32Update = EmulatedDevices<Win32Window>;

// From the click until the write and its record are kept, Windows is told in words why the session
// must wait, and the window does not let it end (a box in the middle of the write takes messages,
// so the question reaches the window there); the boxes of advice afterwards block nothing, nor does
// the window once Update has returned.
TEST_F(Win32Update, TheSessionWaitsWithItsReasonWhileTheWriteAndItsRecordRun) {
  const std::wstring reason =
      L"Writing a KESTO device's EEPROM and the record of the write. Wait until Update has finished.";
  const struct {
    const char* name;
    const char* extraLines;
    std::vector<bool> boxDuringTheWrite;  // each box Update shows, in turn
  } cases[] = {
      {"the write fails", "fail FT_EE_Program FT_EEPROM_WRITE_FAILED always\n", {true}},
      // The port cycle's box comes before the journal line; the replug advice after it.
      {"the port cycle fails", "fail FT_CyclePort FT_IO_ERROR always\n", {true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->ForgetBoxes();
    this->Attach({ImageWith(0x7100, "KB00123")}, c.extraLines);
    this->ClickRefresh();
    ASSERT_TRUE(this->UpdateEnabled());
    EXPECT_EQ(ShutdownReasonOf(form->Handle()), L"");

    this->ClickUpdate();
    ASSERT_EQ(walker->boxes.size(), c.boxDuringTheWrite.size()) << Joined(this->BoxTexts());
    for (std::size_t box = 0; box < walker->boxes.size(); ++box) {
      SCOPED_TRACE(Utf8(walker->boxes[box].text));
      EXPECT_EQ(walker->boxes[box].shutdownReason, c.boxDuringTheWrite[box] ? reason : L"");
      EXPECT_EQ(walker->boxes[box].sessionMayEnd, !c.boxDuringTheWrite[box]);
    }
    EXPECT_EQ(ShutdownReasonOf(form->Handle()), L"") << "removed once Update has finished";
    EXPECT_TRUE(SessionMayEnd(form->Handle()));
  }
}

}  // namespace
