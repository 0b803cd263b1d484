// kesto-usb watch: updates each device as it is plugged in, until Ctrl-C / SIGTERM or a count.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "updater/cli/device_commands.h"

namespace kesto_usb {

struct WatchChoices {
  bool dryRun = false;
  BatchChoices batch;                       // which devices it writes (updater/batch_rule.h)
  std::optional<std::uint32_t> count;       // ends after this many devices were handled
  std::chrono::milliseconds interval{250};  // between two listings, where plug-ins are polled
  bool bell = false;        // ring the terminal's bell: once when a device is done, three times when it failed
  bool statusLine = false;  // keep a status line (devices, updated, failed, time) updated in place
};

// Exit status 0 when no device failed, 1 otherwise.
int Watch(const Output& output, const WatchChoices& choices);

}  // namespace kesto_usb
