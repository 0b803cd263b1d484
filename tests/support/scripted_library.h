// A scripted stand-in for the device library: each entry point records its call and answers
// with what the test set up. Used where a fault must be placed precisely.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "device/ftd2xx.h"

struct LibraryCall {
  std::string entry;        // "FT_ListDevices", "FT_Open", ...
  std::uintptr_t arg1 = 0;  // also the word offset of FT_ReadEE / FT_WriteEE, the location of FT_OpenEx
  std::uint16_t word = 0;   // the value FT_WriteEE was given
  bool arg2IsNull = false;
  DWORD flags = 0;
  FtHandle handle = nullptr;
  TFT_Program_Data record{};  // a copy of the record as handed to FT_EE_Read / FT_EE_Program
  std::string serialNumber;   // the serial text the record pointed at, for FT_EE_Program
};

struct ScriptedLibrary {
  // Statuses to answer, by entry point, taken one per call; FT_OK when the queue is empty.
  std::map<std::string, std::deque<FT_STATUS>> statuses;
  DWORD deviceCount = 1;
  std::string serialNumber = "KESTO-B";
  std::string description = "KESTO device";
  bool terminateListedText = true;  // false: listed texts are written without their zero byte
  FtHandle handle = reinterpret_cast<FtHandle>(static_cast<std::uintptr_t>(0x7F0012345678u & UINTPTR_MAX));
  // What FT_EE_Read stores: the record's fields (text addresses untouched) and its texts.
  TFT_Program_Data eeprom{};
  std::string eeManufacturer = "KESTO";
  std::string eeManufacturerId = "KE";
  std::string eeDescription = "KESTO device";
  std::string eeSerialNumber = "K0001";
  // A successful FT_EE_Program becomes what FT_EE_Read gives; false: a clone that keeps nothing.
  bool keepsWrites = true;
  // Runs at the end of every FT_EE_Program call, after a kept write: a chip that keeps only part
  // of it, or that breaks off part-way (a failing status with changed words).
  std::function<void(ScriptedLibrary&)> afterProgram;
  // Runs as each entry point is called, before it answers (a signal that comes during a call).
  std::function<void(const std::string& entry)> onCall;
  // The EEPROM words FT_ReadEE answers and FT_WriteEE changes.
  std::array<std::uint16_t, 64> words{};
  // false: the library lacks FT_ReadEE, FT_WriteEE, FT_CyclePort and FT_OpenEx.
  bool hasOptionalEntries = true;
  std::vector<LibraryCall> calls;
  // true: a call on a handle that is not the open device's (null, or closed already) answers
  // FT_INVALID_HANDLE without taking a scripted status, as the vendor library does.
  bool checksHandles = false;
  bool open = false;  // FT_Open succeeded and FT_Close did not since

  // Installs this script as the backend of the device operations.
  void Install();
  static ScriptedLibrary* Current();
};
