// The fixture of kesto-usb's command tests: devices attached to the emulated library as copies of
// image files in a scratch folder (which also holds the backup folder), and kesto-usb run on them
// in the test process.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/image_files.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace kesto_usb_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

const std::string kEmulatorLibrary = KESTO_EMULATOR_LIBRARY;
const fs::path kImages = KESTO_TEST_IMAGES;
const fs::path kDemoImage = fs::path(KESTO_DEMO_FOLDER) / "kesto-demo.hex";

// The emulated library built without FT_OpenEx: a library that cannot open a device by location.
const std::string kEmulatorWithoutOpenExLibrary = KESTO_EMULATOR_WITHOUT_OPEN_EX_LIBRARY;

inline DWORD ReloadEmulationOf(const std::string& file) {
  using Hook = DWORD(FTD2XX_API*)();
#ifdef _WIN32
  HMODULE library = LoadLibraryA(file.c_str());
  auto hook = reinterpret_cast<Hook>(reinterpret_cast<void*>(GetProcAddress(library, "KestoEmulator_Reload")));
#else
  void* library = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto hook = reinterpret_cast<Hook>(dlsym(library, "KestoEmulator_Reload"));
#endif
  EXPECT_NE(hook, nullptr) << file;
  return hook ? hook() : 0;
}

// Both builds of the emulated library read the configuration again; the number of devices attached.
inline DWORD ReloadEmulation() {
  ReloadEmulationOf(kEmulatorWithoutOpenExLibrary);
  return ReloadEmulationOf(kEmulatorLibrary);
}

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

class KestoUsbCommand : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kesto-usb-command-" + std::to_string(random()));
    fs::create_directories(folder_);
    SetEnvironment("XDG_STATE_HOME", (folder_ / "state").string());
    SetEnvironment("LOCALAPPDATA", (folder_ / "state").string());
    D2XXUnit::ResetDeviceState();
  }

  void TearDown() override {
    SetEnvironment("KESTO_FTD2XX_EMULATION", "");
    ReloadEmulation();
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Attaches one device per image (copied as device<N>.hex) with the extra configuration lines.
  void Attach(const std::vector<fs::path>& images, const std::string& extra = {}) {
    std::string config;
    for (std::size_t index = 0; index < images.size(); ++index) {
      if (images[index] != Device(index)) {  // else the device as it is: plugged in again
        fs::remove(Device(index));           // mingw's copy_file takes two files of one drive for the same one
        fs::copy_file(images[index], Device(index));
      }
      config += "device " + Device(index).filename().string() + "\n";
    }
    ASSERT_EQ(Configure(config + extra), images.size());
  }

  // Has the emulated library read these configuration lines; the number of devices attached now.
  DWORD Configure(const std::string& lines) {
    std::ofstream(folder_ / "emulation.conf", std::ios::binary | std::ios::trunc) << lines;
    SetEnvironment("KESTO_FTD2XX_EMULATION", (folder_ / "emulation.conf").string());
    return ReloadEmulation();
  }

  fs::path Device(std::size_t index) const { return folder_ / ("device" + std::to_string(index) + ".hex"); }
  static fs::path BackupFolder() { return ::BackupFolder(); }  // within the scratch folder

  std::vector<fs::path> Backups() const {
    std::vector<fs::path> files;
    if (fs::exists(BackupFolder())) {
      for (const auto& entry : fs::directory_iterator(BackupFolder())) files.push_back(entry.path());
    }
    return files;
  }

  // Runs kesto-usb on the emulated library (or another build of it).
  Outcome Kesto(std::vector<std::string> arguments, const std::string& library = kEmulatorLibrary) {
    arguments.insert(arguments.begin(), {"--library", library});
    return KestoWithoutLibrary(arguments);
  }

  static Outcome KestoWithoutLibrary(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    Outcome run;
    run.status = RunKestoUsb(arguments, out, err);
    run.out = out.str();
    run.err = err.str();
    return run;
  }

#ifndef _WIN32
  // Runs a command as pasted into a shell, with kesto-usb where the shell looks for programs.
  ChildRun Pasted(const std::string& command) {
    const std::string path = std::getenv("PATH");
    SetEnvironment("PATH", fs::path(KESTO_USB_PROGRAM).parent_path().string() + ":" + path);
    const ChildRun run = RunChild("/bin/sh", {"-c", command}, folder_);
    SetEnvironment("PATH", path);
    return run;
  }
#endif

  // A copy of the demo image with its bytes changed, in the scratch folder.
  fs::path Variant(const std::string& name, const std::function<void(ft232r::Image&)>& change) {
    ft232r::Image image = ImageOf(kDemoImage);
    change(image);
    const fs::path file = folder_ / name;
    std::string error;
    EXPECT_TRUE(ft232r::WriteHexImage(file, image, "a variant of the demo image", error)) << error;
    return file;
  }

  fs::path folder_;
};

// The restore command kesto-usb prints for a backup, on the emulated library, written out (the
// program's name is the platform's). It names no device: restore finds the backup's unit itself.
inline std::string PrintedRestoreCommand(const fs::path& backup) {
  return utf8::FromUtf16(CommandLineProgram()) + " --library \"" + kEmulatorLibrary + "\" restore \"" +
         backup.string() + "\"";
}

}  // namespace kesto_usb_test
