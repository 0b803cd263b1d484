#include "updater/device_restore.h"

#include <cstdio>

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/utf8_text.h"
#include "updater/device_text.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"

namespace {

using namespace D2XXUnit;

std::uint16_t WordOf(const ft232r::Image& image, std::size_t word) {
  return static_cast<std::uint16_t>(image[2 * word] | (image[2 * word + 1] << 8));
}

bool ReadBackMatches(const ft232r::Image& written) {
  ft232r::Image readBack{};
  if (ReadEepromWords(readBack) != FT_OK) return false;
  for (std::size_t word = 0; word < written.size() / 2; ++word) {
    if (WordOf(readBack, word) == WordOf(written, word)) continue;
    char text[160];
    std::snprintf(text, sizeof text,
                  "The device does not hold the restored image: EEPROM word %zu reads 0x%04x after 0x%04x was "
                  "written.",
                  word, WordOf(readBack, word), WordOf(written, word));
    ReportProblem(utf8::ToUtf16(text));
    return false;
  }
  return true;
}

using Identity = HeldName;

std::optional<Identity> IdentityOf(const ft232r::Image& image) { return HeldNameOf(image); }

std::optional<files::Path> BackUp(const files::Path& folder, const ft232r::Image& current, const AttachedUnit& unit) {
  const Identity identity = IdentityOf(current).value_or(Identity{});
  const BackupResult backup =
      WriteBackup(folder, current, identity.serialNumber, identity.productId, {unit.chipId, unit.location});
  if (!backup.problem.empty()) {
    ReportProblem(BackupProblemMessage(folder, backup.problem));
    return std::nullopt;
  }
  return backup.file;
}

void Journal(const ft232r::Image& before, const ft232r::Image& restored, std::optional<std::uint32_t> chipId,
             RestoreReport& report) {
  JournalEntry entry;
  if (const auto identity = IdentityOf(before)) {
    entry.serialBefore = Utf8OfDeviceText(identity->serialNumber);
    entry.productIdBefore = ProductIdText(identity->productId);
  }
  if (const auto identity = IdentityOf(restored)) {
    entry.serialAfter = Utf8OfDeviceText(identity->serialNumber);
    entry.productIdAfter = ProductIdText(identity->productId);
  }
  entry.outcome = RestoreOutcomeName(report.outcome);
  entry.backup = files::NameForMessage(report.backupFile);
  if (chipId) entry.chipId = ChipIdText(*chipId);
  report.journalLost = !RecordWrite(entry);
}

}  // namespace

const char* RestoreOutcomeName(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::kNotWritten:
      return "not-written";
    case RestoreOutcome::kPartial:
      return "partial";
    case RestoreOutcome::kNotKept:
      return "not-kept";
    case RestoreOutcome::kRestored:
      return "restored";
    case RestoreOutcome::kRestoredReplug:
      return "restored-replug";
  }
  return "not-written";
}

RestoreReport RestoreOpenDevice(const files::Path& backupFolder, const ft232r::Image& image,
                                const ft232r::Image& current, const AttachedUnit& unit) {
  RestoreReport report;
  const std::optional<files::Path> backup = BackUp(backupFolder, current, unit);
  if (!backup) return report;
  report.backupFile = *backup;
  if (WriteChangedEepromWords(image, current) != FT_OK) {
    report.outcome = RestoreOutcome::kPartial;
  } else if (!ReadBackMatches(image)) {
    report.outcome = RestoreOutcome::kNotKept;
  } else {
    const bool reenumerated = LibraryHasCyclePort() && USB_FT_CyclePort() == FT_OK;
    report.outcome = reenumerated ? RestoreOutcome::kRestored : RestoreOutcome::kRestoredReplug;
  }
  Journal(current, image, unit.chipId, report);
  return report;
}

KnownUnit UnitOfBackup(const ft232r::Decoded& file, const std::string& comment) {
  KnownUnit unit;
  unit.chipId = BackupChipId(comment);
  unit.location = BackupLocation(comment);
  unit.identity = HeldName{file.strings.serialNumber, file.data.ProductID};
  unit.mayBeUpdatedSince = true;
  return unit;
}
