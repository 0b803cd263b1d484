#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/listed_open.h"
#include "device/utf8_text.h"
#include "updater/attached_units.h"
#include "updater/batch_rule.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_list.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"
#include "updater/model_rule.h"
#include "updater/outcome_codes.h"
#include "updater/signal_hold.h"
#include "updater/unit_identity.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

Json ChangeJson(std::uint32_t index, const IdentityChange& change) {
  return Json{{"index", index},
              {"serialNumberBefore", utf8::FromUtf16(change.serialBefore)},
              {"serialNumberAfter", utf8::FromUtf16(change.serialAfter)},
              {"productIdBefore", change.productIdBefore},
              {"productIdBeforeHex", IdText(change.productIdBefore)},
              {"productIdAfter", change.productIdAfter},
              {"productIdAfterHex", IdText(change.productIdAfter)}};
}

enum class Done { kFailed, kUpdatedAlready, kSkipped, kUpdated, kInterrupted };

// The device as the user knows it (its number in the listing the command began with) and where
// it is opened now.
// update --all: what its first listing knows of each device, and of the devices that share a
// location with another, what they held (read before the first write), to find them again by.
struct FirstListing {
  std::vector<DeviceInfo> devices;
  std::vector<std::optional<KnownUnit>> units;
};

struct Target {
  std::uint32_t number = 0;
  std::uint32_t index = 0;
  bool batch = false;                   // update --all: the batch rule decides which devices it writes
  const FirstListing* first = nullptr;  // update --all, by location
  std::optional<DWORD> location;        // where the device was listed
  std::optional<std::uint32_t> chipId;  // the chip's own ID, once the device was opened and read
};

std::optional<std::uint32_t> FoundAgain(const Output& output, std::uint32_t number, const FirstListing& first);

void PrintChange(const Output& output, std::uint32_t number, const IdentityChange& change, bool dryRun) {
  if (output.json) return;
  output.out << "device " << number << ": serial number " << Quoted(utf8::FromUtf16(change.serialBefore)) << " -> "
             << Quoted(utf8::FromUtf16(change.serialAfter)) << ", product id " << Hex4(change.productIdBefore) << " -> "
             << Hex4(change.productIdAfter) << (dryRun ? " (dry run: nothing written)" : "") << "\n";
}

// Whether the listing shows the device with the serial number its EEPROM holds; a listing that
// cannot be asked (its failure is no failure of the update) does not.
bool ListedWith(std::uint32_t index, const std::u16string& held, bool serialNumberEnabled) {
  const D2XXUnit::ErrorReportsOff quiet;
  const bool listed = GetFTDeviceSerialNo(index) == FT_OK;
  return listed && ListedAsHeld(ListedText(), held, serialNumberEnabled);
}

// The failure reports made while one device is handled, printed as they are made: its "message".
using Said = D2XXUnit::CollectedReports;

// The outcome of a device in its JSON entry, with what was said about it: the failure reports and
// the backend's advice (which goes to stderr here, beside the reports).
void Conclude(const Output& output, Said& reports, Json& report, DeviceOutcome outcome, OutcomeReason reason) {
  std::vector<std::string> said = TakeSaid(reports);
  if (std::string advice = TakeDeviceAdvice(); !advice.empty()) {
    output.err << advice << "\n";
    said.push_back(std::move(advice));
  }
  PutOutcome(report, outcome, reason, said);
  report["written"] = outcome == DeviceOutcome::kUpdated || outcome == DeviceOutcome::kUpdatedReplug;
}

// The target's device opened; in a batch the one at its location (see OpenListedDevice): where it
// is no longer there, or the library opens by index and devices were plugged in or unplugged
// since the listing that found it, it is found again.
FT_STATUS OpenTarget(const Output& output, Target& target) {
  if (!target.first) return OpenDeviceAt(output, target.index);
  constexpr int kTries = 3;
  for (int tries = 1;; ++tries) {
    const ListedOpen opened = OpenListedDevice(target.index, *target.location);
    if (!opened.moved) return opened.status;
    if (tries == kTries) break;
    const std::optional<std::uint32_t> again = FoundAgain(output, target.number, *target.first);
    if (!again) return FT_DEVICE_NOT_FOUND;
    target.index = *again;
  }
  output.err << "kesto-usb: device " << target.number << " (location " << Hex4(*target.location)
             << ") could not be opened while devices were plugged in and unplugged; nothing was written to it.\n";
  return FT_DEVICE_NOT_FOUND;
}

// Opens a device and reads its image; the device stays open on success. Otherwise why not.
OutcomeReason OpenAndRead(const Output& output, Target& target) {
  if (const FT_STATUS opened = OpenTarget(output, target); opened != FT_OK) return ReasonOfFailedOpen(opened);
  if (const FT_STATUS read = USB_FT_EE_Read(); read != FT_OK) {
    const bool undecodable = ProblemOfFailedRead(read).undecodable;
    Close_USB_Device();
    return undecodable ? OutcomeReason::kEepromDoesNotDecode : OutcomeReason::kReadFailed;
  }
  return OutcomeReason::kNone;
}

Done UpdatedAlready(const Output& output, const Target& target, Said& reports, Json& report) {
  const std::u16string serial = PChar_D7_to_XE7(SerialNumber);
  const bool serialNumberEnabled = EEDataBuffer.SerNumEnableR != 0;
  IdentityChange unchanged{serial, serial, EEDataBuffer.ProductID, EEDataBuffer.ProductID};
  Close_USB_Device();
  report = ChangeJson(target.number, unchanged);
  Conclude(output, reports, report, DeviceOutcome::kUpdatedAlready, OutcomeReason::kNone);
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

Done DryRun(const Output& output, const Target& target, const IdentityChange& change, Said& reports, Json& report) {
  ft232r::Image asRead{};
  const bool read = ReadEepromWords(asRead) == FT_OK;
  const OutcomeReason reason = read ? PlannedWriteRefusal(asRead) : OutcomeReason::kReadFailed;
  const bool fits = reason == OutcomeReason::kNone;
  Close_USB_Device();
  Conclude(output, reports, report, fits ? DeviceOutcome::kDryRun : DeviceOutcome::kNotWritten, reason);
  if (fits) PrintChange(output, target.number, change, true);
  return fits ? Done::kUpdated : Done::kFailed;
}

// The open device is not written: update --all passes it by, a named device is refused.
Done SaySkipped(const Output& output, const Target& target, Skip skip, Said& reports, Json& report) {
  const std::uint16_t productId = EEDataBuffer.ProductID;
  Close_USB_Device();
  report["serialNumberAfter"] = report["serialNumberBefore"];  // nothing is written
  report["productIdAfter"] = report["productIdBefore"];
  report["productIdAfterHex"] = report["productIdBeforeHex"];
  Conclude(output, reports, report,
           skip == Skip::kGenericFt232r ? DeviceOutcome::kGenericFt232r : DeviceOutcome::kNotAModel,
           OutcomeReason::kNone);
  if (!target.batch) {
    const std::string refused = "device " + std::to_string(target.number) + " is " + std::string(SkipReason(skip)) +
                                ": its product id " + Hex4(productId) +
                                " is none of the models' (0x6001, 0x7100, 0x7101). Nothing was written; add --force "
                                "to update it all the same.";
    report["message"] = refused;
    output.err << "kesto-usb: " << refused << "\n";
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
Done UpdateOne(const Output& output, Target& target, const UpdateRules& rules, Json& report) {
  Said reports(Said::Passing::kPassOn);
  report = Json{{"index", target.number}};
  if (const OutcomeReason failed = OpenAndRead(output, target); failed != OutcomeReason::kNone) {
    Conclude(output, reports, report, DeviceOutcome::kNotWritten, failed);
    return Done::kFailed;
  }
  target.chipId = ReadChipId();
  if (ImageHoldsNewIdentity()) return UpdatedAlready(output, target, reports, report);
  const IdentityChange change = PlannedIdentityChange();
  report = ChangeJson(target.number, change);
  if (const Skip skip = SkipOf(target, rules); skip != Skip::kNone)
    return SaySkipped(output, target, skip, reports, report);
  if (rules.dryRun) return DryRun(output, target, change, reports, report);
  PrintChange(output, target.number, change, false);
  const UpdateReport result = UpdateOpenDevice(BackupFolder(), TargetOf(output, target.location), target.chipId);
  Close_USB_Device();
  if (!result.backupFile.empty()) {
    report["backup"] = files::NameForMessage(result.backupFile);
    if (!output.json)
      output.out << "device " << target.number << ": backup " << files::NameForMessage(result.backupFile) << "\n";
  }
  Conclude(output, reports, report, OutcomeOf(result.outcome), result.reason);
  if (MayHoldPartOfTheWrite(result.outcome)) {
    report["restore"] = utf8::FromUtf16(RestoreCommand(result.backupFile, TargetOf(output, target.index)));
  }
  if (!output.json) output.out << "device " << target.number << ": outcome " << OutcomeName(result.outcome) << "\n";
  if (result.outcome == UpdateOutcome::kUpdatedReplug) output.err << kReplugAdvice << "\n";
  if (result.interruptedBeforeWrite) return Done::kInterrupted;
  return Written(result.outcome) && !result.journalLost ? Done::kUpdated : Done::kFailed;
}

// "0", "0 and 2", "0, 1 and 2"
std::string IndexList(const std::vector<std::uint32_t>& indices) {
  std::string list;
  for (std::size_t at = 0; at < indices.size(); ++at) {
    list += (at == 0 ? "" : at + 1 == indices.size() ? " and " : ", ") + std::to_string(indices[at]);
  }
  return list;
}

// "2 were written (0 and 1)"
std::string Counted(std::size_t count, const std::vector<std::uint32_t>& indices, const char* what) {
  return std::to_string(count) + (count == 1 ? " was" : " were") + what +
         (indices.empty() ? std::string() : " (" + IndexList(indices) + ")");
}

// Where the device under way was when the signal came.
enum class Stage { kBeforeWrite, kWritten, kWriteFailed };

// update --all: a signal stops it after the device under way; the message counts every device of
// the command, the ones written before the signal and the ones left unwritten.
int InterruptedAmong(const Output& output, int signal, const std::vector<std::uint32_t>& devices,
                     const std::vector<std::uint32_t>& written, std::uint32_t last, Stage stage) {
  std::vector<std::uint32_t> notWritten;
  for (std::uint32_t index : devices) {
    if (std::find(written.begin(), written.end(), index) == written.end()) notWritten.push_back(index);
  }
  output.err << "kesto-usb: interrupted (signal " << signal << ") "
             << (stage == Stage::kBeforeWrite
                     ? "while device " + std::to_string(last) + " was opened or read, before its write began"
                 : stage == Stage::kWritten
                     ? "during the write to device " + std::to_string(last) + ", which was finished and checked first"
                     : "during the update of device " + std::to_string(last) + ", which failed")
             << "; no further device was written. Of the " << devices.size() << " device"
             << (devices.size() == 1 ? "" : "s") << " attached, " << Counted(written.size(), written, " written")
             << " and " << Counted(notWritten.size(), notWritten, " not") << ".\n";
  return kExitInterrupted;
}

// ---- update --all ----

// Why no device at a shared location is taken for the unit (`taken`: those the rule takes for it),
// the devices named by their index now. A device that could not be read is the reason only where
// none was taken: where two were, they hold the same.
std::string WhyNotToldApart(const std::vector<AttachedUnit>& atLocation, const std::vector<std::uint32_t>& there,
                            const std::vector<std::size_t>& taken) {
  for (std::size_t device = 0; taken.empty() && device < atLocation.size(); ++device) {
    if (!atLocation[device].image)
      return "device " + std::to_string(there[device]) + "'s EEPROM could not be read to compare what it holds";
  }
  return "no chip ID of its own, and what it holds is what another holds";
}

// Where device `number` of the first listing is now. A device that was written leaves the bus for
// its port cycle and comes back as a new device, later in the listing or not yet, so the others'
// indices shift: each is found again by its location, and where several devices share one (a
// library that cannot tell their ports apart), by the rule of updater/unit_identity.h over what
// the first listing's devices held: a device that cannot be told apart from another is not opened.
std::optional<std::uint32_t> FoundAgain(const Output& output, std::uint32_t number, const FirstListing& first) {
  const DWORD location = first.devices[number].locationId;
  const std::optional<std::vector<DeviceInfo>> listing = QuietDeviceListing();
  std::vector<std::uint32_t> there;
  for (std::uint32_t index = 0; listing && index < listing->size(); ++index) {
    if ((*listing)[index].locationId == location) there.push_back(index);
  }
  if (there.size() == 1) return there.front();
  if (there.empty()) {
    output.err << "kesto-usb: device " << number << " (location " << Hex4(location)
               << ") is no longer attached; nothing was written to it.\n";
    return std::nullopt;
  }
  std::vector<AttachedUnit> atLocation;
  for (const std::uint32_t index : there) atLocation.push_back(ReadAttachedUnit(index, location));
  const KnownUnit unit = first.units[number].value_or(KnownUnit{std::nullopt, location, std::nullopt, false, {}});
  const std::vector<std::size_t> found = DevicesOfUnit(unit, atLocation);
  if (found.size() == 1) return there[found.front()];
  output.err << "kesto-usb: device " << number << " (location " << Hex4(location) << ") cannot be told apart from the "
             << there.size() - 1 << " other device" << (there.size() == 2 ? "" : "s") << " listed at that location ("
             << WhyNotToldApart(atLocation, there, found) << "); nothing was written to it. Update it alone.\n";
  return std::nullopt;
}

// Each device of the first listing, once; by index where the library cannot give locations. The
// devices that share a location with another are read, to be told apart later.
std::optional<FirstListing> ListFirst() {
  FirstListing first;
  if (!LibraryHasDeviceInfoList()) {
    const std::optional<std::uint32_t> count = DeviceCount();
    if (!count) return std::nullopt;
    first.devices.resize(*count);
    first.units.resize(*count);
    return first;
  }
  if (GetFTDeviceInfoList(first.devices) != FT_OK) return std::nullopt;
  first.units.resize(first.devices.size());
  const auto shared = [&](std::size_t index) {
    return std::count_if(first.devices.begin(), first.devices.end(), [&](const DeviceInfo& device) {
             return device.locationId == first.devices[index].locationId;
           }) > 1;
  };
  bool anyShared = false;
  for (std::size_t index = 0; index < first.devices.size(); ++index) anyShared = anyShared || shared(index);
  if (!anyShared) return first;
  const std::vector<AttachedUnit> read = ReadAttachedUnits(first.devices, true);
  for (std::size_t index = 0; index < read.size(); ++index) {
    if (!shared(index)) continue;
    first.units[index] = KnownUnit{read[index].chipId, read[index].location, std::nullopt, false, read[index].image};
  }
  return first;
}

}  // namespace

int Update(const Output& output, std::optional<std::uint32_t> device, const UpdateRules& rules) {
  // Held from before the first device is opened until every outcome is printed (a dry run writes
  // nothing and holds nothing).
  std::optional<SignalHold> hold;
  if (!rules.dryRun) hold.emplace();
  FirstListing first;
  first.devices.resize(1);
  if (!device) {
    std::optional<FirstListing> listing = ListFirst();
    if (!listing)
      return hold && hold->Received() != 0 ? Interrupted(output, hold->Received(), true) : kExitDeviceFailure;
    first = std::move(*listing);
  }
  const bool byLocation = !device && LibraryHasDeviceInfoList();
  bool ok = true;
  Stage stage = Stage::kBeforeWrite;
  std::uint32_t last = 0;
  std::vector<std::uint32_t> written;
  Json changes = Json::array();
  for (std::uint32_t number = 0; number < first.devices.size(); ++number) {
    Target target{device.value_or(number), device.value_or(number), !device, byLocation ? &first : nullptr, {}, {}};
    target.location = byLocation ? std::optional(first.devices[number].locationId) : ListedLocation(target.index);
    if (byLocation && number > 0) {
      const std::optional<std::uint32_t> index = FoundAgain(output, number, first);
      if (!index) {
        ok = false;
        continue;
      }
      target.index = *index;
    }
    Json report;
    const Done done = UpdateOne(output, target, rules, report);
    ok = done != Done::kFailed && done != Done::kInterrupted && ok;
    report["failed"] = done == Done::kFailed;
    report["chipId"] = ChipIdJson(target.chipId);
    if (!report.contains("restore")) report["restore"] = nullptr;  // the command that writes the backup back
    changes.push_back(report);
    const bool wasWritten = report.value("written", false);
    if (wasWritten) written.push_back(number);
    if (hold && hold->Received() != 0) {  // the user asked to stop: no further device is written
      stage = !report.contains("backup") ? Stage::kBeforeWrite : wasWritten ? Stage::kWritten : Stage::kWriteFailed;
      last = number;
      break;
    }
  }
  if (output.json) {
    Json document = Document();
    document["dryRun"] = rules.dryRun;
    document["devices"] = changes;
    PrintJson(output.out, document);
  }
  if (hold && hold->Received() != 0) {
    if (device) return Interrupted(output, hold->Received(), stage == Stage::kBeforeWrite);
    std::vector<std::uint32_t> numbers(first.devices.size());
    for (std::uint32_t number = 0; number < numbers.size(); ++number) numbers[number] = number;
    return InterruptedAmong(output, hold->Received(), numbers, written, last, stage);
  }
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
