// Why a device's EEPROM image could not be read, in words, and what the user can do about an
// EEPROM that no longer decodes (a write that was cut off, a blank part): restore a backup.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "device/atomic_file.h"
#include "device/ft232r_image.h"
#include "device/ftd2xx.h"

struct ReadProblem {
  bool undecodable = false;  // the EEPROM holds no FT232R image: blank, bad checksum, another layout
  std::string text;          // UTF-8, for people: "the EEPROM does not decode: the checksum is ..."
};

// After USB_FT_EE_Read of the open device failed with `status`. A status that speaks of the
// contents (FT_EEPROM_READ_FAILED, FT_EEPROM_NOT_PROGRAMMED) is checked against the device's 64
// words, read where the library has FT_ReadEE (or given in `words`), so that the decoder says what
// is wrong; any other status names the failed call.
ReadProblem ProblemOfFailedRead(FT_STATUS status, const std::optional<ft232r::Image>& words = std::nullopt);

struct RestoreTarget;
// The advice after an EEPROM that does not decode: what is wrong, the restore command for the
// device (target) and the backup folder.
std::string UndecodableEepromAdvice(const ReadProblem& problem, const files::Path& backupFolder,
                                    const RestoreTarget& target);
