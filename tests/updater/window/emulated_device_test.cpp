// The Qt window over the emulated device library: the cases both windows share, then what only
// this window does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <csignal>
#include <string>
#include <vector>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "support/emulated_window_cases.h"
#include "window_fixture.h"

namespace {

using namespace emulated_window;

const char* const kEmulatedLibrary = KESTO_EMULATED_LIBRARY;

// The window shown over the emulated library, driven as the shared cases drive it.
class QtWindow : public ShownWindowTest {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    const D2xxBinding binding = BindD2xxLibrary(kEmulatedLibrary);
    ASSERT_TRUE(binding.loaded()) << binding.problem;
    D2XXUnit::UseEntryPoints(binding.entryPoints);
    ShowWindow();
  }

  void ClickRefresh() { QTest::mouseClick(form->Button1, Qt::LeftButton); }
  void ClickUpdate() { QTest::mouseClick(form->Button2, Qt::LeftButton); }
  bool RefreshEnabled() const { return form->Button1->isEnabled(); }
  bool UpdateEnabled() const { return form->Button2->isEnabled(); }

  std::vector<std::string> Rows() const {
    std::vector<std::string> rows;
    for (const QString& row : RowTexts(*form)) rows.push_back(row.toStdString());
    return rows;
  }

  std::vector<std::string> BoxTexts() const {
    std::vector<std::string> texts;
    for (const QString& text : closer->Texts()) texts.push_back(text.toStdString());
    return texts;
  }

  void ForgetBoxes() { closer->boxes.clear(); }
  void ExpectErrorBox(std::size_t box, const std::string& text) const {
    ASSERT_LT(box, closer->boxes.size());
    ::ExpectErrorBox(closer->boxes[box], QString::fromStdString(text));
  }
  bool IsInformationBox(std::size_t box) const {
    return box < closer->boxes.size() && closer->boxes[box].icon == QMessageBox::Information;
  }
  void ExpectBoxesShowPlainText() const {
    for (const ShownBox& box : closer->boxes) EXPECT_EQ(box.format, Qt::PlainText) << box.text.toStdString();
  }
  // On Linux kesto-usb is where the shell looks for programs.
  static std::string RestoreProgram() { return "kesto-usb"; }

  static DWORD ReloadEmulation() {
    void* library = dlopen(kEmulatedLibrary, RTLD_NOW | RTLD_NOLOAD);
    EXPECT_NE(library, nullptr) << dlerror();
    if (!library) return 0;
    using ReloadFunction = DWORD (*)();
    auto reload = reinterpret_cast<ReloadFunction>(dlsym(library, "KestoEmulator_Reload"));
    EXPECT_NE(reload, nullptr) << dlerror();
    const DWORD attached = reload ? reload() : 0;
    dlclose(library);
    return attached;
  }
};

INSTANTIATE_TYPED_TEST_SUITE_P(Qt, EmulatedDevices, QtWindow);

using QtEmulatedDevices = EmulatedDevices<QtWindow>;

// A signal that comes while Update writes is held until the write is done and checked; then the
// window acts on it as the signal would have: the program ends. Update runs in a child process,
// where the emulated library raises the signal in the middle of the write.
TEST_F(QtEmulatedDevices, ASignalDuringUpdateEndsTheProgramOnceTheWriteIsDone) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const ft232r::Image before = ImageWith(0x7100, "KB00123");
    Attach({before}, "fail FT_EE_Program FT_OK once signal " + std::to_string(signal) + "\n");
    ClickRefresh();
    ASSERT_TRUE(UpdateEnabled());
    EXPECT_EXIT(ClickUpdate(), testing::KilledBySignal(signal), "");
    EXPECT_EQ(ImageOf(ImageFile(0)), UpdatedImage(before, "KESTO-B")) << "the write was finished first";
  }
}

}  // namespace
