#include "usb/usb_fixture.h"

#include <algorithm>
#include <filesystem>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "device/libftdi/libftdi_backend.h"

namespace usbtest {

ft232r::Image TestImage(const std::string& name) { return ImageOf(std::filesystem::path(KESTO_TEST_IMAGES) / name); }

std::vector<std::string> TestImageNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(KESTO_TEST_IMAGES)) {
    if (entry.path().extension() == ".hex") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void UsbBackendTest::SetUp() {
  ASSERT_TRUE(UsbTestbed::Available()) << "run this test under umockdev-wrapper (tests/usb/run_emulated.sh)";
  D2XXUnit::ResetDeviceState();
  D2XXUnit::UseEntryPoints(LibftdiEntryPoints());
  D2XXUnit::SetErrorBox([this](const std::u16string& message) { errorReports.push_back(message); });
}

void UsbBackendTest::TearDown() {
  D2XXUnit::SetErrorBox({});
  D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
}

}  // namespace usbtest
