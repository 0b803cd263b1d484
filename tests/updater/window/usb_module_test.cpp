// The window on the libftdi backend as the program binds it without the vendor library: the
// module (kesto-usb-libftdi.so) is not mapped while the window only shows, and the first Refresh
// loads it and lists the chip through it. Runs on emulated USB devices (umockdev).
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "device/d2xx_binding.h"
#include "device/device_backend.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "usb/usb_testbed.h"
#include "window_fixture.h"

namespace {

bool MappedIntoThisProcess(const std::string& fileName) {
  std::ifstream maps("/proc/self/maps");
  const std::string all((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return all.find("/" + fileName + "\n") != std::string::npos;
}

class WindowOnTheModule : public ShownWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usbtest::UsbTestbed::Available()) << "run under umockdev-wrapper (tests/usb/run_emulated.sh)";
    if (BindD2xxLibrary().loaded()) GTEST_SKIP() << "the vendor library is installed here: it is the backend";
    ShownWindowTest::SetUp();
  }

  usbtest::UsbTestbed testbed;
};

TEST_F(WindowOnTheModule, FirstRefreshLoadsTheModuleAndListsTheChipThroughIt) {
  ft232r::Image image{};
  std::string error;
  ASSERT_TRUE(ft232r::ReadHexImage(std::filesystem::path(KESTO_TEST_IMAGES) / "um232r-module.hex", image, error))
      << error;
  testbed.Plug(image);
  const D2xxBinding binding = UseDeviceBackend({}, BackendLoading::OnFirstUse);
  ASSERT_TRUE(binding.loaded()) << binding.problem;
  ShowWindow();
  EXPECT_FALSE(MappedIntoThisProcess("kesto-usb-libftdi.so"));

  QTest::mouseClick(form->Button1, Qt::LeftButton);
  EXPECT_TRUE(MappedIntoThisProcess("kesto-usb-libftdi.so"));
  EXPECT_TRUE(closer->boxes.empty()) << closer->Texts().join('\n').toStdString();
  EXPECT_EQ(RowTexts(*form), QStringList{"UM232R USB <-> Serial|FTDI|Not updated"});
}

}  // namespace
