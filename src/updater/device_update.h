// The update of one open device whose image was just read whole (USB_FT_EE_Read succeeded):
// the image as read is backed up, the model identity is programmed, what the device then holds
// is read back and compared, and the device enumerates again. The window's Update and
// `kesto-usb update` both run it.
#pragma once

#include <cstdint>
#include <string>

#include "device/atomic_file.h"

// The identity the update writes, from the record as read.
struct IdentityChange {
  std::u16string serialBefore;
  std::u16string serialAfter;
  std::uint16_t productIdBefore = 0;
  std::uint16_t productIdAfter = 0;
};
IdentityChange PlannedIdentityChange();

enum class UpdateOutcome {
  kNothingWritten,               // no backup, so nothing was programmed (reported)
  kProgramFailed,                // the device refused or broke off the write (reported)
  kNotKept,                      // the device answered but does not hold what was written (reported)
  kUpdated,                      // and the device enumerated again with its new identity
  kUpdatedWithoutReenumeration,  // the update stands; the device must be replugged to show it
};

struct UpdateReport {
  UpdateOutcome outcome = UpdateOutcome::kNothingWritten;
  files::Path backupFile;  // the backup written, when there is one
};

inline constexpr char kReplugAdvice[] =
    "The device was updated, but it could not be made to enumerate again. Unplug it and plug it in "
    "again so that it shows its new identity.";

// Runs the update on the open device. Every failure has been reported in the error box when it
// returns: a failed library call by its operation, a backup that cannot be written with the
// folder and the reason, a device that did not keep the write with what it holds now.
UpdateReport BackUpProgramAndCycle(const files::Path& backupFolder);

// The error box text when no backup can be written (UTF-8 folder and reason).
std::u16string BackupProblemMessage(const files::Path& folder, const std::string& reason);
