// The libftdi backend as a module of its own (kesto-usb-libftdi.so), which the programs load
// with dlopen on the first device operation: a program that never reaches a device maps neither
// libftdi nor libusb. The module hands out one table; the loader takes it only from a module of
// its own version.
#pragma once

#include <string>

#include "device/ftd2xx.h"

struct LibftdiModule {
  const char* version;  // the project version the module was built as
  FtEntryPoints (*entryPoints)();
  std::string (*problem)();  // empty when libusb can be started
  std::string (*name)();     // the name the backend goes by in the program's texts
};

inline constexpr const char* kLibftdiModuleFile = "kesto-usb-libftdi.so";
inline constexpr const char* kLibftdiModuleSymbol = "KestoLibftdiModule";
// The folder of the installed module under the library folder (<prefix>/<libdir>/kesto-usb-update).
inline constexpr const char* kLibftdiModuleFolder = "kesto-usb-update";

using KestoLibftdiModule_t = const LibftdiModule* (*)();
