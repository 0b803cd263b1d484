#include "updater/device_restore.h"

#include <cstdio>

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/utf8_text.h"
#include "updater/device_text.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"
#include "updater/model_rule.h"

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

// The identity an image holds (8-bit serial number); an image that does not decode has none.
struct Identity {
  std::string serialNumber;
  std::uint16_t productId = 0;
};

std::optional<Identity> IdentityOf(const ft232r::Image& image) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return std::nullopt;
  return Identity{ft232r::WholeSerialNumber(image), decoded.decoded.data.ProductID};
}

std::optional<files::Path> BackUp(const files::Path& folder, const ft232r::Image& current,
                                  std::optional<std::uint32_t> chipId) {
  const Identity identity = IdentityOf(current).value_or(Identity{});
  const BackupResult backup = WriteBackup(folder, current, identity.serialNumber, identity.productId, chipId);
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

// One unit per byte of an 8-bit device text.
std::u16string Wide(const std::string& bytes) {
  std::u16string wide;
  for (char c : bytes) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

bool SameIdentity(const Identity& a, const Identity& b) {
  return a.productId == b.productId && SameIgnoringAsciiCase(Wide(a.serialNumber), Wide(b.serialNumber));
}

// The identity an update of an image with this identity writes.
Identity UpdatedIdentity(const Identity& identity) {
  const std::u16string model = ModelNameFor(identity.productId);
  return {model.empty() ? identity.serialNumber : utf8::FromUtf16(model), kUpdatedProductId};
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
                                const ft232r::Image& current, std::optional<std::uint32_t> chipId) {
  RestoreReport report;
  const std::optional<files::Path> backup = BackUp(backupFolder, current, chipId);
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
  Journal(current, image, chipId, report);
  return report;
}

RestoreVerdict JudgeRestore(const ft232r::Decoded& file, std::optional<std::uint32_t> fileChipId,
                            const ft232r::Image& current, std::optional<std::uint32_t> deviceChipId) {
  if (fileChipId && deviceChipId) {
    return *fileChipId == *deviceChipId ? RestoreVerdict::kSameChip : RestoreVerdict::kOtherChip;
  }
  const std::optional<Identity> device = IdentityOf(current);
  if (!device) return RestoreVerdict::kDeviceUndecodable;
  const Identity fileIdentity{file.strings.serialNumber, file.data.ProductID};
  // An update never rewrites an image that is updated already, so such a file has no other identity.
  const bool fileUpdated = IsUpdated(fileIdentity.productId, Wide(fileIdentity.serialNumber));
  if (SameIdentity(*device, fileIdentity) || (!fileUpdated && SameIdentity(*device, UpdatedIdentity(fileIdentity)))) {
    return RestoreVerdict::kSameIdentity;
  }
  return RestoreVerdict::kOtherIdentity;
}
