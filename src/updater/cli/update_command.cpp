#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/utf8_text.h"
#include "updater/batch_rule.h"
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

enum class Done { kFailed, kUpdatedAlready, kSkipped, kUpdated, kInterrupted };

// The device as the user knows it (its number in the listing the command began with) and where
// it is opened now.
struct Target {
  std::uint32_t number = 0;
  std::uint32_t index = 0;
  bool batch = false;                               // update --all: the batch rule decides which devices it writes
  std::set<std::uint32_t>* handledChips = nullptr;  // update --all: the chip IDs of the devices handled so far
};

void PrintChange(const Output& output, std::uint32_t number, const IdentityChange& change, bool dryRun) {
  if (output.json) return;
  output.out << "device " << number << ": serial number " << Quoted(utf8::FromUtf16(change.serialBefore)) << " -> "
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

Done SayUpdatedAlready(const Output& output, const Target& target) {
  const std::u16string serial = PChar_D7_to_XE7(SerialNumber);
  const bool serialNumberEnabled = EEDataBuffer.SerNumEnableR != 0;
  Close_USB_Device();
  if (output.json) return Done::kUpdatedAlready;
  output.out << "device " << target.number << ": ";
  if (ListedWith(target.index, serial, serialNumberEnabled)) {
    output.out << "already updated (serial number " << Quoted(utf8::FromUtf16(serial))
               << ", product id 0x6001); nothing written\n";
  } else {
    output.out << AlreadyUpdatedAdvice(serial) << "\n";
  }
  return Done::kUpdatedAlready;
}

// The open device is not written: update --all passes it by, a named device is refused.
Done SaySkipped(const Output& output, const Target& target, Skip skip, Json& report) {
  const std::uint16_t productId = EEDataBuffer.ProductID;
  Close_USB_Device();
  report["serialNumberAfter"] = report["serialNumberBefore"];  // nothing is written
  report["productIdAfter"] = report["productIdBefore"];
  report["reason"] = SkipReason(skip);
  report["reasonCode"] = SkipCode(skip);
  if (!target.batch) {
    output.err << "kesto-usb: device " << target.number << " is " << SkipReason(skip) << ": its product id "
               << Hex4(productId)
               << " is none of the models' (0x6001, 0x7100, 0x7101). Nothing was written; add --force to update it "
                  "all the same.\n";
    return Done::kFailed;
  }
  if (!output.json) {
    output.out << "device " << target.number << ": " << SkipReason(skip) << " (product id " << Hex4(productId)
               << "); nothing written" << (skip == Skip::kGenericFt232r ? " (--include-generic updates it)" : "")
               << "\n";
  }
  return Done::kSkipped;
}

Skip SkipOf(const Target& target, const UpdateRules& rules) {
  if (target.batch) return BatchSkip(HeldIdentityAsRead(), rules.batch);
  return rules.force ? Skip::kNone : NamedDeviceSkip(HeldIdentityAsRead());
}

// One device; report receives what was planned and done. A signal held meanwhile is the caller's.
Done UpdateOne(const Output& output, const Target& target, const UpdateRules& rules, Json& report) {
  SetRestoreCommandDevice(target.index);
  if (!OpenAndRead(output, target.index)) return Done::kFailed;
  if (target.handledChips) {
    if (const std::optional<std::uint32_t> chipId = ReadChipId()) target.handledChips->insert(*chipId);
  }
  if (ImageHoldsNewIdentity()) return SayUpdatedAlready(output, target);
  const IdentityChange change = PlannedIdentityChange();
  report = ChangeJson(target.number, change);
  report["outcome"] = OutcomeName(UpdateOutcome::kNotWritten);
  report["written"] = false;
  if (const Skip skip = SkipOf(target, rules); skip != Skip::kNone) return SaySkipped(output, target, skip, report);
  if (rules.dryRun) {
    ft232r::Image asRead{};
    const bool fits = ReadEepromWords(asRead) == FT_OK && ModelNameFits(asRead);
    Close_USB_Device();
    if (fits) PrintChange(output, target.number, change, true);
    return fits ? Done::kUpdated : Done::kFailed;
  }
  PrintChange(output, target.number, change, false);
  const UpdateReport result = UpdateOpenDevice(BackupFolder());
  Close_USB_Device();
  if (!result.backupFile.empty()) {
    report["backup"] = files::NameForMessage(result.backupFile);
    if (!output.json)
      output.out << "device " << target.number << ": backup " << files::NameForMessage(result.backupFile) << "\n";
  }
  report["outcome"] = OutcomeName(result.outcome);
  report["written"] = Written(result.outcome);
  if (!output.json) output.out << "device " << target.number << ": outcome " << OutcomeName(result.outcome) << "\n";
  if (result.outcome == UpdateOutcome::kUpdatedReplug) output.err << kReplugAdvice << "\n";
  if (result.interruptedBeforeWrite) return Done::kInterrupted;
  return Written(result.outcome) ? Done::kUpdated : Done::kFailed;
}

// ---- update --all ----

// The listing of the devices without reporting a failure; nothing when it failed.
std::optional<std::vector<DeviceInfo>> QuietListing() {
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  std::vector<DeviceInfo> listing;
  const FT_STATUS status = GetFTDeviceInfoList(listing);
  FT_Enable_Error_Report = reporting;
  if (status != FT_OK) return std::nullopt;
  return listing;
}

// The chip ID of the device at index, read without a box; nothing where it has none.
std::optional<std::uint32_t> ChipIdAt(std::uint32_t index) {
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  std::optional<std::uint32_t> chipId;
  if (Open_USB_Device_At(index) == FT_OK) {
    chipId = ReadChipId();
    Close_USB_Device();
  }
  FT_Enable_Error_Report = reporting;
  return chipId;
}

// Where device `number` of the first listing is now. A device that was written leaves the bus for
// its port cycle and comes back as a new device, later in the listing or not yet, so the others'
// indices shift: each is found again by its location, and where several devices share one (a
// library that cannot tell their ports apart), by a chip ID that was not handled yet.
std::optional<std::uint32_t> FoundAgain(const Output& output, std::uint32_t number, const DeviceInfo& first,
                                        const std::set<std::uint32_t>& handledChips) {
  std::vector<std::uint32_t> there;
  if (const std::optional<std::vector<DeviceInfo>> listing = QuietListing()) {
    for (std::uint32_t index = 0; index < listing->size(); ++index) {
      if ((*listing)[index].locationId == first.locationId) there.push_back(index);
    }
  }
  if (there.size() == 1) return there.front();
  for (const std::uint32_t index : there) {
    const std::optional<std::uint32_t> chipId = ChipIdAt(index);
    if (!chipId || handledChips.count(*chipId) == 0) return index;
  }
  output.err << "kesto-usb: device " << number << " (location " << Hex4(first.locationId)
             << ") is no longer attached; nothing was written to it.\n";
  return std::nullopt;
}

// Each device of the first listing, once; by index where the library cannot give locations.
std::optional<std::vector<DeviceInfo>> FirstListing() {
  std::vector<DeviceInfo> listing;
  if (LibraryHasDeviceInfoList()) {
    if (GetFTDeviceInfoList(listing) != FT_OK) return std::nullopt;
    return listing;
  }
  const std::optional<std::uint32_t> count = DeviceCount();
  if (!count) return std::nullopt;
  return std::vector<DeviceInfo>(*count);
}

}  // namespace

int Update(const Output& output, std::optional<std::uint32_t> device, const UpdateRules& rules) {
  // Held from before the first device is opened until every outcome is printed (a dry run writes
  // nothing and holds nothing).
  std::optional<SignalHold> hold;
  if (!rules.dryRun) hold.emplace();
  std::vector<DeviceInfo> first(1);
  if (!device) {
    const std::optional<std::vector<DeviceInfo>> listing = FirstListing();
    if (!listing)
      return hold && hold->Received() != 0 ? Interrupted(output, hold->Received(), true) : kExitDeviceFailure;
    first = *listing;
  }
  const bool byLocation = !device && LibraryHasDeviceInfoList();
  bool ok = true;
  bool beforeWrite = true;
  Json changes = Json::array();
  std::set<std::uint32_t> handledChips;
  for (std::uint32_t number = 0; number < first.size(); ++number) {
    Target target{device.value_or(number), device.value_or(number), !device, byLocation ? &handledChips : nullptr};
    if (byLocation && number > 0) {
      const std::optional<std::uint32_t> index = FoundAgain(output, number, first[number], handledChips);
      if (!index) {
        ok = false;
        continue;
      }
      target.index = *index;
    }
    Json report;
    const Done done = UpdateOne(output, target, rules, report);
    ok = done != Done::kFailed && done != Done::kInterrupted && ok;
    if (!report.is_null()) changes.push_back(report);
    if (hold && hold->Received() != 0) {  // the user asked to stop: no further device is written
      beforeWrite = !report.contains("backup");
      break;
    }
  }
  if (output.json) PrintJson(output.out, Json{{"dryRun", rules.dryRun}, {"devices", changes}});
  if (hold && hold->Received() != 0) return Interrupted(output, hold->Received(), beforeWrite);
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
