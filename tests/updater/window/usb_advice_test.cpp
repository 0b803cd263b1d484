// Advice of the Linux USB backend (how to get at a device) reaches the user once, in an
// information box after the error boxes of the calls that failed. Runs on emulated USB devices
// (umockdev).
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <filesystem>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/libftdi/libftdi_backend.h"
#include "updater/error_box.h"
#include "usb/usb_testbed.h"
#include "window_fixture.h"

namespace {

ft232r::Image ModuleImage() {
  ft232r::Image image{};
  std::string error;
  EXPECT_TRUE(ft232r::ReadHexImage(std::filesystem::path(KESTO_TEST_IMAGES) / "um232r-module.hex", image, error))
      << error;
  return image;
}

class WindowAdvice : public ShownWindowTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usbtest::UsbTestbed::Available()) << "run under umockdev-wrapper (tests/usb/run_emulated.sh)";
    ShownWindowTest::SetUp();
    D2XXUnit::UseEntryPoints(LibftdiEntryPoints());
    ShowWindow();
  }

  usbtest::UsbTestbed testbed;
};

TEST_F(WindowAdvice, DeviceHeldByAnotherProgramIsExplainedOnceAfterTheErrors) {
  usbtest::ChipOptions held;
  held.claimedElsewhere = true;
  testbed.Plug(ModuleImage(), held);

  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_GE(closer->boxes.size(), 2u);
  EXPECT_EQ(closer->boxes.front().text, QStringLiteral("FT_Open - Device not opened..."));
  for (std::size_t index = 0; index + 1 < closer->boxes.size(); ++index) {
    EXPECT_EQ(closer->boxes[index].icon, QMessageBox::Critical) << closer->boxes[index].text.toStdString();
    EXPECT_EQ(closer->boxes[index].title, QStringLiteral("Error"));
  }
  const ShownBox& advice = closer->boxes.back();
  EXPECT_EQ(advice.icon, QMessageBox::Information);
  EXPECT_TRUE(advice.text.contains(QStringLiteral("in use by another program"))) << advice.text.toStdString();
  EXPECT_EQ(advice.buttons, QStringList{"OK"});
  EXPECT_TRUE(advice.applicationModal);

  closer->boxes.clear();
  QTest::mouseClick(form->Button1, Qt::LeftButton);
  ASSERT_FALSE(closer->boxes.empty());
  for (const ShownBox& box : closer->boxes) {
    EXPECT_EQ(box.icon, QMessageBox::Critical) << box.text.toStdString();
  }
}

}  // namespace
