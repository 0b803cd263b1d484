#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/utf8_text.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_list.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/model_rule.h"
#include "updater/signal_hold.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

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
  const UpdateReport result = UpdateOpenDevice(BackupFolder(), TargetOf(output, index));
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

}  // namespace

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

}  // namespace kesto_usb
