#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/utf8_text.h"
#include "updater/attached_units.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_restore.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/signal_hold.h"
#include "updater/unit_identity.h"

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

constexpr char kCheckFirst[] =
    "Find out which device is the unit the file was read from and unplug all the others; then, with only that "
    "unit attached (in the USB port it was in when the file was saved), run the same command again. If you are "
    "sure which device is the unit, add --force to write the file to it (the device named with --device N, else "
    "device 0).";

// Without --force a file goes only onto the unit it was read from, as the rule tells it; says why
// it refuses, or why the device is the unit.
bool MayRestoreOnto(const Output& output, std::uint32_t index, const KnownUnit& unit,
                    const std::vector<AttachedUnit>& attached) {
  const UnitVerdict verdict = JudgeUnit(unit, attached, index);
  const std::string device = "device " + std::to_string(index);
  switch (verdict.answer) {
    case UnitAnswer::kThisUnit:
      output.out << device << ": the unit the file was read from: " << verdict.reason << "\n";
      return true;
    case UnitAnswer::kAnotherUnit:
      output.err << "kesto-usb: " << device
                 << " is another unit than the one the file was read from: " << verdict.reason
                 << ". Nothing was written; add --force to write it all the same.\n";
      return false;
    case UnitAnswer::kCannotTell:
      break;
  }
  output.err << "kesto-usb: it cannot be told whether " << device
             << " is the unit the file was read from: " << verdict.reason << ". Nothing was written. " << kCheckFirst
             << "\n";
  return false;
}

// Without --device: the one attached device the rule takes for the file's unit; with one device
// attached, that one (the guard then says whether it is the unit); with --force, where the rule
// finds none, device 0 (the default device). Otherwise says why none is.
std::optional<std::uint32_t> FindUnit(const Output& output, const KnownUnit& unit,
                                      const std::vector<AttachedUnit>& attached, bool force) {
  if (attached.size() <= 1) return 0;
  const std::vector<std::size_t> found = DevicesOfUnit(unit, attached);
  if (found.size() == 1) return static_cast<std::uint32_t>(found.front());
  if (force) return 0;
  output.err << "kesto-usb: no attached device is told to be the unit the file was read from:";
  for (std::size_t index = 0; index < attached.size(); ++index) {
    output.err << (index == 0 ? " " : "; ") << "device " << index << ": " << JudgeUnit(unit, attached, index).reason;
  }
  output.err << ". Nothing was written. " << kCheckFirst << "\n";
  return std::nullopt;
}

// After a restore that broke off or did not keep: the device may hold a mix of both images.
void RestoreAdviceAfterFailure(const Output& output, const std::filesystem::path& file, const files::Path& backup) {
  output.err << "kesto-usb: the device may now hold part of " << files::NameForMessage(file)
             << ". Run the same restore again, or write back what it held before with: "
             << utf8::FromUtf16(RestoreCommand(backup, TargetOf(output, std::nullopt))) << "\n";
}

// Backs up, writes and compares (the caller holds the signals); says what came of it.
RestoreReport WriteRestored(const Output& output, std::uint32_t index, const std::filesystem::path& file,
                            const ft232r::Image& image, const ft232r::Image& current, const AttachedUnit& unit) {
  const RestoreReport report = RestoreOpenDevice(BackupFolder(), image, current, unit);
  if (report.backupFile.empty()) return report;
  output.out << "device " << index << ": backup " << files::NameForMessage(report.backupFile) << "\n";
  switch (report.outcome) {
    case RestoreOutcome::kPartial:
    case RestoreOutcome::kNotKept:
      RestoreAdviceAfterFailure(output, file, report.backupFile);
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

int Restore(const Output& output, std::optional<std::uint32_t> named, const std::filesystem::path& file, bool dryRun,
            bool force) {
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
  const KnownUnit unit = UnitOfBackup(decoded.decoded, comment);
  // Held from before the device is opened until the outcome is printed and journaled.
  std::optional<SignalHold> hold;
  if (!dryRun) hold.emplace();
  const auto stopped = [&] { return hold && hold->Received() != 0; };
  const auto endBeforeWrite = [&](int status) {
    return stopped() ? Interrupted(output, hold->Received(), true) : status;
  };
  const std::vector<D2XXUnit::DeviceInfo> listing = QuietDeviceListing().value_or(std::vector<D2XXUnit::DeviceInfo>{});
  const bool locations = LibraryHasDeviceInfoList();
  // The other devices are read only where they matter: to find the unit, or to know that no other
  // device could be it. A single device is read once, when it is opened.
  std::vector<AttachedUnit> attached =
      listing.size() <= 1
          ? std::vector<AttachedUnit>(listing.size())
          : ReadAttachedUnits(listing, locations, named ? std::optional<std::size_t>(*named) : std::nullopt);
  if (listing.size() == 1 && locations) attached[0].location = listing[0].locationId;
  const std::optional<std::uint32_t> device = named ? named : FindUnit(output, unit, attached, force);
  if (!device) return endBeforeWrite(kExitDeviceFailure);
  if (!OpenAt(output, *device)) return endBeforeWrite(kExitDeviceFailure);
  ft232r::Image current{};
  if (ReadEepromWords(current) != FT_OK || stopped()) {
    Close_USB_Device();
    return endBeforeWrite(kExitDeviceFailure);
  }
  const std::size_t differing = DifferingWords(current, image);
  if (differing == 0) {
    Close_USB_Device();
    output.out << "device " << *device << ": the device already holds this image; nothing written\n";
    return kExitSuccess;
  }
  if (attached.size() <= *device) attached.resize(*device + 1);
  AttachedUnit& opened = attached[*device];
  opened.image = current;
  opened.chipId = ReadChipId();
  if (!force && !MayRestoreOnto(output, *device, unit, attached)) {
    Close_USB_Device();
    return kExitDeviceFailure;
  }
  output.out << "device " << *device << ": " << differing << " of 64 words differ from " << files::NameForMessage(file)
             << (dryRun ? " (dry run: nothing written)" : "") << "\n";
  if (stopped()) {
    Close_USB_Device();
    return Interrupted(output, hold->Received(), true);
  }
  RestoreReport report;
  if (!dryRun) report = WriteRestored(output, *device, file, image, current, opened);
  Close_USB_Device();
  if (stopped()) return Interrupted(output, hold->Received(), report.backupFile.empty());
  const bool ok =
      dryRun || ((report.outcome == RestoreOutcome::kRestored || report.outcome == RestoreOutcome::kRestoredReplug) &&
                 !report.journalLost);
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
