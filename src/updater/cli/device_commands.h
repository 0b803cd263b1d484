// The device commands of kesto-usb (one file each) over the device operations, once the library is bound. Each returns
// its exit status; failures have been written to err by the error box the caller installed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "updater/cli/command_output.h"

namespace kesto_usb {

int List(const Output& output);
int Show(const Output& output, std::uint32_t device);
// Without a device: every attached device that is not updated.
int Update(const Output& output, std::optional<std::uint32_t> device, bool dryRun);
int Backup(const Output& output, std::uint32_t device, const std::filesystem::path& file);
// Refuses a file of another device (see kesto-usb --help) unless force.
int Restore(const Output& output, std::uint32_t device, const std::filesystem::path& file, bool dryRun,
            bool force = false);

}  // namespace kesto_usb
