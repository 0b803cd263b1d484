/*
 * Runs one identity update on the open device through the shared record D2XXUnit::EEDataBuffer and
 * its SerialNumber buffer. UpdateWithChipId is the path of every public entry point: it holds the
 * signals, then ProgramAndCompare reads the words, plans and checks the change, writes the backup,
 * sets the model identity into the record, programs it and compares the read-back. The port cycle
 * and the journal follow. The planning reads the product id from the record, so it must run before
 * SetModelIdentity changes it. The rest builds the restore command and the error box texts that
 * name the backup.
 */
#include "updater/device_update.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/hex_text.h"
#include "device/utf8_text.h"
#include "updater/device_text.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"
#include "updater/model_rule.h"
#include "updater/signal_hold.h"

namespace {

// Keeps the low 8 bits of each unit. The serial numbers passed here come from 8-bit device text.
std::string Latin1(const std::u16string& text) { return {text.begin(), text.end()}; }

std::u16string Hex4(std::uint16_t value) { return utf8::ToUtf16("0x" + HexDigits(value, 4)); }

// The model name goes into the serial number (a product id outside the table keeps the serial
// number as read) and the product id becomes the updated one; every other field is written back.
void SetModelIdentity() {
  using namespace D2XXUnit;
  // An empty model name packs into no units, so the buffer keeps the serial number as read. The
  // name is looked up from the product id as read, so this must precede the next line.
  Str_XE7_to_PChar_D7(ModelNameFor(EEDataBuffer.ProductID), SerialNumber);
  EEDataBuffer.ProductID = kUpdatedProductId;
}

// On failure the reason is reported with the folder and report.backupFile stays empty, which later
// tells Journal that nothing was written.
bool BackUp(const files::Path& folder, std::optional<std::uint32_t> location, const ft232r::Image& asRead,
            const IdentityChange& change, UpdateReport& report) {
  const BackupResult backup =
      WriteBackup(folder, asRead, Latin1(change.serialBefore), change.productIdBefore, {report.chipId, location});
  if (!backup.problem.empty()) {
    D2XXUnit::ReportProblem(BackupProblemMessage(folder, backup.problem));
    return false;
  }
  report.backupFile = backup.file;
  return true;
}

// After a failed program: whether the EEPROM still holds the image as read, asked without a box
// of its own (the failure has been reported). A device that cannot tell may hold part of the write.
bool StillHolds(const ft232r::Image& asRead) {
  using namespace D2XXUnit;
  // Without a word read the answer is false, so the caller treats the EEPROM as possibly partly
  // written.
  if (!LibraryHasEepromWords()) return false;
  // The read-back's own errors open no second box on top of the program failure already reported.
  const D2XXUnit::ErrorReportsOff quiet;
  ft232r::Image now{};
  const bool read = ReadEepromWords(now) == FT_OK;
  return read && now == asRead;
}

std::uint16_t WordOf(const ft232r::Image& image, std::size_t word) {
  // Little-endian: bytes 0x01 and 0x60 at 2*word and 2*word+1 give 0x6001.
  return static_cast<std::uint16_t>(image[2 * word] | (image[2 * word + 1] << 8));
}

// The record read back, laid out as the planned image was (from the image as read), against the
// planned image word by word, so that every field counts: ids, strings, CBUS, inversions, power,
// driver options. Empty when they agree, or when the library took a record this program cannot
// lay out itself (its own layout; the identity is compared all the same).
std::u16string DifferingWord(const ft232r::Image& asRead, const TFT_Program_Data& wanted,
                             const ft232r::Strings& wantedStrings, const ft232r::Strings& held) {
  // Both records are laid over the same image as read, so bytes outside the record's fields are
  // equal in both and only fields can differ.
  const ft232r::EncodeResult planned = ft232r::Encode(asRead, wanted, wantedStrings);
  if (planned.status != FT_OK) return {};
  const ft232r::EncodeResult kept = ft232r::Encode(asRead, D2XXUnit::EEDataBuffer, held);
  if (kept.status != FT_OK) return u"what it holds is no FT232R image: " + utf8::ToUtf16(kept.problem);
  // Only the first differing word is reported, e.g. "EEPROM word 5 reads 0x0000 after 0x1234 was
  // written".
  for (std::size_t word = 0; word < ft232r::kImageBytes / 2; ++word) {
    if (WordOf(kept.image, word) == WordOf(planned.image, word)) continue;
    return u"EEPROM word " + utf8::ToUtf16(std::to_string(word)) + u" reads " + Hex4(WordOf(kept.image, word)) +
           u" after " + Hex4(WordOf(planned.image, word)) + u" was written";
  }
  return {};
}

// What the device holds after programming must be what was programmed: a chip that is not a
// genuine FT232R may acknowledge a write and keep nothing, or only some of it.
bool DeviceKept(const ft232r::Image& asRead, const TFT_Program_Data& wanted, const ft232r::Strings& wantedStrings,
                const files::Path& backupFile, const RestoreTarget& target) {
  using namespace D2XXUnit;
  // The read refills EEDataBuffer with what the device holds, which is why the caller passes
  // copies of the planned record.
  if (USB_FT_EE_Read() != FT_OK) {
    ReportProblem(RestoreAdvice(UpdateOutcome::kNotKept, backupFile, target));
    return false;
  }
  const ft232r::Strings held = ft232r::StringsOfRecord(EEDataBuffer);
  // The identity is compared first so that a mismatch is reported as product id and serial number.
  // The word comparison runs only when the identity agrees.
  const bool identityKept = EEDataBuffer.VendorID == wanted.VendorID && EEDataBuffer.ProductID == wanted.ProductID &&
                            held.serialNumber == wantedStrings.serialNumber &&
                            held.manufacturer == wantedStrings.manufacturer &&
                            held.description == wantedStrings.description;
  const std::u16string differing = identityKept ? DifferingWord(asRead, wanted, wantedStrings, held) : u"";
  if (identityKept && differing.empty()) return true;
  const std::u16string what =
      identityKept
          ? differing + u" (the identity, product id " + Hex4(wanted.ProductID) + u" and serial number " +
                utf8::ToUtf16(QuotedDeviceText(held.serialNumber)) + u", was kept)"
          : u"it holds product id " + Hex4(EEDataBuffer.ProductID) + u" and serial number " +
                utf8::ToUtf16(QuotedDeviceText(held.serialNumber)) + u" after product id " + Hex4(wanted.ProductID) +
                u" and serial number " + utf8::ToUtf16(QuotedDeviceText(wantedStrings.serialNumber)) + u" were written";
  ReportProblem(u"The device did not keep what was written to its EEPROM: " + what +
                u". A chip that is not a genuine FT232R may do this. Unplug and replug the device, "
                u"then look at what it holds. The EEPROM as it was before is saved in " +
                files::Utf16NameForMessage(backupFile) + u"; to write it back: " + RestoreCommand(backupFile, target));
  return false;
}

// Every update that got as far as its backup may have written: the journal keeps it.
void Journal(const IdentityChange& change, UpdateReport& report) {
  // No backup file means the step stopped before the write, so the EEPROM was untouched and there
  // is nothing to journal.
  if (report.backupFile.empty()) return;
  JournalEntry entry;
  entry.serialBefore = utf8::FromUtf16(change.serialBefore);
  entry.productIdBefore = ProductIdText(change.productIdBefore);
  entry.serialAfter = utf8::FromUtf16(change.serialAfter);
  entry.productIdAfter = ProductIdText(change.productIdAfter);
  entry.outcome = OutcomeName(report.outcome);
  entry.backup = files::NameForMessage(report.backupFile);
  if (report.chipId) entry.chipId = D2XXUnit::ChipIdText(*report.chipId);
  report.journalLost = !RecordWrite(entry);
  // A reason set earlier wins. A lost journal only becomes the reason of a write that otherwise
  // succeeded.
  if (report.journalLost && report.reason == OutcomeReason::kNone) report.reason = OutcomeReason::kJournalNotWritten;
}

// Steps 2 and 3: back up, program, read back and compare. Sets the outcome and the reason.
void ProgramAndCompare(const files::Path& backupFolder, const RestoreTarget& target, IdentityChange& change,
                       UpdateReport& report, const std::optional<std::optional<std::uint32_t>>& chipIdAsRead) {
  using namespace D2XXUnit;
  ft232r::Image asRead{};
  if (ReadEepromWords(asRead) != FT_OK) {
    report.reason = OutcomeReason::kReadFailed;
    return;
  }
  // Planned from the record while it still holds the product id as read. Journal needs `change`
  // once the backup exists.
  change = PlannedIdentityChange(asRead);
  if (const OutcomeReason refusal = PlannedWriteRefusal(asRead); refusal != OutcomeReason::kNone) {
    report.reason = refusal;
    return;
  }
  // An outer value means the caller read the chip ID, even when it read none. Otherwise it is read
  // here, before the backup that records it.
  report.chipId = chipIdAsRead ? *chipIdAsRead : ReadChipId();
  if (!BackUp(backupFolder, target.location, asRead, change, report)) {
    report.reason = OutcomeReason::kBackupFailed;
    return;
  }
  SetModelIdentity();
  // Copies of the planned record, taken before programming and the read-back overwrite
  // EEDataBuffer.
  const TFT_Program_Data wanted = EEDataBuffer;
  const ft232r::Strings wantedStrings = ft232r::StringsOfRecord(EEDataBuffer);
  if (USB_FT_EE_Program() != FT_OK) {
    report.reason = OutcomeReason::kWriteFailed;
    // The library call's failure is already reported. If the EEPROM is unchanged, the outcome
    // stays kNotWritten with reason kWriteFailed.
    if (StillHolds(asRead)) return;
    report.outcome = UpdateOutcome::kPartial;
    report.reason = OutcomeReason::kWriteBrokeOff;
    ReportProblem(RestoreAdvice(report.outcome, report.backupFile, target));
    return;
  }
  // Set before the check, so every false return of DeviceKept leaves not-kept with
  // kReadBackDiffers.
  report.outcome = UpdateOutcome::kNotKept;
  report.reason = OutcomeReason::kReadBackDiffers;
  if (DeviceKept(asRead, wanted, wantedStrings, report.backupFile, target)) {
    report.outcome = UpdateOutcome::kUpdated;
    report.reason = OutcomeReason::kNone;
  }
}

RestoreTarget& WindowTarget() {
  // One target for the whole process, created on first use and set by SetRestoreCommandContext.
  static RestoreTarget target;
  return target;
}

// Appended piece by piece: GCC 12 warns wrongly (-Wrestrict) about u"\"" + text at -O3.
std::u16string Quoted(const std::u16string& text) {
  std::u16string quoted(1, u'"');
  quoted += text;
  quoted += u'"';
  return quoted;
}

}  // namespace

// HeldSerialNumber may read the EEPROM words when the record's serial number may have been cut.
IdentityChange PlannedIdentityChange() { return PlannedIdentityChange(HeldSerialNumber()); }

IdentityChange PlannedIdentityChange(const ft232r::Image& asRead) {
  return PlannedIdentityChange(WholeSerialNumberOf(asRead));
}

IdentityChange PlannedIdentityChange(const std::u16string& serialBefore) {
  using namespace D2XXUnit;
  IdentityChange change;
  change.serialBefore = serialBefore;
  change.productIdBefore = EEDataBuffer.ProductID;
  const std::u16string model = ModelNameFor(EEDataBuffer.ProductID);
  // A product id in the table takes its model name as serial number; one outside it keeps the
  // serial number. The product id after is always kUpdatedProductId.
  change.serialAfter = model.empty() ? change.serialBefore : model;
  change.productIdAfter = kUpdatedProductId;
  return change;
}

std::u16string HeldSerialNumber() {
  using namespace D2XXUnit;
  const std::u16string inRecord = PChar_D7_to_XE7(SerialNumber);
  // A serial number that fills the buffer less its terminator may have been cut, so the words are
  // read. If it is shorter, or the library has no word read, the record's copy is whole.
  if (inRecord.size() + 1 < ft232r::kSerialNumberBufferBytes || !LibraryHasEepromWords()) return inRecord;
  const D2XXUnit::ErrorReportsOff quiet;
  ft232r::Image image{};
  const bool read = ReadEepromWords(image) == FT_OK;
  // A failed read falls back to the record's serial number without a box.
  return read ? WholeSerialNumberOf(image) : inRecord;
}

std::u16string WholeSerialNumberOf(const ft232r::Image& asRead) {
  const std::u16string inRecord = PChar_D7_to_XE7(D2XXUnit::SerialNumber);
  const std::string whole = ft232r::WholeSerialNumber(asRead);
  const std::u16string wide(whole.begin(), whole.end());
  // The image's serial number replaces the record's only when it extends it, e.g. a 20-character
  // one whose first 15 characters are the record's. An empty record matches any image serial
  // number.
  return wide.starts_with(inRecord) ? wide : inRecord;
}

bool ImageHoldsNewIdentity() {
  using namespace D2XXUnit;
  return IsUpdated(EEDataBuffer.ProductID, PChar_D7_to_XE7(SerialNumber));
}

bool ModelNameFits(const ft232r::Image& asRead) {
  const std::u16string serialNumber = PlannedIdentityChange(asRead).serialAfter;
  // Two bytes per character plus two: a 7-character name needs 16 bytes.
  const std::string problem = ft232r::SerialNumberFitProblem(asRead, 2 + 2 * serialNumber.size());
  if (problem.empty()) return true;
  D2XXUnit::ReportProblem(u"The model name " + Quoted(serialNumber) + u" does not fit into the device's EEPROM: " +
                          utf8::ToUtf16(problem) + u". Nothing was written.");
  return false;
}

OutcomeReason PlannedWriteRefusal(const ft232r::Image& asRead) {
  const IdentityChange change = PlannedIdentityChange(asRead);
  // One byte of the buffer is the terminator.
  const std::size_t carried = ft232r::kSerialNumberBufferBytes - 1;
  // A replaced serial number is written whole from the model name, so only a kept one that is too
  // long is refused. This check runs before the fit check, so only one message is shown.
  if (change.serialAfter == change.serialBefore && change.serialAfter.size() > carried) {
    D2XXUnit::ReportProblem(u"The device's serial number " + Quoted(change.serialAfter) + u" has " +
                            utf8::ToUtf16(std::to_string(change.serialAfter.size())) +
                            u" characters; it is kept, but the device library is given at most " +
                            utf8::ToUtf16(std::to_string(carried)) +
                            u" of them to write, which would cut it. Nothing was written.");
    return OutcomeReason::kSerialNumberTooLong;
  }
  return ModelNameFits(asRead) ? OutcomeReason::kNone : OutcomeReason::kModelNameDoesNotFit;
}

DeviceOutcome OutcomeOf(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kNotWritten:
      return DeviceOutcome::kNotWritten;
    case UpdateOutcome::kPartial:
      return DeviceOutcome::kPartial;
    case UpdateOutcome::kNotKept:
      return DeviceOutcome::kNotKept;
    case UpdateOutcome::kUpdated:
      return DeviceOutcome::kUpdated;
    case UpdateOutcome::kUpdatedReplug:
      return DeviceOutcome::kUpdatedReplug;
  }
  // Reached only for a value outside the enumerators, which the switch covers one by one.
  return DeviceOutcome::kNotWritten;
}

const char* OutcomeName(UpdateOutcome outcome) { return OutcomeCode(OutcomeOf(outcome)); }

bool Written(UpdateOutcome outcome) {
  return outcome == UpdateOutcome::kUpdated || outcome == UpdateOutcome::kUpdatedReplug;
}

bool MayHoldPartOfTheWrite(UpdateOutcome outcome) {
  return outcome == UpdateOutcome::kPartial || outcome == UpdateOutcome::kNotKept;
}

std::string AlreadyUpdatedAdvice(const std::u16string& serialNumber) {
  return "The device already holds its new identity (product id 0x6001, serial number " +
         QuotedDeviceText(Latin1(serialNumber)) +
         "), so nothing was written. Unplug it and plug it in again so that it is listed with it.";
}

#ifdef _WIN32
// kesto-usb.exe in the folder of the running program (both are shipped side by side).
std::u16string CommandLineProgram() {
  std::wstring path(MAX_PATH, L'\0');
  DWORD length = 0;
  // GetModuleFileNameW returns the buffer size when the path was cut, so the buffer doubles until
  // the path fits.
  while ((length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) == path.size()) {
    path.resize(path.size() * 2);
  }
  // Keeps the folder with its trailing separator. With no separator found, npos + 1 wraps to 0 and
  // only the file name is left.
  path.resize(path.find_last_of(L"\\/", length) + 1);
  return Quoted(files::Utf16NameForMessage(path + L"kesto-usb.exe"));
}
#else
std::u16string CommandLineProgram() { return u"kesto-usb"; }
#endif

std::u16string ShellArgument(const std::u16string& text) {
#ifndef _WIN32
  // Inside single quotes the shell expands nothing. Each ' becomes '\'' (close, escaped quote,
  // reopen), e.g. a$b'c gives 'a$b'\''c'. On Windows every argument is double-quoted.
  if (text.find_first_of(u"\"$`\\!") != std::u16string::npos) {
    std::u16string quoted(1, u'\'');
    for (char16_t c : text) {
      if (c == u'\'') {
        quoted += u"'\\''";
      } else {
        quoted += c;
      }
    }
    quoted += u'\'';
    return quoted;
  }
#endif
  return Quoted(text);
}

// The location is cleared, so the window's commands name only the library.
void SetRestoreCommandContext(std::string_view library) { WindowTarget() = {std::string(library), std::nullopt}; }

RestoreTarget WindowRestoreTarget() { return WindowTarget(); }

std::u16string RestoreCommandStart(const RestoreTarget& target) {
  std::u16string command = CommandLineProgram();
  // An empty library adds no --library option.
  if (!target.library.empty()) command += u" --library " + ShellArgument(utf8::ToUtf16(target.library));
  return command + u" restore ";
}

std::u16string RestoreCommand(const files::Path& backupFile, const RestoreTarget& target) {
  return RestoreCommandStart(target) + ShellArgument(files::Utf16NameForMessage(backupFile));
}

std::u16string RestoreAdvice(UpdateOutcome outcome, const files::Path& backupFile, const RestoreTarget& target) {
  const std::u16string what = outcome == UpdateOutcome::kPartial
                                  ? u"The write to the EEPROM broke off: the device may hold part of it."
                                  : u"The device may not hold what was written to its EEPROM.";
  return what + u" The EEPROM as it was before is saved in " + files::Utf16NameForMessage(backupFile) +
         u"; to write it back: " + RestoreCommand(backupFile, target);
}

std::u16string BackupProblemMessage(const files::Path& folder, const std::string& reason) {
  return u"No backup of the EEPROM could be written to the folder " + files::Utf16NameForMessage(folder) + u": " +
         utf8::ToUtf16(reason) + u". Nothing was written to the device.";
}

namespace {

// chipIdAsRead: the chip ID the caller read on this open, or none read yet (read before the backup).
UpdateReport UpdateWithChipId(const files::Path& backupFolder, const RestoreTarget& target,
                              const std::optional<std::optional<std::uint32_t>>& chipIdAsRead) {
  using namespace D2XXUnit;
  UpdateReport report;
  // Checked before any hold or read, so an already updated device writes neither a backup nor a
  // journal line.
  if (ImageHoldsNewIdentity()) {
    report.alreadyUpdated = true;
    return report;
  }
  IdentityChange change;  // planned once the image is read
  // The hold lasts until return, so signals stay held through programming, port cycle and journal.
  const SignalHold hold;
  // Nonzero already at construction only when nested in a caller's hold that caught a signal
  // during the open or the read.
  if (hold.Received() != 0) {  // came under the caller's hold, while the device was opened or read
    report.heldSignal = hold.Received();
    report.interruptedBeforeWrite = true;
    report.reason = OutcomeReason::kInterrupted;
    return report;
  }
  ProgramAndCompare(backupFolder, target, change, report, chipIdAsRead);
  if (report.outcome == UpdateOutcome::kUpdated) {
    // A library without a port cycle counts as a failed cycle: the update stands, but the device
    // must be replugged.
    const bool reenumerated = LibraryHasCyclePort() && USB_FT_CyclePort() == FT_OK;
    if (!reenumerated) {
      report.outcome = UpdateOutcome::kUpdatedReplug;
      report.reason = OutcomeReason::kPortCycleFailed;
    }
  }
  // Journaled after the port cycle, so the line records updated-replug when the cycle failed.
  Journal(change, report);
  // Read again at the end to catch a signal that came during the write.
  report.heldSignal = hold.Received();
  return report;
}

}  // namespace

UpdateReport UpdateOpenDevice(const files::Path& backupFolder) {
  return UpdateOpenDevice(backupFolder, WindowRestoreTarget());
}

UpdateReport UpdateOpenDevice(const files::Path& backupFolder, const RestoreTarget& target) {
  return UpdateWithChipId(backupFolder, target, std::nullopt);
}

UpdateReport UpdateOpenDevice(const files::Path& backupFolder, const RestoreTarget& target,
                              std::optional<std::uint32_t> chipIdAsRead) {
  // The inner optional becomes a set outer one, so ProgramAndCompare uses it even when it holds no
  // chip ID and reads none itself.
  return UpdateWithChipId(backupFolder, target, chipIdAsRead);
}
