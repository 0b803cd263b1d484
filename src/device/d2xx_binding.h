// Run-time binding to the device library: the vendor's FTD2XX.DLL / libftd2xx.so, or a library
// file the user names (the emulated device is loaded this way).
#pragma once

#include <string>

#include "device/ftd2xx.h"

struct D2xxBinding {
  FtEntryPoints entryPoints;  // always callable: when loading failed every entry fails with FT_OTHER_ERROR
  std::string libraryFile;    // what was asked for (UTF-8)
  std::string problem;        // empty when the library was bound; otherwise which file and what the system said (UTF-8)
  bool loaded() const { return problem.empty(); }
};

// The vendor library's file name on this platform.
std::string DefaultD2xxLibraryName();

// Binds the five entry points of libraryFile (UTF-8; the vendor library when empty), and FT_ReadEE,
// FT_WriteEE, FT_CyclePort, FT_CreateDeviceInfoList, FT_GetDeviceInfoDetail and FT_OpenEx where the
// library has them. On Windows the
// vendor library is looked for only in the system directory and the program's own folder.
// A loaded library stays loaded for the life of the process.
D2xxBinding BindD2xxLibrary(const std::string& libraryFile = {});

// Entry points that fail every call with FT_OTHER_ERROR and write nothing.
FtEntryPoints UnavailableEntryPoints();
