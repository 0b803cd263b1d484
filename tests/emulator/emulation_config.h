// The configuration of the emulated device library: a small line-based text file naming the
// attached devices (one image file each) and the entry points that are to fail.
//
//   # comment
//   device demo.hex                 # image path, relative to the configuration file's folder
//   device "other image.hex" clone  # a clone chip: programming reports success but keeps nothing
//   reenumerate-after-program       # programmed strings show in the listing at once
//   fail FT_Open 4 once             # an entry point fails with a status (number or FT_ name)
//   fail FT_EE_Program FT_EEPROM_WRITE_FAILED always
//   fail FT_WriteEE FT_IO_ERROR once after 20  # the first 20 calls succeed, the 21st fails
//   fail FT_EE_Program 12 once words 6  # the first 6 words of its write (the pairs that differ) go, then it fails
//   fail FT_WriteEE 0 once after 3 signal 15  # the 4th call raises SIGTERM first; status 0: it then works
//
// A device's plug schedule counts the calls of FT_CreateDeviceInfoList (a list call), 1 the first:
//   device a.hex plug-at 3 unplug-at 6  # listed from the 3rd list call on, gone from the 6th
//   device b.hex location 0x112         # the port (location id); each line has its own by default
//   device c.hex unplug-after-writes 20 # leaves the bus once 20 EEPROM words were written
//   device d.hex in-use                 # opened by another process: listed as opened, FT_Open fails
//   device e.hex unplug-at-open 2       # leaves the bus at the 2nd call of FT_Open or FT_OpenEx
//   device d.hex cycle-away never       # after a port cycle it never comes back
//
// Switches that make the library behave unlike the vendor's and the chip (for a check that must
// see them): a word that reads differently at every read, a listing that never shows the device
// opened, and FT_Open counting its index from the end of the list:
//   device h.hex flaky-word 0x43        # each read of word 0x43 flips its lowest bit
//   device i.hex no-opened-flag
//   open-index-reversed
//
// A record of the calls for a test that counts them: each call of an entry point that a fault can
// name appends a line to the file with its name (FT_ReadEE and FT_WriteEE with the word, as in
// "FT_ReadEE 0x43"):
//   call-log calls.txt              # relative to the configuration file's folder
//
// The chip's own ID, in the factory words 0x43-0x44 that FT_ReadEE answers beyond the 64 user
// words (by default each line has its own, and a clone wraps):
//   device e.hex chip-id 0x1234 0x5678  # words 0x43 and 0x44
//   device f.hex chip-id blank          # both read 0xFFFF: no ID
//   device g.hex chip-id wraps          # an EEPROM of 64 words: words 0x40-0x7F repeat words 0x00-0x3F
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/ftd2xx.h"

namespace emulator {

enum class Entry {
  ListDevices,
  Open,
  Close,
  EeRead,
  EeProgram,
  ReadEe,
  WriteEe,
  CyclePort,
  CreateDeviceInfoList,
  GetDeviceInfoDetail,
  OpenEx,
};

// The location id of the first device line; the next lines count up from it.
inline constexpr std::uint32_t kFirstLocation = 0x111;

enum class ChipId { Words, Blank, Wraps };

// The chip ID words of the first device line; the next lines count the second word up.
inline constexpr std::array<std::uint16_t, 2> kFirstChipIdWords{0x4B55, 0x0101};

struct DeviceLine {
  std::filesystem::path image;
  bool clone = false;
  bool inUse = false;
  int line = 0;  // where the device was named, for messages
  std::uint32_t location = 0;
  std::uint32_t plugAt = 0;             // 0: attached from the start
  std::uint32_t unplugAt = 0;           // 0: never unplugged
  std::uint32_t unplugAfterWrites = 0;  // 0: never
  // Leaves the bus at this call of FT_Open or FT_OpenEx (1 the first, both counted), before the
  // call is answered (0: never): another device unplugged just as one is opened.
  std::uint32_t unplugAtOpen = 0;
  // After a port cycle the device is off the bus for this many list calls, then comes back last in
  // the list (0: it comes back at once, in its place).
  std::uint32_t cycleAway = 0;  // kNeverBack: it never comes back
  // Not empty: instead of a schedule, the device is attached at each list call and each open while
  // this file exists (plugged in at a moment of the caller's choosing, not at a call).
  std::filesystem::path presentWhile;
  ChipId chipId = ChipId::Words;
  std::array<std::uint16_t, 2> chipIdWords{};  // words 0x43 and 0x44
  std::optional<std::uint32_t> flakyWord;      // reads of this word flip its lowest bit, one read in two
  bool noOpenedFlag = false;                   // the listing never shows it opened
};

inline constexpr std::uint32_t kNeverBack = 0xFFFFFFFFu;

struct Fault {
  Entry entry = Entry::ListDevices;
  FT_STATUS status = FT_OK;
  bool always = false;
  unsigned after = 0;  // calls that succeed before the fault is due
  // FT_EE_Program only: the words of the new image written before the call fails (a write that
  // breaks off part-way); 0 writes nothing.
  unsigned words = 0;
  // A signal the library raises in the process when the fault is due (a user's Ctrl-C arriving in
  // the middle of a write), before it answers; with status 0 the call then works as usual.
  int signal = 0;
};

struct Config {
  std::vector<DeviceLine> devices;
  bool reenumerateAfterProgram = false;
  bool openIndexReversed = false;  // FT_Open(N) opens the device N places from the end of the list
  std::filesystem::path callLog;   // empty: calls are not recorded
  std::vector<Fault> faults;       // in the order of the file; the first one for an entry point answers
};

std::optional<Entry> EntryNamed(std::string_view name);
std::string_view EntryName(Entry entry);

// A status given as a decimal number, a 0x hexadecimal number or its FT_ name.
std::optional<FT_STATUS> StatusNamed(std::string_view text);

// Parses the text of a configuration file. Image paths are resolved against folder. On a
// malformed line returns false and error says "<fileName>:<line>: <what is wrong>".
bool ParseConfig(std::string_view text, const std::string& fileName, const std::filesystem::path& folder,
                 Config& config, std::string& error);

}  // namespace emulator
