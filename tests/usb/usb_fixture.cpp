#include "usb/usb_fixture.h"

#include <algorithm>
#include <filesystem>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "device/libftdi/libftdi_backend.h"

namespace usbtest {

ft232r::Image TestImage(const std::string& name) {
  ft232r::Image image{};
  std::string error;
  EXPECT_TRUE(ft232r::ReadHexImage(std::filesystem::path(KESTO_TEST_IMAGES) / name, image, error)) << error;
  return image;
}

std::vector<std::string> TestImageNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(KESTO_TEST_IMAGES)) {
    if (entry.path().extension() == ".hex") names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ft232r::Image WithIdentity(const ft232r::Image& image, std::uint16_t productId, const std::string& serialNumber) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  EXPECT_EQ(decoded.status, FT_OK) << decoded.problem;
  TFT_Program_Data record = decoded.decoded.data;
  record.ProductID = productId;
  ft232r::Strings strings = decoded.decoded.strings;
  strings.serialNumber = serialNumber;
  const ft232r::EncodeResult encoded = ft232r::Encode(image, record, strings);
  EXPECT_EQ(encoded.status, FT_OK) << encoded.problem;
  return encoded.image;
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
