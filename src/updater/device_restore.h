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
// Which file may go onto which device (the chip ID, else the identity) is decided before, by
// RestoreGuard. The caller holds the signals that end a program.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/atomic_file.h"
#include "device/ft232r_image.h"
#include "updater/device_update.h"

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

// Runs steps 1 to 5 on the open device, which holds `current` (its 64 words, just read) and the
// chip ID `chipId`. Every failure has been reported in the error box when it returns.
RestoreReport RestoreOpenDevice(const files::Path& backupFolder, const ft232r::Image& image,
                                const ft232r::Image& current, std::optional<std::uint32_t> chipId);

// Whether a file may be written to a device without --force.
enum class RestoreVerdict {
  kSameChip,           // the file was read from this chip (chip IDs equal)
  kOtherChip,          // the file was read from another chip (chip IDs differ)
  kSameIdentity,       // no chip ID to compare; the identities fit (the device's, or its update's)
  kOtherIdentity,      // no chip ID to compare; the file holds another device's identity
  kDeviceUndecodable,  // no chip ID to compare; the device's EEPROM does not decode (a write broke off)
};

// Compares the chip IDs where both the file and the device have one; else the identities: the
// device holds the file's identity or the one an update of the file writes (undoing an update),
// or its EEPROM does not decode.
RestoreVerdict JudgeRestore(const ft232r::Decoded& file, std::optional<std::uint32_t> fileChipId,
                            const ft232r::Image& current, std::optional<std::uint32_t> deviceChipId);
