// The update of one open device whose image was just read whole (USB_FT_EE_Read succeeded). The
// window's Update, `kesto-usb update` and anything else that updates a device run this one step:
//
//   1. An image that already holds the new identity (product id 0x6001 and a serial number that
//      is a model name) is not programmed again: the library's listing may lag behind the EEPROM,
//      and a second update would write KESTO-A into a device that was KESTO-B.
//   2. The image as read is backed up; without a backup nothing is written.
//   3. The model identity is programmed, what the device then holds is read back and compared.
//   4. The device enumerates again (port cycle), so its listing shows the new identity.
//
// The signals that end a program are held from the backup until the port cycle has ended and the
// journal keeps the write (updater/signal_hold.h); the report says whether one arrived, and the
// caller acts on it once it has shown the outcome. A caller that holds them from before it opens
// the device (holds nest) learns of a signal that came during the open or the read: then nothing
// is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/atomic_file.h"
#include "device/ft232r_image.h"
#include "updater/outcome_codes.h"

// The identity the update writes, from the record as read.
struct IdentityChange {
  std::u16string serialBefore;
  std::u16string serialAfter;
  std::uint16_t productIdBefore = 0;
  std::uint16_t productIdAfter = 0;
};
IdentityChange PlannedIdentityChange();
// The same from the image as read (its words), without reading it again.
IdentityChange PlannedIdentityChange(const ft232r::Image& asRead);
IdentityChange PlannedIdentityChange(const std::u16string& serialBefore);

// The serial number the open device's EEPROM holds, whole: the record read last holds only the
// first 15 characters of a longer one, which is then read from the EEPROM words.
std::u16string HeldSerialNumber();
// The same from the image as read: the record's serial number, or the image's whole one that it
// is the beginning of.
std::u16string WholeSerialNumberOf(const ft232r::Image& asRead);

// The record as read holds product id 0x6001 and a model name as its serial number.
bool ImageHoldsNewIdentity();

// The rule the write must meet, checked before anything is written and by a dry run: the planned
// serial number (the model name) fits into the image as read beside its other strings. Reports
// in words how many bytes it needs and how many are free, and returns false, when it does not.
bool ModelNameFits(const ft232r::Image& asRead);

// Why the planned write must not be made, reported in words, or kNone: the model name does not fit
// (ModelNameFits), or a serial number that is kept (a product id outside the table) is longer than
// the record it is programmed from carries, so that writing it would cut it.
OutcomeReason PlannedWriteRefusal(const ft232r::Image& asRead);

// What the device may hold once the step has run.
enum class UpdateOutcome {
  kNotWritten,     // the EEPROM holds what it held before (see alreadyUpdated; failures reported)
  kPartial,        // the write broke off: the EEPROM may hold part of it (reported, with the restore command)
  kNotKept,        // written, but the device does not hold it, or could not be read back (reported, ditto)
  kUpdated,        // and the device enumerated again with its new identity
  kUpdatedReplug,  // the update stands; the device must be unplugged and replugged to show it
};

// "not-written", "partial", "not-kept", "updated", "updated-replug" (updater/outcome_codes.h).
const char* OutcomeName(UpdateOutcome outcome);
DeviceOutcome OutcomeOf(UpdateOutcome outcome);

// The EEPROM now holds the new identity (updated or updated-replug).
bool Written(UpdateOutcome outcome);

// The EEPROM may hold part of the write (partial or not-kept): the backup's restore command is due.
bool MayHoldPartOfTheWrite(UpdateOutcome outcome);

// What a printed restore command names so that, pasted, it reaches the device the write was made
// to: the device library named on the command line (UTF-8, as given; empty: none). It names no
// device: restore finds the unit the backup came from itself (updater/unit_identity.h), by its chip
// ID, or without one by the location the backup records (where the device was listed) and what the
// devices hold, so that the command stays true after the devices were replugged.
struct RestoreTarget {
  std::string library;
  std::optional<std::uint32_t> location;  // where the device was listed, for its backup
};

struct UpdateReport {
  UpdateOutcome outcome = UpdateOutcome::kNotWritten;
  std::optional<std::uint32_t> chipId;          // the chip's own ID, where it gives one (read before the write)
  bool alreadyUpdated = false;                  // not written since the image holds the new identity (step 1)
  files::Path backupFile;                       // the backup written, when there is one
  int heldSignal = 0;                           // a signal that arrived while held (SIGINT, SIGTERM, SIGHUP), or 0
  bool interruptedBeforeWrite = false;          // nothing written: the signal came before the write began
  OutcomeReason reason = OutcomeReason::kNone;  // why it is not updated, or why it must be replugged
  bool journalLost = false;                     // the write's journal line could not be written: a failure
};

// Runs the update on the open device. Every failure has been reported in the error box when it
// returns: a failed library call by its operation, a backup that cannot be written with the
// folder and the reason, a device that did not keep the write with what it holds now and, after
// any failure that may have touched the EEPROM, the backup file and the command that writes it
// back (RestoreAdvice). Nothing is reported for alreadyUpdated or kUpdatedReplug: the caller
// shows AlreadyUpdatedAdvice or kReplugAdvice as information.
UpdateReport UpdateOpenDevice(const files::Path& backupFolder, const RestoreTarget& target);
// The same, for a caller that has read the open device's chip ID already (ReadChipId): the words
// are not read again.
UpdateReport UpdateOpenDevice(const files::Path& backupFolder, const RestoreTarget& target,
                              std::optional<std::uint32_t> chipIdAsRead);
// The window's: its restore command names the device library it was started with.
UpdateReport UpdateOpenDevice(const files::Path& backupFolder);

inline constexpr char kReplugAdvice[] =
    "The device was updated, but it could not be made to enumerate again. Unplug it and plug it in "
    "again so that it shows its new identity.";

// The information for an image that already holds its new identity (UTF-8).
std::string AlreadyUpdatedAdvice(const std::u16string& serialNumber);

// The command that writes a backup file back: kesto-usb [--library "<file>"] restore "<file>";
// on Windows with the full path of kesto-usb.exe in the running program's
// folder.
std::u16string RestoreCommand(const files::Path& backupFile, const RestoreTarget& target);
// The command up to the file (and a space).
std::u16string RestoreCommandStart(const RestoreTarget& target);
// The window's device library, set once at its start.
void SetRestoreCommandContext(std::string_view library);
RestoreTarget WindowRestoreTarget();
// An argument as a shell takes it back whole: in double quotes, or on Linux in single quotes when
// it holds a character that double quotes leave to the shell (" $ ` \ !).
std::u16string ShellArgument(const std::u16string& text);
// How the user starts the command-line program: on Windows the quoted full path of kesto-usb.exe
// beside this program (it is on no PATH), elsewhere its name.
std::u16string CommandLineProgram();

// The error box text after a failure that may have touched the EEPROM: what it may hold, the
// backup file and the restore command.
std::u16string RestoreAdvice(UpdateOutcome outcome, const files::Path& backupFile, const RestoreTarget& target);

// The error box text when no backup can be written (UTF-8 folder and reason).
std::u16string BackupProblemMessage(const files::Path& folder, const std::string& reason);
