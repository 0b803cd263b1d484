#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/device_backend.h"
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
#include "updater/eeprom_problem.h"
#include "updater/model_rule.h"
#include "updater/outcome_codes.h"
#include "updater/signal_hold.h"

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

// The outcome of a device in its JSON entry, with what was said about it: the failure reports and
// the backend's advice (which goes to stderr here, beside the reports).
void Conclude(const Output& output, Json& report, DeviceOutcome outcome, OutcomeReason reason) {
  std::vector<std::string> said = TakeSaid();
  if (std::string advice = TakeDeviceAdvice(); !advice.empty()) {
    output.err << advice << "\n";
    said.push_back(std::move(advice));
  }
  PutOutcome(report, outcome, reason, said);
  report["written"] = outcome == DeviceOutcome::kUpdated || outcome == DeviceOutcome::kUpdatedReplug;
}

// Opens a device and reads its image; the device stays open on success. Otherwise why not.
OutcomeReason OpenAndRead(const Output& output, std::uint32_t index) {
  if (const FT_STATUS opened = OpenDeviceAt(output, index); opened != FT_OK) return ReasonOfFailedOpen(opened);
  if (const FT_STATUS read = USB_FT_EE_Read(); read != FT_OK) {
    const bool undecodable = ProblemOfFailedRead(read).undecodable;
    Close_USB_Device();
    return undecodable ? OutcomeReason::kEepromDoesNotDecode : OutcomeReason::kReadFailed;
  }
  return OutcomeReason::kNone;
}

Done UpdatedAlready(const Output& output, std::uint32_t index, Json& report) {
  const std::u16string serial = PChar_D7_to_XE7(SerialNumber);
  const bool serialNumberEnabled = EEDataBuffer.SerNumEnableR != 0;
  IdentityChange unchanged{serial, serial, EEDataBuffer.ProductID, EEDataBuffer.ProductID};
  Close_USB_Device();
  report = ChangeJson(index, unchanged);
  Conclude(output, report, DeviceOutcome::kUpdatedAlready, OutcomeReason::kNone);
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

Done DryRun(const Output& output, std::uint32_t index, const IdentityChange& change, Json& report) {
  ft232r::Image asRead{};
  const bool read = ReadEepromWords(asRead) == FT_OK;
  const bool fits = read && ModelNameFits(asRead);
  Close_USB_Device();
  const OutcomeReason reason = !read  ? OutcomeReason::kReadFailed
                               : fits ? OutcomeReason::kNone
                                      : OutcomeReason::kModelNameDoesNotFit;
  Conclude(output, report, fits ? DeviceOutcome::kDryRun : DeviceOutcome::kNotWritten, reason);
  if (fits) PrintChange(output, index, change, true);
  return fits ? Done::kUpdated : Done::kFailed;
}

// One device; report receives what was planned and done. A signal held meanwhile is the caller's.
Done UpdateOne(const Output& output, std::uint32_t index, bool dryRun, Json& report) {
  TakeSaid();
  report = Json{{"index", index}};
  if (const OutcomeReason failed = OpenAndRead(output, index); failed != OutcomeReason::kNone) {
    Conclude(output, report, DeviceOutcome::kNotWritten, failed);
    return Done::kFailed;
  }
  if (ImageHoldsNewIdentity()) return UpdatedAlready(output, index, report);
  const IdentityChange change = PlannedIdentityChange();
  report = ChangeJson(index, change);
  if (dryRun) return DryRun(output, index, change, report);
  PrintChange(output, index, change, dryRun);
  const UpdateReport result = UpdateOpenDevice(BackupFolder(), TargetOf(output, index));
  Close_USB_Device();
  if (!result.backupFile.empty()) {
    report["backup"] = files::NameForMessage(result.backupFile);
    if (!output.json)
      output.out << "device " << index << ": backup " << files::NameForMessage(result.backupFile) << "\n";
  }
  Conclude(output, report, OutcomeOf(result.outcome), result.reason);
  if (!output.json) output.out << "device " << index << ": outcome " << OutcomeName(result.outcome) << "\n";
  if (result.outcome == UpdateOutcome::kUpdatedReplug) output.err << kReplugAdvice << "\n";
  if (result.interruptedBeforeWrite) return Done::kInterrupted;
  return Written(result.outcome) ? Done::kUpdated : Done::kFailed;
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

// update --all: a signal stops it after the device under way; the message counts every device of
// the command, the ones written before the signal and the ones left unwritten.
int InterruptedAmong(const Output& output, int signal, const std::vector<std::uint32_t>& devices,
                     const std::vector<std::uint32_t>& written, std::uint32_t last, bool beforeWrite) {
  std::vector<std::uint32_t> notWritten;
  for (std::uint32_t index : devices) {
    if (std::find(written.begin(), written.end(), index) == written.end()) notWritten.push_back(index);
  }
  output.err << "kesto-usb: interrupted (signal " << signal << ") "
             << (beforeWrite
                     ? "while device " + std::to_string(last) + " was opened or read, before its write began"
                     : "during the write to device " + std::to_string(last) + ", which was finished and checked first")
             << "; no further device was written. Of the " << devices.size() << " device"
             << (devices.size() == 1 ? "" : "s") << " attached, " << Counted(written.size(), written, " written")
             << " and " << Counted(notWritten.size(), notWritten, " not") << ".\n";
  return kExitInterrupted;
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
  std::uint32_t last = 0;
  std::vector<std::uint32_t> written;
  Json changes = Json::array();
  for (std::uint32_t index : indices) {
    Json report;
    const Done done = UpdateOne(output, index, dryRun, report);
    ok = done != Done::kFailed && done != Done::kInterrupted && ok;
    if (!report.is_null()) changes.push_back(report);
    if (report.contains("backup")) written.push_back(index);
    if (hold && hold->Received() != 0) {  // the user asked to stop: no further device is written
      beforeWrite = !report.contains("backup");
      last = index;
      break;
    }
  }
  if (output.json) {
    Json document = Document();
    document["dryRun"] = dryRun;
    document["devices"] = changes;
    PrintJson(output.out, document);
  }
  if (hold && hold->Received() != 0) {
    if (device) return Interrupted(output, hold->Received(), beforeWrite);
    return InterruptedAmong(output, hold->Received(), indices, written, last, beforeWrite);
  }
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
