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
using namespace D2XXUnit;

int Backup(const Output& output, std::uint32_t device, const std::filesystem::path& file) {
  const std::optional<DWORD> location = ListedLocation(device);
  if (!OpenAt(output, device)) return kExitDeviceFailure;
  ft232r::Image image{};
  const bool read = ReadEepromWords(image) == FT_OK;
  const std::optional<std::uint32_t> chipId = read ? ReadChipId() : std::nullopt;
  Close_USB_Device();
  if (!read) return kExitDeviceFailure;
  const std::string comment =
      "# FT232R EEPROM, words 0x00-0x3f, of device " + std::to_string(device) + ", saved by kesto-usb " +
      UtcText(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S UTC") + ".\n" + UnitComment({chipId, location});
  const std::string problem =
      files::WriteFileAtomically(file, ft232r::HexImageText(image, comment), files::Existing::kKeep);
  if (!problem.empty()) {
    output.err << "kesto-usb: " << problem << "\n";
    return kExitDeviceFailure;
  }
  output.out << "device " << device << ": EEPROM saved to " << files::NameForMessage(file) << "\n";
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) {
    output.err << "kesto-usb: note: the image does not decode (" << decoded.problem
               << "), so restore will refuse this file.\n";
  }
  return kExitSuccess;
}

}  // namespace kesto_usb
