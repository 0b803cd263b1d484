#include "usb/usb_command_fixture.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "device/d2xx_unit.h"
#include "support/image_files.h"
#include "updater/cli/kesto_usb_command.h"

namespace usbtest {

namespace fs = std::filesystem;

Outcome Kesto(const std::vector<std::string>& arguments) {
  std::ostringstream out, err;
  Outcome run;
  run.status = RunKestoUsb(arguments, out, err);
  run.out = out.str();
  run.err = err.str();
  return run;
}

ft232r::Image KestoB() { return WithIdentity(TestImage("factory-a600eoe7.hex"), 0x7100, "KB000123"); }

const fs::path& ProgramFolder() {
  static const fs::path folder = [] {
    const fs::path made = fs::temp_directory_path() / ("kesto-usb-usb-" + std::to_string(::getpid()));
    setenv("XDG_STATE_HOME", (made / "state").c_str(), 1);
    return made;
  }();
  return folder;
}

std::vector<fs::path> BackupFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  if (!fs::exists(folder)) return files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  return files;
}

void UsbCommandTest::SetUp() {
  ASSERT_TRUE(UsbTestbed::Available()) << "run this test under umockdev-wrapper (tests/usb/run_emulated.sh)";
  fs::remove_all(folder_);
  fs::create_directories(folder_);
  D2XXUnit::ResetDeviceState();
}

void UsbCommandTest::TearDown() {
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

fs::path UsbCommandTest::BackupsFolder() const { return folder_ / "state" / "kesto-usb-update" / "backups"; }

std::size_t UsbCommandTest::Backups() const { return BackupFiles(BackupsFolder()).size(); }

std::string UsbCommandTest::JournalText() const {
  std::ifstream journal(folder_ / "state" / "kesto-usb-update" / "journal.csv");
  return {std::istreambuf_iterator<char>(journal), std::istreambuf_iterator<char>()};
}

}  // namespace usbtest
