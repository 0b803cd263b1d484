// kesto-usb history: the journal of every write this program made, whole or for one device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "updater/cli/device_commands.h"

namespace kesto_usb {

// Every journal line, or only those whose serial number before or after is `serial`, and those of
// the chip with this chip ID.
int History(const Output& output, const std::optional<std::string>& serial,
            const std::optional<std::uint32_t>& chip = std::nullopt);

}  // namespace kesto_usb
