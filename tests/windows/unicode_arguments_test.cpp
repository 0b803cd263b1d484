// The command-line programs take their arguments as UTF-16: a path that the ANSI code page cannot
// hold (a profile folder such as C:\users\张伟\...) reaches kesto-usb.exe and ft232r-image.exe
// whole, as the device library's file, as an image file, and as the backup path kesto-usb itself
// printed.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "device/atomic_file.h"
#include "device/utf8_text.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/image_files.h"

namespace {

namespace fs = std::filesystem;

const fs::path kKestoUsb = KESTO_USB_PROGRAM;
const fs::path kImageTool = FT232R_IMAGE_PROGRAM;
const fs::path kEmulatedLibrary = KESTO_EMULATOR_LIBRARY;
const fs::path kDemoImage = fs::path(KESTO_DEMO_FOLDER) / "kesto-demo.hex";

// The text after `label` up to the end of its line.
std::string LineAfter(const std::string& text, const std::string& label) {
  const std::size_t start = text.find(label);
  if (start == std::string::npos) return {};
  const std::size_t from = start + label.size();
  return text.substr(from, text.find('\n', from) - from);
}

class UnicodeArguments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    scratch_ = fs::temp_directory_path() / ("kesto-unicode-" + std::to_string(random()));
    profile_ = scratch_ / L"users" / L"\u5f20\u4f1f";  // 张伟
    fs::create_directories(profile_);
    fs::copy_file(kEmulatedLibrary, profile_ / "FTD2XX.dll");
    fs::copy_file(kDemoImage, scratch_ / "device0.hex");
    std::ofstream(scratch_ / "emulation.conf") << "device device0.hex\nreenumerate-after-program\n";
    SetEnvironment("KESTO_FTD2XX_EMULATION", (scratch_ / "emulation.conf").string());
    _wputenv_s(L"LOCALAPPDATA", (profile_ / "AppData" / "Local").c_str());
  }
  void TearDown() override {
    SetEnvironment("KESTO_FTD2XX_EMULATION", "");
    SetEnvironment("LOCALAPPDATA", "");
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }

  ChildRun KestoUsb(const std::vector<std::string>& arguments) {
    std::vector<std::string> all{"--library", files::NameForMessage(profile_ / "FTD2XX.dll")};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return RunChild(kKestoUsb, all, scratch_);
  }

  fs::path scratch_;
  fs::path profile_;
};

TEST_F(UnicodeArguments, KestoUsbRestoresTheBackupItPrinted) {
  const ChildRun update = KestoUsb({"update"});
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  const fs::path backup = files::PathOf(LineAfter(update.out, "device 0: backup "));
  EXPECT_TRUE(backup.wstring().find(L"\\users\\\u5f20\u4f1f\\AppData\\Local\\KESTO USB Update\\backups\\") !=
              std::wstring::npos)
      << update.out;
  ASSERT_TRUE(fs::is_regular_file(backup)) << update.out;
  EXPECT_EQ(DecodedOrFail(ImageOf(scratch_ / "device0.hex")).strings.serialNumber, "KESTO-B");

  const ChildRun restore = KestoUsb({"restore", files::NameForMessage(backup)});
  EXPECT_EQ(restore.status, 0) << restore.out << restore.err;
  EXPECT_EQ(ImageOf(scratch_ / "device0.hex"), ImageOf(kDemoImage));
}

TEST_F(UnicodeArguments, KestoUsbAndTheImageToolReadAndWriteSuchAFile) {
  const fs::path saved = profile_ / L"\u5f20\u4f1f.hex";
  const ChildRun backup = KestoUsb({"backup", files::NameForMessage(saved)});
  ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
  EXPECT_EQ(ImageOf(saved), ImageOf(kDemoImage));

  const ChildRun tool = RunChild(kImageTool, {files::NameForMessage(saved)}, scratch_);
  EXPECT_EQ(tool.status, 0) << tool.out << tool.err;
  EXPECT_EQ(tool.out, "identical after decode and encode\n");
  const ChildRun write =
      RunChild(kImageTool, {"--serial", "KESTO-B", "--write", files::NameForMessage(saved)}, scratch_);
  EXPECT_EQ(write.status, 0) << write.out << write.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(saved)).strings.serialNumber, "KESTO-B");
}

}  // namespace
