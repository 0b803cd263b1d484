// The device commands of kesto-usb (one file each) over the device operations, once the library is bound. Each returns
// its exit status; failures have been written to err by the error box the caller installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "device/atomic_file.h"
#include "device/d2xx_binding.h"
#include "updater/batch_rule.h"
#include "updater/cli/command_output.h"

namespace kesto_usb {

int List(const Output& output);
int Show(const Output& output, std::uint32_t device);
struct UpdateRules {
  bool dryRun = false;
  bool force = false;  // a named device whose product id is none of the models' is written too
  BatchChoices batch;  // which devices update --all writes (updater/batch_rule.h)
};
// Without a device: every attached device that is not updated and that the batch rule lets it write.
int Update(const Output& output, std::optional<std::uint32_t> device, const UpdateRules& rules);
int Backup(const Output& output, std::uint32_t device, const std::filesystem::path& file);
// Without a device, onto the attached device that is the unit the file was read from
// (updater/unit_identity.h); refuses a device that is another unit, or that cannot be told to be
// the unit, unless force.
int Restore(const Output& output, std::optional<std::uint32_t> device, const std::filesystem::path& file, bool dryRun,
            bool force = false);

// What a maintainer needs to judge a problem (the program, the system, the device library, every
// attached device with its EEPROM, the state folder and the journal's last lines), to stdout or
// into a new FILE. Reads the devices and changes nothing; a failed call is part of the report.
int Report(const Output& output, const D2xxBinding& binding, const std::optional<files::Path>& file);
// Each assumption the program makes about the chip and its library, tried on one unit; writeSame
// also programs the unit's own image back (after a backup) and cycles its port. 0 when every
// claim that could be tried holds.
int Check(const Output& output, std::uint32_t device, bool writeSame);

}  // namespace kesto_usb
