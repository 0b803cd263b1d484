// The restore of one open device from an image file, beside the update step: the command-line
// program's restore (and anything else that writes a backup back) runs this one step:
//
//   1. What the device holds now is backed up; without a backup nothing is written.
//   2. Only the pairs of words that differ from the file are written (the chip keeps an even word
//      only once the odd one after it is written).
//   3. All 64 words are read back and compared with the file.
//   4. The device enumerates again (port cycle), so its listing shows the restored identity.
//   5. The journal keeps the write.
//
// Which file may go onto which device is decided before, by the rule of updater/unit_identity.h
// (UnitOfBackup). The caller holds the signals that end a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/atomic_file.h"
#include "device/ft232r_image.h"
#include "updater/device_update.h"
#include "updater/unit_identity.h"

enum class RestoreOutcome {
  kNotWritten,      // nothing written: no backup could be made (reported)
  kPartial,         // the write broke off: the EEPROM may hold part of it (reported)
  kNotKept,         // written, but the device does not hold it, or could not be read back (reported)
  kRestored,        // and the device enumerated again
  kRestoredReplug,  // the restore stands; the device must be unplugged and replugged to show it
};

// "not-written", "partial", "not-kept", "restored", "restored-replug" (the journal's outcomes).
const char* RestoreOutcomeName(RestoreOutcome outcome);

struct RestoreReport {
  RestoreOutcome outcome = RestoreOutcome::kNotWritten;
  files::Path backupFile;  // what the device held before, when a backup was written
  bool journalLost = false;  // the write's journal line could not be written: a failure
};

// Runs steps 1 to 5 on the open device, which holds `current` (its 64 words, just read) and is the
// unit `unit` (its chip ID and location, for the backup). Every failure has been reported in the
// error box when it returns.
RestoreReport RestoreOpenDevice(const files::Path& backupFolder, const ft232r::Image& image,
                                const ft232r::Image& current, const AttachedUnit& unit);

// The unit a backup file was read from, as the rule of updater/unit_identity.h knows it: the chip
// ID and location its comment lines name, and the identity it holds (or the one an update of it
// writes, since the backup was read before an update).
KnownUnit UnitOfBackup(const ft232r::Decoded& file, const std::string& comment);
