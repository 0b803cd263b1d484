// The libftdi backend as a module of its own (kesto-usb-libftdi.so), which the programs load
// with dlopen on the first device operation: a program that never reaches a device maps neither
// libftdi nor libusb. The module hands out one table; the loader takes it only from a module of
// its own version whose table and entry points are laid out as the loader's.
#pragma once

#include <cstdint>
#include <string>

#include "device/ftd2xx.h"
#include "kesto_version.h"

// Raised whenever LibftdiModule changes other than by growing FtEntryPoints.
inline constexpr std::uint32_t kLibftdiModuleInterface = 2;

struct LibftdiModule {
  // First, and never moved: what the loader checks before it touches anything else.
  std::uint32_t interface = kLibftdiModuleInterface;
  std::uint32_t tableSize = sizeof(LibftdiModule);
  std::uint32_t entryPointsSize = sizeof(FtEntryPoints);  // grows with every entry point added
  const char* version;                                    // the project version the module was built as
  FtEntryPoints (*entryPoints)();
  std::string (*problem)();  // empty when libusb can be started
  std::string (*name)();     // the name the backend goes by in the program's texts
};

inline constexpr const char* kLibftdiModuleFile = "kesto-usb-libftdi.so";
inline constexpr const char* kLibftdiModuleSymbol = "KestoLibftdiModule";
// The folder of the installed module under the library folder (<prefix>/<libdir>/kesto-usb-update).
inline constexpr const char* kLibftdiModuleFolder = "kesto-usb-update";

using KestoLibftdiModule_t = const LibftdiModule* (*)();

// Why the loader must not use a module's table, or empty when it is the loader's own kind.
inline std::string LibftdiModuleMismatch(const LibftdiModule& module) {
  if (module.interface != kLibftdiModuleInterface || module.tableSize != sizeof(LibftdiModule) ||
      module.entryPointsSize != sizeof(FtEntryPoints)) {
    return "was built for another interface (" + std::to_string(module.interface) + ", a table of " +
           std::to_string(module.tableSize) + " and " + std::to_string(module.entryPointsSize) +
           " bytes) than this program's (" + std::to_string(kLibftdiModuleInterface) + ", " +
           std::to_string(sizeof(LibftdiModule)) + " and " + std::to_string(sizeof(FtEntryPoints)) + " bytes).";
  }
  if (std::string(module.version) != KESTO_VERSION) {
    return "is version " + std::string(module.version) + ", not " + KESTO_VERSION + ".";
  }
  return {};
}
