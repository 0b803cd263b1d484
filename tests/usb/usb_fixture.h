// Fixture for the libusb / libftdi backend on emulated devices: a fresh testbed per test, the
// backend installed behind the device operations, failure reports recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/ft232r_image.h"
#include "support/image_files.h"
#include "usb/usb_testbed.h"

namespace usbtest {

// An image of the test data folder (file name without folder).
ft232r::Image TestImage(const std::string& name);
std::vector<std::string> TestImageNames();

// The image with another product id and serial number, every other field as it was.

// The 8-bit zero-terminated text the library wrote into a device text buffer.
template <std::size_t Units>
std::string PackedText(const std::array<char16_t, Units>& buffer) {
  const char* bytes = reinterpret_cast<const char*>(buffer.data());
  return std::string(bytes, strnlen(bytes, Units * 2));
}

class UsbBackendTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  UsbTestbed testbed;
  std::vector<std::u16string> errorReports;
};

}  // namespace usbtest
