#include "updater/device_update.h"

#include <cstdio>

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/utf8_text.h"
#include "updater/device_text.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"
#include "updater/model_rule.h"

namespace {

std::string Latin1(const std::u16string& text) { return {text.begin(), text.end()}; }

std::u16string FromLatin1(const std::string& text) {
  std::u16string wide;
  for (char c : text) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

std::u16string Hex4(std::uint16_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return utf8::ToUtf16(text);
}

// The model name goes into the serial number (a product id outside the table keeps the serial
// number as read) and the product id becomes the updated one; every other field is written back.
void SetModelIdentity() {
  using namespace D2XXUnit;
  Str_XE7_to_PChar_D7(ModelNameFor(EEDataBuffer.ProductID), SerialNumber);
  EEDataBuffer.ProductID = kUpdatedProductId;
}

bool BackUp(const std::filesystem::path& folder, const ft232r::Image& asRead, UpdateReport& report) {
  const IdentityChange change = PlannedIdentityChange();
  const BackupResult backup = WriteBackup(folder, asRead, Latin1(change.serialBefore), change.productIdBefore);
  if (!backup.problem.empty()) {
    D2XXUnit::ReportProblem(BackupProblemMessage(folder, backup.problem));
    return false;
  }
  report.backupFile = backup.file;
  return true;
}

// What the device holds after programming must be what was programmed: a chip that is not a
// genuine FT232R may acknowledge a write and keep nothing.
bool DeviceKept(const TFT_Program_Data& wanted, const ft232r::Strings& wantedStrings) {
  using namespace D2XXUnit;
  if (USB_FT_EE_Read() != FT_OK) return false;
  const ft232r::Strings held = ft232r::StringsOfRecord(EEDataBuffer);
  if (EEDataBuffer.VendorID == wanted.VendorID && EEDataBuffer.ProductID == wanted.ProductID &&
      held.serialNumber == wantedStrings.serialNumber && held.manufacturer == wantedStrings.manufacturer &&
      held.description == wantedStrings.description) {
    return true;
  }
  ReportProblem(u"The device did not keep what was written to its EEPROM: it holds product id " +
                Hex4(EEDataBuffer.ProductID) + u" and serial number \"" + FromLatin1(held.serialNumber) +
                u"\" after product id " + Hex4(wanted.ProductID) + u" and serial number \"" +
                FromLatin1(wantedStrings.serialNumber) +
                u"\" were written. A chip that is not a genuine FT232R may do this. Unplug and replug the "
                u"device, then look at what it holds.");
  return false;
}

const char* JournalOutcome(UpdateOutcome outcome) {
  switch (outcome) {
    case UpdateOutcome::kNothingWritten:
      return "not-written";
    case UpdateOutcome::kProgramFailed:
      return "partial";
    case UpdateOutcome::kNotKept:
      return "not-kept";
    case UpdateOutcome::kUpdated:
      return "updated";
    case UpdateOutcome::kUpdatedWithoutReenumeration:
      return "updated-replug";
  }
  return "";
}

// Every update that got as far as its backup may have written: the journal keeps it.
void Journal(const IdentityChange& change, const UpdateReport& report) {
  if (report.backupFile.empty()) return;
  JournalEntry entry;
  entry.serialBefore = utf8::FromUtf16(change.serialBefore);
  entry.productIdBefore = ProductIdText(change.productIdBefore);
  entry.serialAfter = utf8::FromUtf16(change.serialAfter);
  entry.productIdAfter = ProductIdText(change.productIdAfter);
  entry.outcome = JournalOutcome(report.outcome);
  entry.backup = utf8::FromUtf16(report.backupFile.u16string());
  RecordWrite(entry);
}

UpdateReport ProgramAndCycle(const std::filesystem::path& backupFolder);

}  // namespace

IdentityChange PlannedIdentityChange() {
  using namespace D2XXUnit;
  IdentityChange change;
  change.serialBefore = PChar_D7_to_XE7(SerialNumber);
  change.productIdBefore = EEDataBuffer.ProductID;
  const std::u16string model = ModelNameFor(EEDataBuffer.ProductID);
  change.serialAfter = model.empty() ? change.serialBefore : model;
  change.productIdAfter = kUpdatedProductId;
  return change;
}

std::u16string BackupProblemMessage(const std::filesystem::path& folder, const std::string& reason) {
  return u"No backup of the EEPROM could be written to the folder " + folder.u16string() + u": " +
         utf8::ToUtf16(reason) + u". Nothing was written to the device.";
}

UpdateReport BackUpProgramAndCycle(const std::filesystem::path& backupFolder) {
  const IdentityChange change = PlannedIdentityChange();
  const UpdateReport report = ProgramAndCycle(backupFolder);
  Journal(change, report);
  return report;
}

namespace {

UpdateReport ProgramAndCycle(const std::filesystem::path& backupFolder) {
  using namespace D2XXUnit;
  UpdateReport report;
  ft232r::Image asRead{};
  if (ReadEepromWords(asRead) != FT_OK || !BackUp(backupFolder, asRead, report)) return report;

  SetModelIdentity();
  const TFT_Program_Data wanted = EEDataBuffer;
  const ft232r::Strings wantedStrings = ft232r::StringsOfRecord(EEDataBuffer);
  report.outcome = UpdateOutcome::kProgramFailed;
  if (USB_FT_EE_Program() != FT_OK) return report;
  report.outcome = UpdateOutcome::kNotKept;
  if (!DeviceKept(wanted, wantedStrings)) return report;

  const bool reenumerated = LibraryHasCyclePort() && USB_FT_CyclePort() == FT_OK;
  report.outcome = reenumerated ? UpdateOutcome::kUpdated : UpdateOutcome::kUpdatedWithoutReenumeration;
  return report;
}

}  // namespace
