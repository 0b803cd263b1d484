#include <chrono>
#include <string>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "updater/attached_units.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

// What came of a backup, as data: how far it got and why not further. A failed library call has
// been reported by the error box, in its fixed words.
struct BackupResult {
  enum class Stage { kNotOpened, kNotRead, kNotWritten, kSaved } stage = Stage::kNotOpened;
  std::string problem;      // kNotWritten: the file and the system's reason
  std::string undecodable;  // kSaved: why the image does not decode, when it does not
};

BackupResult SaveImage(const Output& output, std::uint32_t device, const std::filesystem::path& file) {
  BackupResult result;
  const std::optional<DWORD> location = ListedLocation(device);
  if (!OpenAt(output, device)) return result;
  ft232r::Image image{};
  const bool read = ReadEepromWords(image) == FT_OK;
  const std::optional<std::uint32_t> chipId = read ? ReadChipId() : std::nullopt;
  Close_USB_Device();
  result.stage = BackupResult::Stage::kNotRead;
  if (!read) return result;
  const std::string comment =
      "# FT232R EEPROM, words 0x00-0x3f, of device " + std::to_string(device) + ", saved by kesto-usb " +
      UtcText(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S UTC") + ".\n" + UnitComment({chipId, location});
  result.problem = files::WriteFileAtomically(file, ft232r::HexImageText(image, comment), files::Existing::kKeep);
  result.stage = result.problem.empty() ? BackupResult::Stage::kSaved : BackupResult::Stage::kNotWritten;
  if (const ft232r::DecodeResult decoded = ft232r::Decode(image); decoded.status != FT_OK) {
    result.undecodable = decoded.problem;
  }
  return result;
}

}  // namespace

int Backup(const Output& output, std::uint32_t device, const std::filesystem::path& file) {
  const BackupResult result = SaveImage(output, device, file);
  switch (result.stage) {
    case BackupResult::Stage::kNotOpened:
    case BackupResult::Stage::kNotRead:
      return kExitDeviceFailure;
    case BackupResult::Stage::kNotWritten:
      output.err << "kesto-usb: " << result.problem << "\n";
      return kExitDeviceFailure;
    case BackupResult::Stage::kSaved:
      break;
  }
  output.out << "device " << device << ": EEPROM saved to " << files::NameForMessage(file) << "\n";
  if (!result.undecodable.empty()) {
    output.err << "kesto-usb: note: the image does not decode (" << result.undecodable
               << "), so restore will refuse this file.\n";
  }
  return kExitSuccess;
}

}  // namespace kesto_usb
