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
#include "updater/device_restore.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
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

std::string Described(const ft232r::Image& image) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  return "serial number " + Quoted(Utf8OfBytes(ft232r::WholeSerialNumber(image))) + ", product id " +
         Hex4(decoded.decoded.data.ProductID);
}

// Why the chip IDs were not compared: which side has none.
std::string NotCompared(std::optional<std::uint32_t> fileChipId, std::optional<std::uint32_t> deviceChipId) {
  const char* why = !fileChipId && !deviceChipId ? "neither the file nor the device names one"
                    : !fileChipId                ? "the file names none"
                                                 : "the device gives none";
  return std::string("the chip ID could not be compared (") + why + ")";
}

// A file may go onto the chip it was read from; where either has no chip ID, onto a device that
// holds its identity or the one its update wrote, or whose EEPROM does not decode. Anything else
// needs --force. Says why it refuses, or why no chip ID was compared.
bool MayRestoreOnto(const Output& output, std::uint32_t index, const ft232r::Image& image, const ft232r::Decoded& file,
                    std::optional<std::uint32_t> fileChipId, const ft232r::Image& current,
                    std::optional<std::uint32_t> deviceChipId) {
  const RestoreVerdict verdict = JudgeRestore(file, fileChipId, current, deviceChipId);
  if (verdict == RestoreVerdict::kSameChip) return true;
  if (verdict == RestoreVerdict::kOtherChip) {
    output.err << "kesto-usb: the file was read from another chip (chip ID " << ChipIdText(*fileChipId)
               << ") than device " << index << " (chip ID " << ChipIdText(*deviceChipId) << "): device " << index
               << " is now another unit than the one the backup came from. Nothing was written; add --force to write "
                  "it all the same.\n";
    return false;
  }
  if (verdict == RestoreVerdict::kOtherIdentity) {
    output.err << "kesto-usb: the file holds another device's identity (" << Described(image) << ") than device "
               << index << " (" << Described(current) << "), and " << NotCompared(fileChipId, deviceChipId)
               << ". Nothing was written; add --force to write it all the same.\n";
    return false;
  }
  output.out << "device " << index << ": " << NotCompared(fileChipId, deviceChipId)
             << (verdict == RestoreVerdict::kSameIdentity ? "; the identities fit"
                                                          : "; the device's EEPROM does not decode")
             << "\n";
  return true;
}

// After a restore that broke off or did not keep: the device may hold a mix of both images.
void RestoreAdviceAfterFailure(const Output& output, std::uint32_t index, const std::filesystem::path& file,
                               const files::Path& backup) {
  output.err << "kesto-usb: the device may now hold part of " << files::NameForMessage(file)
             << ". Run the same restore again, or write back what it held before with: "
             << utf8::FromUtf16(RestoreCommand(backup, TargetOf(output, index))) << "\n";
}

// Backs up, writes and compares (the caller holds the signals); says what came of it.
RestoreReport WriteRestored(const Output& output, std::uint32_t index, const std::filesystem::path& file,
                            const ft232r::Image& image, const ft232r::Image& current,
                            std::optional<std::uint32_t> chipId) {
  const RestoreReport report = RestoreOpenDevice(BackupFolder(), image, current, chipId);
  if (report.backupFile.empty()) return report;
  output.out << "device " << index << ": backup " << files::NameForMessage(report.backupFile) << "\n";
  switch (report.outcome) {
    case RestoreOutcome::kPartial:
    case RestoreOutcome::kNotKept:
      RestoreAdviceAfterFailure(output, index, file, report.backupFile);
      break;
    case RestoreOutcome::kRestoredReplug:
    case RestoreOutcome::kRestored:
      output.out << "device " << index << ": restored from " << files::NameForMessage(file) << "\n";
      if (report.outcome == RestoreOutcome::kRestoredReplug) output.err << kRestoredReplugAdvice << "\n";
      break;
    case RestoreOutcome::kNotWritten:
      break;
  }
  return report;
}

}  // namespace

int Restore(const Output& output, std::uint32_t device, const std::filesystem::path& file, bool dryRun, bool force) {
  ft232r::Image image{};
  std::string comment;
  if (!ReadImageFile(output, file, image, &comment)) return kExitDeviceFailure;
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) {
    output.err << "kesto-usb: " << files::NameForMessage(file)
               << " is not an FT232R EEPROM image that can be restored: " << decoded.problem
               << ". Nothing was written.\n";
    return kExitDeviceFailure;
  }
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
  const std::optional<std::uint32_t> chipId = ReadChipId();
  if (!force && !MayRestoreOnto(output, device, image, decoded.decoded, BackupChipId(comment), current, chipId)) {
    Close_USB_Device();
    return kExitDeviceFailure;
  }
  output.out << "device " << device << ": " << differing << " of 64 words differ from " << files::NameForMessage(file)
             << (dryRun ? " (dry run: nothing written)" : "") << "\n";
  if (stopped()) {
    Close_USB_Device();
    return Interrupted(output, hold->Received(), true);
  }
  RestoreReport report;
  if (!dryRun) report = WriteRestored(output, device, file, image, current, chipId);
  Close_USB_Device();
  if (stopped()) return Interrupted(output, hold->Received(), report.backupFile.empty());
  const bool ok =
      dryRun || ((report.outcome == RestoreOutcome::kRestored || report.outcome == RestoreOutcome::kRestoredReplug) &&
                 !report.journalLost);
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
