// kesto-usb history: the journal of every write this program made, whole or for one device.
#pragma once

#include <optional>
#include <string>

#include "updater/cli/device_commands.h"

namespace kesto_usb {

// Every journal line, or only those whose serial number before or after is `serial`.
int History(const Output& output, const std::optional<std::string>& serial);

}  // namespace kesto_usb
