#include "updater/cli/device_commands.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_list.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"
#include "updater/journal.h"
#include "updater/model_rule.h"
#include "updater/signal_hold.h"

namespace kesto_usb {
namespace {

using Json = nlohmann::ordered_json;
using namespace D2XXUnit;

constexpr char kRestoredReplugAdvice[] =
    "The device was restored, but it could not be made to enumerate again. Unplug it and plug it in again so "
    "that it shows the restored identity.";

// Device texts hold one 8-bit character per byte.
std::string Utf8OfBytes(const std::string& bytes) {
  std::u16string wide;
  for (char c : bytes) wide.push_back(static_cast<unsigned char>(c));
  return utf8::FromUtf16(wide);
}

std::string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

// The longest device text (a description of 63 characters) is shown whole.
constexpr std::size_t kShownCharacters = 64;

// A text in double quotes, its control characters, quotes and stray bytes escaped, so that no
// device text can move the terminal's cursor or span lines.
std::string Quoted(const std::string& text) { return utf8::Quoted(text, kShownCharacters); }

std::string QuotedOr(const std::optional<std::string>& text, const char* missing = "unknown") {
  return text ? Quoted(*text) : missing;
}

Json OrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// The one way JSON is printed: bytes that are not UTF-8 (a path, a text) become U+FFFD instead of
// making the JSON library throw, which after a write would lose its outcome.
void PrintJson(std::ostream& out, const Json& json) {
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string StatusName(FT_STATUS status) {
  return status < kFtStatusNames.size() ? std::string(kFtStatusNames[status]) : "status " + std::to_string(status);
}

// ---- list ----

struct ListedDevice {
  std::uint32_t index = 0;
  std::optional<std::string> description;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::optional<std::u16string> heldSerialNumber;  // what the EEPROM holds, where it was read whole
  bool serialNumberEnabled = true;
  bool updated = false;       // by what the EEPROM holds where it was read whole
  bool replugToShow = false;  // the listing still shows what it enumerated with before
  ReadProblem problem;        // why the device could not be read whole; no text when it was
};

// A listed text ends at its zero byte: the buffer it was written into may still hold bytes of a
// longer text that another device listed before.
std::u16string ListedText() { return PChar_D7_to_XE7(FT_Device_String); }

// As the window lists device 0: the image is read for the identity and the manufacturer, the
// description and serial number come from the library's listing.
ListedDevice ListDevice(std::uint32_t index) {
  ListedDevice device;
  device.index = index;
  if (const FT_STATUS opened = Open_USB_Device_At(index); opened != FT_OK) {
    device.problem.text = "FT_Open failed (" + StatusName(opened) + ")";
  } else {
    if (const FT_STATUS read = USB_FT_EE_Read(); read == FT_OK) {
      device.manufacturer = utf8::FromUtf16(PChar_D7_to_XE7(Manufacturer));
      device.vendorId = EEDataBuffer.VendorID;
      device.productId = EEDataBuffer.ProductID;
      device.heldSerialNumber = PChar_D7_to_XE7(SerialNumber);
      device.serialNumberEnabled = EEDataBuffer.SerNumEnableR != 0;
    } else {
      device.problem = ProblemOfFailedRead(read);
    }
    Close_USB_Device();
  }
  const FT_STATUS described = GetFTDeviceDescription(index);
  if (described == FT_OK) device.description = utf8::FromUtf16(ListedText());
  const FT_STATUS serialListed = GetFTDeviceSerialNo(index);
  if (serialListed == FT_OK) {
    const std::u16string serial = ListedText();
    device.serialNumber = utf8::FromUtf16(serial);
    device.replugToShow =
        device.heldSerialNumber && !ListedAsHeld(serial, *device.heldSerialNumber, device.serialNumberEnabled);
  }
  device.updated = device.productId && IsUpdated(*device.productId, *device.heldSerialNumber);
  const FT_STATUS listed = described != FT_OK ? described : serialListed;
  if (device.problem.text.empty() && listed != FT_OK) {
    device.problem.text = "FT_ListDevices failed (" + StatusName(listed) + ")";
  }
  return device;
}

std::optional<std::uint32_t> DeviceCount() {
  if (GetFTDeviceCount() != FT_OK) return std::nullopt;
  return FT_Device_Count;
}

// An updated device carries its model name in its serial number; any other is the model of its
// product id, as the update would name it.
std::string ModelOf(const ListedDevice& device) {
  if (device.updated) {
    for (const DeviceModel& model : kDeviceModels) {
      if (SameIgnoringAsciiCase(model.name, *device.heldSerialNumber)) return utf8::FromUtf16(model.name);
    }
  }
  return device.productId ? utf8::FromUtf16(ModelNameFor(*device.productId)) : std::string();
}

Json ListedJson(const ListedDevice& device) {
  const std::string model = ModelOf(device);
  return Json{{"index", device.index},
              {"description", OrNull(device.description)},
              {"serialNumber", OrNull(device.serialNumber)},
              {"manufacturer", OrNull(device.manufacturer)},
              {"vendorId", device.vendorId ? Json(*device.vendorId) : Json(nullptr)},
              {"productId", device.productId ? Json(*device.productId) : Json(nullptr)},
              {"model", model.empty() ? Json(nullptr) : Json(model)},
              {"status", utf8::FromUtf16(device.updated ? kStatusUpdated : kStatusNotUpdated)},
              {"updated", device.updated},
              {"replugToShow", device.replugToShow},
              {"problem", device.problem.text.empty() ? Json(nullptr) : Json(device.problem.text)}};
}

// What the EEPROM holds, or why it is not known.
std::string HeldPart(const ListedDevice& device) {
  if (!device.productId) return "manufacturer, ids, model and status unknown: " + device.problem.text;
  const std::string model = ModelOf(device);
  std::u16string status = device.updated ? kStatusUpdated : kStatusNotUpdated;
  if (device.replugToShow) status += kStatusReplugToShow;
  return "manufacturer " + QuotedOr(device.manufacturer) + ", " + Hex4(*device.vendorId) + ":" +
         Hex4(*device.productId).substr(2) + ", " + (model.empty() ? "not a model" : "model " + model) + ": " +
         utf8::FromUtf16(status) + (device.problem.text.empty() ? "" : "; " + device.problem.text);
}

void PrintListed(std::ostream& out, const ListedDevice& device) {
  out << device.index << ": " << QuotedOr(device.description, "description not listed") << ", serial number "
      << QuotedOr(device.serialNumber, "not listed") << ", " << HeldPart(device) << "\n";
}

// ---- show ----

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

// ---- files ----

bool ReadImageFile(const Output& output, const std::filesystem::path& file, ft232r::Image& image) {
  std::string error;
  if (ft232r::ReadHexImage(file, image, error)) return true;
  output.err << "kesto-usb: " << error << "\n";
  return false;
}

// After a signal that was held: said once the outcome is printed. A signal that came while the
// device was opened or read, before anything was written, stops the command with nothing written.
int Interrupted(const Output& output, int signal, bool beforeWrite) {
  output.err << "kesto-usb: interrupted (signal " << signal << "); "
             << (beforeWrite ? "it came before the write began, so nothing was written to the device.\n"
                             : "the write under way was finished and checked first.\n");
  return kExitInterrupted;
}

// ---- opening ----

// After the library found no device at the index (its box said so): how many there are.
void SayHowManyAreAttached(const Output& output, std::uint32_t index) {
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  const bool counted = GetFTDeviceCount() == FT_OK;
  FT_Enable_Error_Report = reporting;
  if (!counted || index < FT_Device_Count) return;
  output.err << "kesto-usb: there is no device " << index << ": ";
  if (FT_Device_Count == 0) {
    output.err << "no device is attached.\n";
  } else if (FT_Device_Count == 1) {
    output.err << "1 device is attached, device 0.\n";
  } else {
    output.err << FT_Device_Count << " devices are attached, devices 0 to " << FT_Device_Count - 1 << ".\n";
  }
}

bool OpenAt(const Output& output, std::uint32_t index) {
  const FT_STATUS opened = Open_USB_Device_At(index);
  if (opened == FT_DEVICE_NOT_FOUND) SayHowManyAreAttached(output, index);
  return opened == FT_OK;
}

// ---- update ----

// Opens a device and reads its image; the device stays open on success.
bool OpenAndRead(const Output& output, std::uint32_t index) {
  if (!OpenAt(output, index)) return false;
  if (USB_FT_EE_Read() == FT_OK) return true;
  Close_USB_Device();
  return false;
}

Json ChangeJson(std::uint32_t index, const IdentityChange& change) {
  return Json{{"index", index},
              {"serialNumberBefore", utf8::FromUtf16(change.serialBefore)},
              {"serialNumberAfter", utf8::FromUtf16(change.serialAfter)},
              {"productIdBefore", change.productIdBefore},
              {"productIdAfter", change.productIdAfter}};
}

enum class Done { kFailed, kUpdatedAlready, kUpdated, kInterrupted };

void PrintChange(const Output& output, std::uint32_t index, const IdentityChange& change, bool dryRun) {
  if (output.json) return;
  output.out << "device " << index << ": serial number " << Quoted(utf8::FromUtf16(change.serialBefore)) << " -> "
             << Quoted(utf8::FromUtf16(change.serialAfter)) << ", product id " << Hex4(change.productIdBefore) << " -> "
             << Hex4(change.productIdAfter) << (dryRun ? " (dry run: nothing written)" : "") << "\n";
}

// Whether the listing shows the device with the serial number its EEPROM holds; a listing that
// cannot be asked (its failure is no failure of the update) does not.
bool ListedWith(std::uint32_t index, const std::u16string& held, bool serialNumberEnabled) {
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  const bool listed = GetFTDeviceSerialNo(index) == FT_OK;
  FT_Enable_Error_Report = reporting;
  return listed && ListedAsHeld(ListedText(), held, serialNumberEnabled);
}

// One device; report receives what was planned and done. A signal held meanwhile is the caller's.
Done UpdateOne(const Output& output, std::uint32_t index, bool dryRun, Json& report) {
  SetRestoreCommandDevice(index);
  if (!OpenAndRead(output, index)) return Done::kFailed;
  if (ImageHoldsNewIdentity()) {
    const std::u16string serial = PChar_D7_to_XE7(SerialNumber);
    const bool serialNumberEnabled = EEDataBuffer.SerNumEnableR != 0;
    Close_USB_Device();
    if (output.json) return Done::kUpdatedAlready;
    output.out << "device " << index << ": ";
    if (ListedWith(index, serial, serialNumberEnabled)) {
      output.out << "already updated (serial number " << Quoted(utf8::FromUtf16(serial))
                 << ", product id 0x6001); nothing written\n";
    } else {
      output.out << AlreadyUpdatedAdvice(serial) << "\n";
    }
    return Done::kUpdatedAlready;
  }
  const IdentityChange change = PlannedIdentityChange();
  report = ChangeJson(index, change);
  report["outcome"] = OutcomeName(UpdateOutcome::kNotWritten);
  report["written"] = false;
  if (dryRun) {
    ft232r::Image asRead{};
    const bool fits = ReadEepromWords(asRead) == FT_OK && ModelNameFits(asRead);
    Close_USB_Device();
    if (fits) PrintChange(output, index, change, dryRun);
    return fits ? Done::kUpdated : Done::kFailed;
  }
  PrintChange(output, index, change, dryRun);
  const UpdateReport result = UpdateOpenDevice(BackupFolder());
  Close_USB_Device();
  if (!result.backupFile.empty()) {
    report["backup"] = files::NameForMessage(result.backupFile);
    if (!output.json)
      output.out << "device " << index << ": backup " << files::NameForMessage(result.backupFile) << "\n";
  }
  report["outcome"] = OutcomeName(result.outcome);
  report["written"] = Written(result.outcome);
  if (!output.json) output.out << "device " << index << ": outcome " << OutcomeName(result.outcome) << "\n";
  if (result.outcome == UpdateOutcome::kUpdatedReplug) output.err << kReplugAdvice << "\n";
  if (result.interruptedBeforeWrite) return Done::kInterrupted;
  return Written(result.outcome) ? Done::kUpdated : Done::kFailed;
}

// ---- restore ----

std::size_t DifferingWords(const ft232r::Image& a, const ft232r::Image& b) {
  std::size_t words = 0;
  for (std::size_t word = 0; word < a.size() / 2; ++word) {
    if (a[2 * word] != b[2 * word] || a[2 * word + 1] != b[2 * word + 1]) ++words;
  }
  return words;
}

bool ReadBackMatches(const ft232r::Image& written) {
  ft232r::Image readBack{};
  if (ReadEepromWords(readBack) != FT_OK) return false;
  for (std::size_t word = 0; word < written.size() / 2; ++word) {
    const auto held = static_cast<std::uint16_t>(readBack[2 * word] | (readBack[2 * word + 1] << 8));
    const auto wanted = static_cast<std::uint16_t>(written[2 * word] | (written[2 * word + 1] << 8));
    if (held == wanted) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "The device does not hold the restored image: EEPROM word %zu reads 0x%04x after 0x%04x was "
                  "written.",
                  word, held, wanted);
    ReportProblem(utf8::ToUtf16(text));
    return false;
  }
  return true;
}

// Backs up what the open device holds now, as Update does before writing.
std::optional<files::Path> BackUpBeforeRestore(const Output& output, std::uint32_t index,
                                               const ft232r::Image& current) {
  const ft232r::DecodeResult decoded = ft232r::Decode(current);
  const std::string serial = decoded.status == FT_OK ? decoded.decoded.strings.serialNumber : "";
  const std::uint16_t productId = decoded.status == FT_OK ? decoded.decoded.data.ProductID : 0;
  const BackupResult backup = WriteBackup(BackupFolder(), current, serial, productId);
  if (!backup.problem.empty()) {
    ReportProblem(BackupProblemMessage(BackupFolder(), backup.problem));
    return std::nullopt;
  }
  if (!output.json) output.out << "device " << index << ": backup " << files::NameForMessage(backup.file) << "\n";
  return backup.file;
}

// The identity an image holds, for the journal; an image that does not decode has none.
void JournalIdentity(const ft232r::Image& image, std::string& serial, std::string& productId) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return;
  serial = Utf8OfBytes(decoded.decoded.strings.serialNumber);
  productId = ProductIdText(decoded.decoded.data.ProductID);
}

void JournalRestore(const ft232r::Image& before, const ft232r::Image& restored, const char* outcome,
                    const files::Path& backup) {
  JournalEntry entry;
  JournalIdentity(before, entry.serialBefore, entry.productIdBefore);
  JournalIdentity(restored, entry.serialAfter, entry.productIdAfter);
  entry.outcome = outcome;
  entry.backup = files::NameForMessage(backup);
  RecordWrite(entry);
}

struct Identity {
  std::string serialNumber;  // 8-bit device text
  std::uint16_t productId = 0;
};

std::string Described(const Identity& identity) {
  return "serial number " + Quoted(Utf8OfBytes(identity.serialNumber)) + ", product id " + Hex4(identity.productId);
}

// The identity an update of an image with this identity writes.
Identity UpdatedIdentity(const Identity& identity) {
  const std::u16string model = ModelNameFor(identity.productId);
  return {model.empty() ? identity.serialNumber : utf8::FromUtf16(model), kUpdatedProductId};
}

bool SameIdentity(const Identity& a, const Identity& b) {
  return a.productId == b.productId &&
         SameIgnoringAsciiCase(utf8::ToUtf16(Utf8OfBytes(a.serialNumber)), utf8::ToUtf16(Utf8OfBytes(b.serialNumber)));
}

// A file may go onto the device that it was saved from: one that holds the file's identity, or
// the identity an update of the file wrote (undoing an update), or whose EEPROM does not decode
// (a write that broke off). Anything else needs --force.
bool MayRestoreOnto(const Output& output, std::uint32_t index, const ft232r::Image& current,
                    const ft232r::Decoded& file) {
  const ft232r::DecodeResult held = ft232r::Decode(current);
  if (held.status != FT_OK) return true;
  const Identity fileIdentity{file.strings.serialNumber, file.data.ProductID};
  const Identity deviceIdentity{held.decoded.strings.serialNumber, held.decoded.data.ProductID};
  // An update never rewrites an image that is updated already, so such a file has no other identity.
  const bool fileUpdated = IsUpdated(fileIdentity.productId, utf8::ToUtf16(Utf8OfBytes(fileIdentity.serialNumber)));
  if (SameIdentity(deviceIdentity, fileIdentity) ||
      (!fileUpdated && SameIdentity(deviceIdentity, UpdatedIdentity(fileIdentity)))) {
    return true;
  }
  output.err << "kesto-usb: the file holds another device's identity (" << Described(fileIdentity) << ") than device "
             << index << " (" << Described(deviceIdentity)
             << "). Nothing was written; add --force to write it all the same.\n";
  return false;
}

// After a restore that broke off or did not keep: the device may hold a mix of both images.
void RestoreAdviceAfterFailure(const Output& output, const std::filesystem::path& file, const files::Path& backup) {
  output.err << "kesto-usb: the device may now hold part of " << files::NameForMessage(file)
             << ". Run the same restore again, or write back what it held before with: "
             << utf8::FromUtf16(RestoreCommand(backup)) << "\n";
}

// Backs up, writes the differing words and reads all 64 back (the caller holds the signals).
bool WriteRestored(const Output& output, std::uint32_t index, const std::filesystem::path& file,
                   const ft232r::Image& image, const ft232r::Image& current, files::Path& backupFile) {
  const std::optional<files::Path> backup = BackUpBeforeRestore(output, index, current);
  const bool written = backup && WriteChangedEepromWords(image, current) == FT_OK;
  bool ok = written && ReadBackMatches(image);
  if (backup && !ok) {
    RestoreAdviceAfterFailure(output, file, *backup);
    JournalRestore(current, image, written ? "not-kept" : "partial", *backup);
  }
  if (backup) backupFile = *backup;
  return ok;
}

}  // namespace

int List(const Output& output) {
  const std::optional<std::uint32_t> count = DeviceCount();
  if (!count) return kExitDeviceFailure;
  Json devices = Json::array();
  std::string advice;  // for the first device whose EEPROM does not decode
  for (std::uint32_t index = 0; index < *count; ++index) {
    const ListedDevice device = ListDevice(index);
    if (device.problem.undecodable && advice.empty())
      advice = UndecodableEepromAdvice(device.problem, BackupFolder(), index);
    if (output.json) {
      devices.push_back(ListedJson(device));
    } else {
      PrintListed(output.out, device);
    }
  }
  if (output.json) PrintJson(output.out, Json{{"devices", devices}});
  if (!output.json && *count == 0) output.out << "No device attached.\n";
  if (!advice.empty()) output.err << advice << "\n";
  return kExitSuccess;
}

int Show(const Output& output, std::uint32_t device) {
  if (!OpenAt(output, device)) return kExitDeviceFailure;
  const FT_STATUS read = USB_FT_EE_Read();
  Json shown{{"index", device}};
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
    output.out << "device " << device << ":\n";
    if (!shown["image"].is_null()) PrintImage(output.out, shown["image"]);
    if (!problem.text.empty()) output.out << "  image: none, " << problem.text << "\n";
    if (rawRead) output.out << "  raw:\n" << ft232r::HexLines(raw);
    if (!LibraryHasEepromWords()) output.out << "  raw: not available (the device library has no FT_ReadEE)\n";
  }
  if (problem.undecodable) output.err << UndecodableEepromAdvice(problem, BackupFolder(), device) << "\n";
  const bool ok = read == FT_OK && (rawRead || !LibraryHasEepromWords());
  return ok ? kExitSuccess : kExitDeviceFailure;
}

int Update(const Output& output, std::optional<std::uint32_t> device, bool dryRun) {
  // Held from before the first device is opened until every outcome is printed (a dry run writes
  // nothing and holds nothing).
  std::optional<SignalHold> hold;
  if (!dryRun) hold.emplace();
  std::vector<std::uint32_t> indices;
  if (device) {
    indices.push_back(*device);
  } else {
    const std::optional<std::uint32_t> count = DeviceCount();
    if (!count) return hold && hold->Received() != 0 ? Interrupted(output, hold->Received(), true) : kExitDeviceFailure;
    for (std::uint32_t index = 0; index < *count; ++index) indices.push_back(index);
  }
  bool ok = true;
  bool beforeWrite = true;
  Json changes = Json::array();
  for (std::uint32_t index : indices) {
    Json report;
    const Done done = UpdateOne(output, index, dryRun, report);
    ok = done != Done::kFailed && done != Done::kInterrupted && ok;
    if (!report.is_null()) changes.push_back(report);
    if (hold && hold->Received() != 0) {  // the user asked to stop: no further device is written
      beforeWrite = !report.contains("backup");
      break;
    }
  }
  if (output.json) PrintJson(output.out, Json{{"dryRun", dryRun}, {"devices", changes}});
  if (hold && hold->Received() != 0) return Interrupted(output, hold->Received(), beforeWrite);
  return ok ? kExitSuccess : kExitDeviceFailure;
}

int Backup(const Output& output, std::uint32_t device, const std::filesystem::path& file) {
  if (!OpenAt(output, device)) return kExitDeviceFailure;
  ft232r::Image image{};
  const bool read = ReadEepromWords(image) == FT_OK;
  Close_USB_Device();
  if (!read) return kExitDeviceFailure;
  const std::string comment = "# FT232R EEPROM, words 0x00-0x3f, of device " + std::to_string(device) +
                              ", saved by kesto-usb " +
                              UtcText(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S UTC") + ".\n";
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

int Restore(const Output& output, std::uint32_t device, const std::filesystem::path& file, bool dryRun, bool force) {
  ft232r::Image image{};
  if (!ReadImageFile(output, file, image)) return kExitDeviceFailure;
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) {
    output.err << "kesto-usb: " << files::NameForMessage(file)
               << " is not an FT232R EEPROM image that can be restored: " << decoded.problem
               << ". Nothing was written.\n";
    return kExitDeviceFailure;
  }
  SetRestoreCommandDevice(device);
  // Held from before the device is opened until the outcome is printed and journaled.
  std::optional<SignalHold> hold;
  if (!dryRun) hold.emplace();
  const auto stopped = [&] { return hold && hold->Received() != 0; };
  const auto endBeforeWrite = [&](int status) {
    return stopped() ? Interrupted(output, hold->Received(), true) : status;
  };
  if (!OpenAt(output, device)) return endBeforeWrite(kExitDeviceFailure);
  ft232r::Image current{};
  if (ReadEepromWords(current) != FT_OK || stopped()) {
    Close_USB_Device();
    return endBeforeWrite(kExitDeviceFailure);
  }
  const std::size_t differing = DifferingWords(current, image);
  if (differing == 0) {
    Close_USB_Device();
    output.out << "device " << device << ": the device already holds this image; nothing written\n";
    return kExitSuccess;
  }
  if (!force && !MayRestoreOnto(output, device, current, decoded.decoded)) {
    Close_USB_Device();
    return kExitDeviceFailure;
  }
  output.out << "device " << device << ": " << differing << " of 64 words differ from " << files::NameForMessage(file)
             << (dryRun ? " (dry run: nothing written)" : "") << "\n";
  if (stopped()) {
    Close_USB_Device();
    return Interrupted(output, hold->Received(), true);
  }
  files::Path backup;
  const bool ok = dryRun || WriteRestored(output, device, file, image, current, backup);
  if (ok && !dryRun) {
    const bool reenumerated = LibraryHasCyclePort() && USB_FT_CyclePort() == FT_OK;
    JournalRestore(current, image, reenumerated ? "restored" : "restored-replug", backup);
    output.out << "device " << device << ": restored from " << files::NameForMessage(file) << "\n";
    if (!reenumerated) output.err << kRestoredReplugAdvice << "\n";
  }
  Close_USB_Device();
  if (stopped()) return Interrupted(output, hold->Received(), backup.empty());
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
