#include <optional>
#include <string>

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

Json ImageJson(const TFT_Program_Data& data, const ft232r::Strings& strings) {
  const auto flag = [](std::uint8_t value) { return value != 0; };
  return Json{{"vendorId", data.VendorID},
              {"productId", data.ProductID},
              {"manufacturer", Utf8OfBytes(strings.manufacturer)},
              {"manufacturerId", Utf8OfBytes(strings.manufacturerId)},
              {"description", Utf8OfBytes(strings.description)},
              {"serialNumber", Utf8OfBytes(strings.serialNumber)},
              {"maxPowerMilliamperes", data.MaxPower},
              {"selfPowered", data.SelfPowered != 0},
              {"remoteWakeup", data.RemoteWakeup != 0},
              {"pullDownEnable", flag(data.PullDownEnableR)},
              {"serialNumberEnable", flag(data.SerNumEnableR)},
              {"externalOscillator", flag(data.UseExtOsc)},
              {"highDriveIOs", flag(data.HighDriveIOs)},
              {"d2xxDriver", flag(data.RIsVCP)},
              {"cbus", {data.Cbus0, data.Cbus1, data.Cbus2, data.Cbus3, data.Cbus4}},
              {"invert",
               {{"TXD", flag(data.InvertTXD)},
                {"RXD", flag(data.InvertRXD)},
                {"RTS", flag(data.InvertRTS)},
                {"CTS", flag(data.InvertCTS)},
                {"DTR", flag(data.InvertDTR)},
                {"DSR", flag(data.InvertDSR)},
                {"DCD", flag(data.InvertDCD)},
                {"RI", flag(data.InvertRI)}}}};
}

void PrintImage(std::ostream& out, const Json& image) {
  for (const char* key : {"manufacturer", "manufacturerId", "description", "serialNumber"}) {
    out << "  " << key << ": " << Quoted(image[key].get<std::string>()) << "\n";
  }
  out << "  vendorId: " << Hex4(image["vendorId"].get<std::uint16_t>())
      << "\n  productId: " << Hex4(image["productId"].get<std::uint16_t>()) << "\n";
  for (const auto& [key, value] : image.items()) {
    if (value.is_boolean() || key == "maxPowerMilliamperes") out << "  " << key << ": " << value.dump() << "\n";
  }
  std::string inverted;
  for (const auto& [line, isInverted] : image["invert"].items()) {
    if (isInverted.get<bool>()) inverted += " " + line;
  }
  out << "  cbus: " << image["cbus"].dump() << "\n  invert:" << (inverted.empty() ? " none" : inverted) << "\n";
}

}  // namespace

int Show(const Output& output, std::uint32_t device) {
  if (!OpenAt(output, device)) return kExitDeviceFailure;
  const FT_STATUS read = USB_FT_EE_Read();
  Json shown{{"index", device}, {"chipId", ChipIdJson(ReadChipId())}};
  shown["image"] = read == FT_OK ? ImageJson(EEDataBuffer, ft232r::StringsOfRecord(EEDataBuffer)) : Json(nullptr);
  ft232r::Image raw{};
  const bool rawRead = LibraryHasEepromWords() && ReadEepromWords(raw) == FT_OK;
  const ReadProblem problem =
      read == FT_OK ? ReadProblem{} : ProblemOfFailedRead(read, rawRead ? std::optional(raw) : std::nullopt);
  shown["problem"] = problem.text.empty() ? Json(nullptr) : Json(problem.text);
  shown["raw"] = rawRead ? Json(ft232r::HexLines(raw)) : Json(nullptr);
  Close_USB_Device();
  if (output.json) {
    PrintJson(output.out, shown);
  } else {
    output.out << "device " << device
               << ":\n  chipId: " << (shown["chipId"].is_null() ? "none" : shown["chipId"].get<std::string>()) << "\n";
    if (!shown["image"].is_null()) PrintImage(output.out, shown["image"]);
    if (!problem.text.empty()) output.out << "  image: none, " << problem.text << "\n";
    if (rawRead) output.out << "  raw:\n" << ft232r::HexLines(raw);
    if (!LibraryHasEepromWords()) output.out << "  raw: not available (the device library has no FT_ReadEE)\n";
  }
  if (problem.undecodable)
    output.err << UndecodableEepromAdvice(problem, BackupFolder(), TargetOf(output, device)) << "\n";
  const bool ok = read == FT_OK && (rawRead || !LibraryHasEepromWords());
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
