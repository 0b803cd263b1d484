#include "updater/outcome_codes.h"

#include <iterator>

namespace {

struct Word {
  const char* code;
  const char* message;
};

// In the order of the enumerations.
constexpr Word kOutcomes[] = {
    {"updated", "updated: the device holds its new identity and enumerated again"},
    {"updated-replug", "updated; unplug and replug the device to see it"},
    {"updated-already", "updated already: the device holds its new identity, so nothing was written"},
    {"restored", "restored: the device holds the file's image and enumerated again"},
    {"restored-replug", "restored; unplug and replug the device to see it"},
    {"not-a-model", "not a model: its product id is none of the models', so nothing was written"},
    {"generic-ft232r", "generic FT232R (factory identity): left alone, so nothing was written"},
    {"dry-run", "dry run: nothing was written"},
    {"not-written", "not written: the EEPROM is as it was"},
    {"partial", "the write broke off: the EEPROM may hold part of it"},
    {"not-kept", "written, but the device does not hold it or could not be read back"},
};

constexpr Word kReasons[] = {
    {nullptr, nullptr},
    {"device-not-found", "there is no device at that index"},
    {"device-not-opened", "the device could not be opened: another program holds it, or this user may not use it"},
    {"held-by-another-program", "another program holds the device open"},
    {"open-failed", "the device could not be opened"},
    {"read-failed", "the EEPROM could not be read"},
    {"eeprom-does-not-decode", "the EEPROM does not decode (blank, checksum or layout)"},
    {"model-name-does-not-fit", "the model name does not fit into the EEPROM beside the other strings"},
    {"serial-number-too-long", "the serial number it keeps is longer than the device library is given to write"},
    {"backup-failed", "no backup could be written, so nothing was written"},
    {"write-failed", "the device refused the write; nothing was written"},
    {"write-broke-off", "the write broke off part-way"},
    {"read-back-differs", "what the device holds after the write differs from it, or could not be read"},
    {"interrupted", "a signal came before the write began, so nothing was written"},
    {"port-cycle-failed", "the device could not be made to enumerate again"},
    {"journal-not-written", "the write was made, but its line could not be added to the journal"},
};

}  // namespace

const char* OutcomeCode(DeviceOutcome outcome) { return kOutcomes[static_cast<int>(outcome)].code; }

const char* OutcomeMessage(DeviceOutcome outcome) { return kOutcomes[static_cast<int>(outcome)].message; }

std::optional<DeviceOutcome> OutcomeOfCode(std::string_view code) {
  for (std::size_t at = 0; at < std::size(kOutcomes); ++at) {
    if (code == kOutcomes[at].code) return static_cast<DeviceOutcome>(at);
  }
  return std::nullopt;
}

const char* ReasonCode(OutcomeReason reason) { return kReasons[static_cast<int>(reason)].code; }

const char* ReasonMessage(OutcomeReason reason) { return kReasons[static_cast<int>(reason)].message; }

OutcomeReason ReasonOfFailedOpen(FT_STATUS status) {
  if (status == FT_DEVICE_NOT_FOUND) return OutcomeReason::kDeviceNotFound;
  if (status == FT_DEVICE_NOT_OPENED) return OutcomeReason::kDeviceNotOpened;
  return OutcomeReason::kOpenFailed;
}
