// kesto-usb's commands run in this test program on emulated FT232R chips reached through libusb and
// libftdi (umockdev): a fresh state folder and testbed for each test, what a command printed and its
// exit status, and the backups and journal it wrote.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "usb/usb_fixture.h"

namespace usbtest {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// kesto-usb with these arguments, in this process.
Outcome Kesto(const std::vector<std::string>& arguments);

// A KESTO-B unit not yet updated: product id 0x7100, serial number "KB000123", on a factory image.
ft232r::Image KestoB();

// The scratch folder of this test program (its state folder beneath), named in the environment once,
// before the first testbed: a testbed runs a thread of its own from the start, which reads the
// environment (GLib's getenv as it starts, umockdev's preload library in every call it stands in
// for), and a setenv while another thread reads the environment may move and free the array that
// thread is reading, which crashed tests at their start now and then.
const std::filesystem::path& ProgramFolder();

// The files in a folder; none where it does not exist.
std::vector<std::filesystem::path> BackupFiles(const std::filesystem::path& folder);

class UsbCommandTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path BackupsFolder() const;
  std::size_t Backups() const;
  std::string JournalText() const;

  const std::filesystem::path folder_ = ProgramFolder();  // before the testbed, see ProgramFolder
  UsbTestbed testbed;
};

}  // namespace usbtest
