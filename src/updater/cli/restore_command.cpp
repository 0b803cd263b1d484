#include <cstdio>
#include <optional>
#include <string>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/utf8_text.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"
#include "updater/model_rule.h"
#include "updater/outcome_codes.h"
#include "updater/signal_hold.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

constexpr char kRestoredReplugAdvice[] =
    "The device was restored, but it could not be made to enumerate again. Unplug it and plug it in again so "
    "that it shows the restored identity.";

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
    JournalRestore(current, image, OutcomeCode(written ? DeviceOutcome::kNotKept : DeviceOutcome::kPartial), *backup);
  }
  if (backup) backupFile = *backup;
  return ok;
}

}  // namespace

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
    JournalRestore(current, image,
                   OutcomeCode(reenumerated ? DeviceOutcome::kRestored : DeviceOutcome::kRestoredReplug), backup);
    output.out << "device " << device << ": restored from " << files::NameForMessage(file) << "\n";
    if (!reenumerated) output.err << kRestoredReplugAdvice << "\n";
  }
  Close_USB_Device();
  if (stopped()) return Interrupted(output, hold->Received(), backup.empty());
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
