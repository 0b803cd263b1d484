// The emulation configuration's promises for any text: it is read whole, or refused with
// "<file>:<line>: <what>" and nothing kept; every device it names is a file, never a folder
// (the configuration's own one above all), and holds no NUL byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "emulator/emulation_config.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::filesystem::path folder = "/configuration/folder";
  emulator::Config config;
  std::string error;
  if (!emulator::ParseConfig(text, "fuzz.conf", folder, config, error)) {
    KESTO_FUZZ_CHECK(error.starts_with("fuzz.conf:"));
    const std::size_t digits = error.find_first_not_of("0123456789", 10);
    KESTO_FUZZ_CHECK(digits > 10 && digits != std::string::npos && error.compare(digits, 2, ": ") == 0);
    KESTO_FUZZ_CHECK(error.compare(10, 2, "0:") != 0);
    KESTO_FUZZ_CHECK(config.devices.empty() && config.faults.empty() && !config.reenumerateAfterProgram);
    return 0;
  }
  KESTO_FUZZ_CHECK(error.empty());
  for (const emulator::DeviceLine& device : config.devices) {
    KESTO_FUZZ_CHECK(device.line >= 1);
    const std::filesystem::path name = device.image.filename();
    KESTO_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    KESTO_FUZZ_CHECK(device.image.native().find('\0') == std::string::npos);
  }
  return 0;
}
