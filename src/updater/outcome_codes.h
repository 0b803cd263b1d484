// The one vocabulary of what became of a device (its outcome) and why (the reason), as kesto-usb's
// JSON, the journal and history give them: kebab-case codes, each with a message for people.
#pragma once

#include <optional>
#include <string_view>

#include "device/ftd2xx.h"

// Version of the JSON documents kesto-usb prints ("schemaVersion"); raised when a field changes
// its meaning or goes away.
inline constexpr int kJsonSchemaVersion = 1;

enum class DeviceOutcome {
  kUpdated,         // written, and the device enumerated again with its new identity
  kUpdatedReplug,   // written; the device must be replugged to show it
  kUpdatedAlready,  // it holds its new identity already: nothing written
  kRestored,        // the file's image written, and the device enumerated again
  kRestoredReplug,  // the file's image written; the device must be replugged to show it
  kNotAModel,       // its product id is none of the models': nothing written
  kGenericFt232r,   // the chip maker's factory identity: a batch mode leaves it alone
  kDryRun,          // a dry run: nothing written
  kNotWritten,      // the EEPROM is as it was (see the reason)
  kPartial,         // the write broke off: the EEPROM may hold part of it
  kNotKept,         // written, but the device does not hold it or could not be read back
};

enum class OutcomeReason {
  kNone,
  kDeviceNotFound,
  kDeviceNotOpened,
  kHeldByAnotherProgram,
  kOpenFailed,
  kReadFailed,
  kEepromDoesNotDecode,
  kModelNameDoesNotFit,
  kSerialNumberTooLong,
  kBackupFailed,
  kWriteFailed,
  kWriteBrokeOff,
  kReadBackDiffers,
  kInterrupted,
  kPortCycleFailed,
  kJournalNotWritten,
};

const char* OutcomeCode(DeviceOutcome outcome);
const char* OutcomeMessage(DeviceOutcome outcome);
// The outcome of a code, as the journal holds it; nothing for a code of no outcome.
std::optional<DeviceOutcome> OutcomeOfCode(std::string_view code);

// nullptr for kNone.
const char* ReasonCode(OutcomeReason reason);
const char* ReasonMessage(OutcomeReason reason);

// Why an open failed, by the library's status.
OutcomeReason ReasonOfFailedOpen(FT_STATUS status);
