// An emulated device library with the vendor's C entry points: zero or more FT232R devices, each
// an EEPROM image file, named by the configuration file that KESTO_FTD2XX_EMULATION points at.
// Programming rewrites the image file; the listing shows the strings a device enumerated with
// until it enumerates again (a port cycle, a new plug-in, or at once after programming when so
// configured). The program-data record is filled and taken only within the extent its Version
// declares; fields beyond it are neither written on a read nor taken on a program, where the
// library defaults them as a chip's defaults (zero). Devices may be plugged in and unplugged on a
// schedule counted in calls of FT_CreateDeviceInfoList, or leave the bus in the middle of a write.
// A device is open in one process at a time, as
// with the vendor's driver: a lock file beside its image (<image>.lock) is held from FT_Open to
// FT_Close or the end of the process, and another open answers FT_DEVICE_NOT_OPENED. FT_OpenEx opens
// a device by its location (or listed serial number or description) wherever it is in the list; the
// device information list gives the handle of a device this process has open, as the vendor's does.
// Built with KESTO_EMULATOR_WITHOUT_OPEN_EX it lacks FT_OpenEx, as a library that cannot open by
// location.

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "device/ft232r_image.h"
#include "device/ftd2xx.h"
#include "device/image_file.h"
#include "emulator/emulation_config.h"

#ifdef _WIN32
#include <windows.h>
#define KESTO_EMULATOR_EXPORT __declspec(dllexport)
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#define KESTO_EMULATOR_EXPORT __attribute__((visibility("default")))
#endif

namespace {

constexpr const char* kConfigVariable = "KESTO_FTD2XX_EMULATION";
constexpr std::size_t kListedSerialBytes = 16;  // the vendor's buffer sizes, terminating zero included
constexpr std::size_t kListedDescriptionBytes = 64;
// What an FT232R enumerates with when its EEPROM does not hold a valid image.
constexpr const char* kChipDefaultDescription = "FT232R USB UART";
constexpr DWORD kNoVersionDeclared = 0xFFFFFFFFu;
constexpr DWORD kUserAreaWords = ft232r::kImageBytes / 2;
constexpr DWORD kAllWords = 0x80;  // the user area and the chip's factory words
constexpr DWORD kChipIdWord = 0x43;

// The bytes of the record that its Version declares; newer versions end with the FT232R group.
std::size_t RecordExtent(DWORD version) {
  if (version == kProgramDataVersionFt232b) return offsetof(TFT_Program_Data, Rev5);
  if (version == kProgramDataVersionFt2232) return offsetof(TFT_Program_Data, UseExtOsc);
  return offsetof(TFT_Program_Data, RIsVCP) + sizeof(TFT_Program_Data::RIsVCP);
}

// The caller's record as far as it declares it; every field beyond is zero.
TFT_Program_Data DeclaredPart(const TFT_Program_Data& record) {
  TFT_Program_Data declared{};
  std::memcpy(&declared, &record, RecordExtent(record.Version));
  return declared;
}

// Which process has a device open, across processes: the lock file beside the image. Where no lock
// file can be made (a folder that cannot be written) the device opens without one.
class OpenLock {
 public:
  explicit OpenLock(std::filesystem::path file) : file_(std::move(file)) {}
  OpenLock(const OpenLock&) = delete;
  OpenLock& operator=(const OpenLock&) = delete;
  ~OpenLock() { Release(); }

  // False while another process holds the device open.
  bool Take();
  void Release();

 private:
  std::filesystem::path file_;
#ifdef _WIN32
  HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
  int descriptor_ = -1;
#endif
};

#ifdef _WIN32
bool OpenLock::Take() {
  // Shared with no one and deleted when closed, also when the process ends without closing it.
  handle_ = CreateFileW(file_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  return handle_ != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION;
}

void OpenLock::Release() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}
#else
bool OpenLock::Take() {
  for (;;) {
    descriptor_ = open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (descriptor_ < 0) return true;
    if (flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
      close(descriptor_);  // the holder's file stays
      descriptor_ = -1;
      return false;
    }
    // The holder removes the file as it lets go: a lock taken on a removed file holds nothing.
    struct stat held {};
    struct stat named {};
    if (fstat(descriptor_, &held) == 0 && stat(file_.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      return true;
    }
    close(descriptor_);
    descriptor_ = -1;
  }
}

void OpenLock::Release() {
  if (descriptor_ < 0) return;
  unlink(file_.c_str());
  close(descriptor_);
  descriptor_ = -1;
}
#endif

struct Device {
  emulator::DeviceLine line;
  std::string comment;  // the image file's comment lines, kept when it is rewritten
  ft232r::Image image{};
  bool open = false;
  bool lostWhileOpen = false;  // unplugged while this process had it open
  std::uint32_t wordsWritten = 0;
  std::uint32_t flakyReads = 0;
  std::unique_ptr<OpenLock> lock;
  std::string listedSerialNumber;  // as enumerated
  std::string listedDescription;
  std::uint16_t listedProductId = 0;
};

// One entry of the device information list, as FT_CreateDeviceInfoList saw the device.
struct InfoEntry {
  DWORD flags = 0;
  DWORD id = 0;
  DWORD location = 0;
  std::string serialNumber;
  std::string description;
  FtHandle handle = nullptr;  // where this process has the device open
};

struct Emulation {
  bool loaded = false;
  emulator::Config config;
  std::vector<std::unique_ptr<Device>> attached;
  std::vector<emulator::DeviceLine> scheduled;  // devices still to be plugged in
  std::vector<emulator::DeviceLine> switched;   // devices present while their file exists
  // Devices unplugged or of earlier loads stay allocated, so a stale handle never matches a new device.
  std::vector<std::unique_ptr<Device>> detached;
  DWORD listCalls = 0;
  DWORD openCalls = 0;  // of FT_Open and FT_OpenEx
  std::vector<InfoEntry> infoList;
  DWORD declaredVersion = kNoVersionDeclared;  // the Version of the last record read or programmed
};

Emulation& State() {
  static Emulation emulation;
  return emulation;
}

// With stdio, as a C library would: loading the library constructs no C++ standard streams.
void Complain(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
}

constexpr std::uint16_t kChipDefaultProductId = 0x6001;

// The serial number as the host reads it from the chip's string descriptor: none when the EEPROM
// has it disabled, and ending at a character 0 (the decoded string shows that one as '?').
std::string EnumeratedSerialNumber(const ft232r::Image& image, const TFT_Program_Data& data) {
  if (data.SerNumEnableR == 0) return {};
  constexpr std::size_t kSerialNumberPointer = 0x12;
  const std::size_t address = image[kSerialNumberPointer] & 0x7Fu;
  const std::size_t length = image[kSerialNumberPointer + 1];
  std::string text;
  for (std::size_t at = address + 2; at + 1 < address + length && at + 1 < image.size(); at += 2) {
    const unsigned unit = image[at] | (image[at + 1] << 8);
    if (unit == 0 || text.size() == kListedSerialBytes - 1) break;
    text.push_back(unit > 0xFF ? '?' : static_cast<char>(unit));
  }
  return text;
}

void Enumerate(Device& device) {
  const ft232r::DecodeResult decoded = ft232r::Decode(device.image);
  if (decoded.status == FT_OK) {
    device.listedSerialNumber = EnumeratedSerialNumber(device.image, decoded.decoded.data);
    device.listedDescription = decoded.decoded.strings.description;
    device.listedProductId = decoded.decoded.data.ProductID;
  } else {
    device.listedSerialNumber.clear();
    device.listedDescription = kChipDefaultDescription;
    device.listedProductId = kChipDefaultProductId;
  }
}

bool ReadText(const std::filesystem::path& file, std::string& text) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

// Emulators in two processes share a device's image file. On Windows a file another process holds
// open for reading cannot be replaced, and one being replaced cannot be opened, for a moment
// ("Access denied"); a chip's EEPROM has no such moment, so the attempt is made again for a while.
template <typename Attempt>
bool WhileFileIsBusy(Attempt attempt) {
#ifdef _WIN32
  for (int tries = 1; tries < 50; ++tries) {
    if (attempt()) return true;
    Sleep(20);
  }
#endif
  return attempt();
}

// A device plugs in with what its image file holds at that moment.
std::unique_ptr<Device> PlugIn(const emulator::DeviceLine& line, std::string& error) {
  auto device = std::make_unique<Device>();
  device->line = line;
  device->lock = std::make_unique<OpenLock>(std::filesystem::path(line.image) += ".lock");
  if (!WhileFileIsBusy([&] { return ft232r::ReadHexImage(line.image, device->image, error, &device->comment); }))
    return nullptr;
  Enumerate(*device);
  return device;
}

bool AttachDevices(const std::string& configName, Emulation& emulation) {
  for (const emulator::DeviceLine& line : emulation.config.devices) {
    if (!line.presentWhile.empty()) {
      emulation.switched.push_back(line);
      continue;
    }
    std::string error;
    std::unique_ptr<Device> device = PlugIn(line, error);
    if (!device) {
      Complain(error + " (the image of the device on " + configName + ":" + std::to_string(line.line) + ")");
      return false;
    }
    if (line.plugAt == 0) {
      emulation.attached.push_back(std::move(device));
    } else {
      emulation.scheduled.push_back(line);
    }
  }
  return true;
}

void Unplug(Emulation& emulation, Device& device) {
  device.lostWhileOpen = device.open;
  device.open = false;
  device.lock->Release();
  auto at = std::find_if(emulation.attached.begin(), emulation.attached.end(),
                         [&](const auto& attached) { return attached.get() == &device; });
  emulation.detached.push_back(std::move(*at));
  emulation.attached.erase(at);
}

// Unplugs every device: their handles become invalid, and no fault remains.
void DetachAll(Emulation& emulation) {
  for (auto& device : emulation.attached) {
    device->lock->Release();
    emulation.detached.push_back(std::move(device));
  }
  emulation.attached.clear();
  emulation.scheduled.clear();
  emulation.switched.clear();
  emulation.infoList.clear();
  emulation.listCalls = 0;
  emulation.openCalls = 0;
  emulation.config = emulator::Config{};
}

// Devices whose file appeared come (last in the list), devices whose file is gone go.
void FollowSwitches(Emulation& emulation) {
  for (const emulator::DeviceLine& line : emulation.switched) {
    const bool wanted = std::filesystem::exists(line.presentWhile);
    const auto at = std::find_if(emulation.attached.begin(), emulation.attached.end(),
                                 [&](const auto& device) { return device->line.line == line.line; });
    if (!wanted && at != emulation.attached.end()) Unplug(emulation, **at);
    if (wanted && at == emulation.attached.end()) {
      std::string error;
      std::unique_ptr<Device> device = PlugIn(line, error);
      if (device) emulation.attached.push_back(std::move(device));
      if (!error.empty()) Complain(error + " (a device plugged in by its file)");
    }
  }
}

// Devices due to leave go, devices due to arrive come (last in the list), at this list call.
void FollowSchedule(Emulation& emulation) {
  const DWORD call = emulation.listCalls;
  for (std::size_t index = emulation.attached.size(); index-- > 0;) {
    Device& device = *emulation.attached[index];
    if (device.line.unplugAt != 0 && device.line.unplugAt <= call) Unplug(emulation, device);
  }
  for (auto line = emulation.scheduled.begin(); line != emulation.scheduled.end();) {
    if (line->plugAt > call) {
      ++line;
      continue;
    }
    std::string error;
    if (line->unplugAt == 0 || line->unplugAt > call) {
      std::unique_ptr<Device> device = PlugIn(*line, error);
      if (device) emulation.attached.push_back(std::move(device));
      if (!error.empty()) Complain(error + " (a device plugged in by the schedule)");
    }
    line = emulation.scheduled.erase(line);
  }
  FollowSwitches(emulation);
}

void Load(Emulation& emulation) {
  DetachAll(emulation);
  emulation.loaded = true;
  emulation.declaredVersion = kNoVersionDeclared;

  const char* variable = std::getenv(kConfigVariable);
  if (!variable || !*variable) {
    Complain(std::string("emulated device library: no configuration, so no device is attached: ") + kConfigVariable +
             " is not set. Set it to a configuration file: tests/emulator/demo/emulation.conf attaches the demo "
             "KESTO device, tests/emulator/example.conf shows every line.");
    return;
  }
  const std::filesystem::path configFile(variable);
  const std::string configName = configFile.string();
  std::string text;
  if (!ReadText(configFile, text)) {
    Complain(configName + ": cannot read the emulation configuration; no devices attached");
    return;
  }
  std::string error;
  if (!emulator::ParseConfig(text, configName, configFile.parent_path(), emulation.config, error)) {
    Complain(error + "; no devices attached");
    return;
  }
  if (!AttachDevices(configName, emulation)) {
    Complain(configName + ": no devices attached");
    DetachAll(emulation);
  }
}

Emulation& Loaded() {
  Emulation& emulation = State();
  if (!emulation.loaded) Load(emulation);
  return emulation;
}

std::FILE* OpenForAppend(const std::filesystem::path& file) {
#ifdef _WIN32
  return _wfopen(file.c_str(), L"ab");
#else
  return std::fopen(file.c_str(), "ab");
#endif
}

// Appends the call to the configuration's call log, where it names one.
void RecordCall(const Emulation& emulation, emulator::Entry entry, std::optional<DWORD> word) {
  if (emulation.config.callLog.empty()) return;
  std::FILE* log = OpenForAppend(emulation.config.callLog);
  if (!log) return;
  const std::string_view name = emulator::EntryName(entry);
  std::fprintf(log, "%.*s", static_cast<int>(name.size()), name.data());
  if (word) std::fprintf(log, " 0x%02lx", static_cast<unsigned long>(*word));
  std::fprintf(log, "\n");
  std::fclose(log);
}

// The injected fault that answers this call of the entry point, if one is due. Every call is
// recorded first (word: the EEPROM word of FT_ReadEE and FT_WriteEE).
std::optional<emulator::Fault> DueFault(Emulation& emulation, emulator::Entry entry,
                                        std::optional<DWORD> word = std::nullopt) {
  RecordCall(emulation, entry, word);
  auto& faults = emulation.config.faults;
  for (auto fault = faults.begin(); fault != faults.end(); ++fault) {
    if (fault->entry != entry) continue;
    if (fault->after > 0) {
      --fault->after;
      continue;
    }
    const emulator::Fault due = *fault;
    if (!fault->always) faults.erase(fault);
    if (due.signal != 0) std::raise(due.signal);
    if (due.signal != 0 && due.status == FT_OK) return std::nullopt;  // the call goes on as usual
    return due;
  }
  return std::nullopt;
}

bool FaultDue(Emulation& emulation, emulator::Entry entry, FT_STATUS& status,
              std::optional<DWORD> word = std::nullopt) {
  const std::optional<emulator::Fault> fault = DueFault(emulation, entry, word);
  if (fault) status = fault->status;
  return fault.has_value();
}

Device* OpenDevice(Emulation& emulation, FtHandle handle) {
  for (auto& device : emulation.attached) {
    if (device.get() == handle && device->open) return device.get();
  }
  return nullptr;
}

// What a call on a handle that is not open answers: a device unplugged while open no longer
// answers at all.
FT_STATUS NotOpen(const Emulation& emulation, FtHandle handle) {
  for (const auto& device : emulation.detached) {
    if (device.get() == handle && device->lostWhileOpen) return FT_IO_ERROR;
  }
  return FT_INVALID_HANDLE;
}

void CopyListed(const std::string& text, std::size_t capacity, char* destination) {
  const std::size_t length = std::min(text.size(), capacity - 1);
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

void CopyListedText(const Device& device, DWORD what, char* destination) {
  if (what == FT_OPEN_BY_SERIAL_NUMBER) {
    CopyListed(device.listedSerialNumber, kListedSerialBytes, destination);
  } else {
    CopyListed(device.listedDescription, kListedDescriptionBytes, destination);
  }
}

FT_STATUS ListDevices(Emulation& emulation, void* arg1, void* arg2, DWORD flags) {
  const auto count = static_cast<DWORD>(emulation.attached.size());
  if (flags == FT_LIST_NUMBER_ONLY) {
    if (!arg1) return FT_INVALID_PARAMETER;
    *static_cast<DWORD*>(arg1) = count;
    return FT_OK;
  }
  const DWORD how = flags & (FT_LIST_BY_INDEX | FT_LIST_ALL);
  const DWORD what = flags & ~(FT_LIST_BY_INDEX | FT_LIST_ALL);
  if (what != FT_OPEN_BY_SERIAL_NUMBER && what != FT_OPEN_BY_DESCRIPTION) return FT_INVALID_PARAMETER;
  if (how == FT_LIST_BY_INDEX) {
    const auto index = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(arg1));
    if (!arg2) return FT_INVALID_PARAMETER;
    if (index >= count) return FT_DEVICE_NOT_FOUND;
    CopyListedText(*emulation.attached[index], what, static_cast<char*>(arg2));
    return FT_OK;
  }
  if (how == FT_LIST_ALL) {
    // arg1: an array of buffer addresses, one per device; arg2: where the count goes.
    if (!arg1 || !arg2) return FT_INVALID_PARAMETER;
    char** buffers = static_cast<char**>(arg1);
    for (DWORD index = 0; index < count; ++index) {
      if (!buffers[index]) return FT_INVALID_PARAMETER;
      CopyListedText(*emulation.attached[index], what, buffers[index]);
    }
    *static_cast<DWORD*>(arg2) = count;
    return FT_OK;
  }
  return FT_INVALID_PARAMETER;
}

// The EEPROM is the device's, not this process's: another process may have programmed it while
// this one had it closed (the lock was free), so an open reads what the image file holds now. The
// listing keeps what the device enumerated with.
void ReadWhatTheDeviceHoldsNow(Device& device) {
  ft232r::Image image{};
  std::string error;
  std::string comment;
  if (!ft232r::ReadHexImage(device.line.image, image, error, &comment)) return;
  device.image = image;
  device.comment = comment;
}

// Devices plugged in or unplugged by their file, and those due to leave at this open, count for
// every open: the vendor's library takes the devices attached at the moment, whatever the last
// listing showed.
void FollowOpenCalls(Emulation& emulation) {
  FollowSwitches(emulation);
  ++emulation.openCalls;
  for (std::size_t index = emulation.attached.size(); index-- > 0;) {
    Device& device = *emulation.attached[index];
    if (device.line.unplugAtOpen == emulation.openCalls) Unplug(emulation, device);
  }
}

FT_STATUS OpenAttached(Device& device, FtHandle* handle) {
  if (device.open || device.line.inUse || !device.lock->Take()) return FT_DEVICE_NOT_OPENED;
  ReadWhatTheDeviceHoldsNow(device);
  device.open = true;
  *handle = &device;
  return FT_OK;
}

// FT_Open takes the index in the devices attached at the moment.
FT_STATUS Open(Emulation& emulation, int deviceNumber, FtHandle* handle) {
  if (!handle) return FT_INVALID_PARAMETER;
  FollowOpenCalls(emulation);
  if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= emulation.attached.size()) {
    return FT_DEVICE_NOT_FOUND;
  }
  const std::size_t index = emulation.config.openIndexReversed
                                ? emulation.attached.size() - 1 - static_cast<std::size_t>(deviceNumber)
                                : static_cast<std::size_t>(deviceNumber);
  return OpenAttached(*emulation.attached[index], handle);
}

bool Names(const Device& device, const void* name, DWORD flags) {
  if (flags == FT_OPEN_BY_LOCATION) return device.line.location == reinterpret_cast<std::uintptr_t>(name);
  const char* text = static_cast<const char*>(name);
  return flags == FT_OPEN_BY_SERIAL_NUMBER ? device.listedSerialNumber == text : device.listedDescription == text;
}

// FT_OpenEx: the first attached device at the location, or with the listed serial number or
// description.
[[maybe_unused]] FT_STATUS OpenEx(Emulation& emulation, void* name, DWORD flags, FtHandle* handle) {
  const bool byText = flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION;
  if (!handle || (!byText && flags != FT_OPEN_BY_LOCATION) || (byText && !name)) return FT_INVALID_PARAMETER;
  FollowOpenCalls(emulation);
  for (const auto& device : emulation.attached) {
    if (Names(*device, name, flags)) return OpenAttached(*device, handle);
  }
  return FT_DEVICE_NOT_FOUND;
}

// Closing the handle of a device that was unplugged while open succeeds once.
FT_STATUS ForgetLost(Emulation& emulation, FtHandle handle) {
  for (auto& device : emulation.detached) {
    if (device.get() != handle || !device->lostWhileOpen) continue;
    device->lostWhileOpen = false;
    return FT_OK;
  }
  return FT_INVALID_HANDLE;
}

FT_STATUS Close(Emulation& emulation, FtHandle handle) {
  Device* device = OpenDevice(emulation, handle);
  if (!device) return ForgetLost(emulation, handle);
  device->open = false;
  device->lock->Release();
  return FT_OK;
}

FT_STATUS EeRead(Emulation& emulation, FtHandle handle, TFT_Program_Data* record) {
  Device* device = OpenDevice(emulation, handle);
  if (!device) return NotOpen(emulation, handle);
  if (!record) return FT_INVALID_PARAMETER;
  emulation.declaredVersion = record->Version;
  const ft232r::DecodeResult decoded = ft232r::Decode(device->image);
  if (decoded.status != FT_OK) return decoded.status;
  TFT_Program_Data filled = DeclaredPart(*record);
  ft232r::StoreInRecord(decoded.decoded, filled);
  std::memcpy(record, &filled, RecordExtent(record->Version));
  return FT_OK;
}

// The image file is replaced whole or not at all.
bool Persist(const Device& device, const ft232r::Image& image) {
  std::string error;
  if (WhileFileIsBusy([&] { return ft232r::WriteHexImage(device.line.image, image, device.comment, error); }))
    return true;
  Complain("cannot keep the programmed image: " + error);
  return false;
}

bool LeavesDuringWrite(const Device& device, DWORD words) {
  return device.line.unplugAfterWrites != 0 && device.wordsWritten + words >= device.line.unplugAfterWrites;
}

// The image with the first `count` of `words` (in the order they are written) taken from wanted.
ft232r::Image WithWrittenWords(ft232r::Image image, const ft232r::Image& wanted,
                               const std::vector<std::uint16_t>& words, std::size_t count) {
  for (std::size_t at = 0; at < std::min(count, words.size()); ++at) {
    image[2u * words[at]] = wanted[2u * words[at]];
    image[2u * words[at] + 1] = wanted[2u * words[at] + 1];
  }
  return image;
}

// The words are written in order until the device leaves the bus; the words written stay.
FT_STATUS ProgramUntilUnplugged(Emulation& emulation, Device& device, const ft232r::Image& wanted,
                                const std::vector<std::uint16_t>& words) {
  const std::size_t room = device.line.unplugAfterWrites - std::min(device.wordsWritten, device.line.unplugAfterWrites);
  const std::size_t reached = std::min(room, words.size());
  device.wordsWritten += static_cast<std::uint32_t>(reached);
  const ft232r::Image image = WithWrittenWords(device.image, wanted, words, reached);
  if (Persist(device, image)) device.image = image;
  Unplug(emulation, device);
  return FT_IO_ERROR;
}

// A fault with words: the first words of the write reach the EEPROM, then the call fails.
FT_STATUS BreakOff(Device& device, const ft232r::Image& encoded, const std::vector<std::uint16_t>& words,
                   const emulator::Fault& fault) {
  const ft232r::Image image = WithWrittenWords(device.image, encoded, words, fault.words);
  if (Persist(device, image)) device.image = image;
  return fault.status;
}

// Only the pairs of words that differ from what the device holds are written, in the order of
// ft232r::WordsToWrite, as the libftdi backend writes them, so that a fault counted in words hits
// the same words through either.
FT_STATUS EeProgram(Emulation& emulation, FtHandle handle, TFT_Program_Data* record,
                    const std::optional<emulator::Fault>& breaksOff) {
  Device* device = OpenDevice(emulation, handle);
  if (!device) return NotOpen(emulation, handle);
  if (!record) return FT_INVALID_PARAMETER;
  emulation.declaredVersion = record->Version;
  const TFT_Program_Data declared = DeclaredPart(*record);
  const ft232r::EncodeResult encoded = ft232r::Encode(device->image, declared, ft232r::StringsOfRecord(declared));
  if (encoded.status != FT_OK) return encoded.status;
  const std::vector<std::uint16_t> words = ft232r::WordsToWrite(device->image, encoded.image);
  if (breaksOff) return BreakOff(*device, encoded.image, words, *breaksOff);
  if (device->line.clone) return FT_OK;  // a clone acknowledges the write and keeps its old contents
  if (LeavesDuringWrite(*device, static_cast<DWORD>(words.size()))) {
    return ProgramUntilUnplugged(emulation, *device, encoded.image, words);
  }
  device->wordsWritten += static_cast<std::uint32_t>(words.size());
  if (!words.empty()) {
    if (!Persist(*device, encoded.image)) return FT_EEPROM_WRITE_FAILED;
    device->image = encoded.image;
  }
  if (emulation.config.reenumerateAfterProgram) Enumerate(*device);
  return FT_OK;
}

WORD UserWord(const Device& device, DWORD offset) {
  return static_cast<WORD>(device.image[2 * offset] | (device.image[2 * offset + 1] << 8));
}

// Beyond the user area the chip keeps its factory words, the chip ID among them; an EEPROM of
// 64 words wraps around instead.
WORD FactoryWord(const Device& device, DWORD offset) {
  using emulator::ChipId;
  if (device.line.chipId == ChipId::Wraps) return UserWord(device, offset % kUserAreaWords);
  const bool holdsId = device.line.chipId == ChipId::Words && offset - kChipIdWord < 2;
  return holdsId ? device.line.chipIdWords[offset - kChipIdWord] : 0xFFFF;
}

FT_STATUS ReadEe(Emulation& emulation, FtHandle handle, DWORD offset, WORD* value) {
  Device* device = OpenDevice(emulation, handle);
  if (!device) return NotOpen(emulation, handle);
  if (!value || offset >= kAllWords) return FT_INVALID_PARAMETER;
  *value = offset < kUserAreaWords ? UserWord(*device, offset) : FactoryWord(*device, offset);
  if (device->line.flakyWord == offset && device->flakyReads++ % 2 == 1) *value ^= 1;
  return FT_OK;
}

// Each word reaches the image file at once, so a write cut off part-way leaves part of the words.
FT_STATUS WriteEe(Emulation& emulation, FtHandle handle, DWORD offset, WORD value) {
  Device* device = OpenDevice(emulation, handle);
  if (!device) return NotOpen(emulation, handle);
  if (offset >= kUserAreaWords) return FT_INVALID_PARAMETER;
  if (device->line.clone) return FT_OK;
  ft232r::Image image = device->image;
  image[2 * offset] = static_cast<std::uint8_t>(value & 0xFF);
  image[2 * offset + 1] = static_cast<std::uint8_t>(value >> 8);
  if (!Persist(*device, image)) return FT_EEPROM_WRITE_FAILED;
  device->image = image;
  ++device->wordsWritten;
  if (LeavesDuringWrite(*device, 0)) Unplug(emulation, *device);  // this word was written, the next fails
  return FT_OK;
}

// The device leaves the bus and comes back: it lists what its EEPROM now holds. One that stays
// away ("cycle-away") comes back as a new device, last in the list, and its handle is gone.
FT_STATUS CyclePort(Emulation& emulation, FtHandle handle) {
  Device* device = OpenDevice(emulation, handle);
  if (!device) return NotOpen(emulation, handle);
  if (device->line.cycleAway == 0) {
    Enumerate(*device);
    return FT_OK;
  }
  if (device->line.cycleAway == emulator::kNeverBack) {
    Unplug(emulation, *device);
    return FT_OK;
  }
  emulator::DeviceLine back = device->line;
  back.plugAt = emulation.listCalls + back.cycleAway + 1;
  back.unplugAt = 0;
  Unplug(emulation, *device);
  emulation.scheduled.push_back(back);
  return FT_OK;
}

// The list is built from what is attached at this call; its entries stay as they were until the
// next call, as the vendor's list does. An opened device shows no serial number or description.
FT_STATUS CreateDeviceInfoList(Emulation& emulation, DWORD* count) {
  if (!count) return FT_INVALID_PARAMETER;
  ++emulation.listCalls;
  FollowSchedule(emulation);
  emulation.infoList.clear();
  for (const auto& device : emulation.attached) {
    InfoEntry entry;
    const bool opened = device->open || device->line.inUse;
    entry.flags = opened && !device->line.noOpenedFlag ? DWORD{FT_FLAGS_OPENED} : DWORD{0};
    entry.id = (DWORD{0x0403} << 16) | device->listedProductId;
    entry.location = device->line.location;
    if (device->open) entry.handle = device.get();
    if (!opened) {
      entry.serialNumber = device->listedSerialNumber;
      entry.description = device->listedDescription;
    }
    emulation.infoList.push_back(entry);
  }
  *count = static_cast<DWORD>(emulation.infoList.size());
  return FT_OK;
}

FT_STATUS GetDeviceInfoDetail(const Emulation& emulation, DWORD index, DWORD* flags, DWORD* type, DWORD* id,
                              DWORD* location, void* serial, void* description, FtHandle* handle) {
  if (index >= emulation.infoList.size()) return FT_DEVICE_NOT_FOUND;
  if (!flags || !type || !id || !location || !serial || !description || !handle) return FT_INVALID_PARAMETER;
  const InfoEntry& entry = emulation.infoList[index];
  *flags = entry.flags;
  *type = FT_DEVICE_232R;
  *id = entry.id;
  *location = entry.location;
  CopyListed(entry.serialNumber, kListedSerialBytes, static_cast<char*>(serial));
  CopyListed(entry.description, kListedDescriptionBytes, static_cast<char*>(description));
  *handle = entry.handle;  // null for a device open in another process: its handle is not this one's
  return FT_OK;
}

}  // namespace

extern "C" {

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_ListDevices(void* pArg1, void* pArg2, DWORD Flags) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::ListDevices, status)) return status;
  return ListDevices(emulation, pArg1, pArg2, Flags);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_Open(int deviceNumber, FtHandle* pHandle) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::Open, status)) return status;
  return Open(emulation, deviceNumber, pHandle);
}

#ifndef KESTO_EMULATOR_WITHOUT_OPEN_EX
KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_OpenEx(void* pArg1, DWORD Flags, FtHandle* pHandle) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::OpenEx, status)) return status;
  return OpenEx(emulation, pArg1, Flags, pHandle);
}
#endif

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_Close(FtHandle ftHandle) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::Close, status)) return status;
  return Close(emulation, ftHandle);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_EE_Read(FtHandle ftHandle, TFT_Program_Data* pData) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::EeRead, status)) return status;
  return EeRead(emulation, ftHandle, pData);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_EE_Program(FtHandle ftHandle, TFT_Program_Data* pData) {
  Emulation& emulation = Loaded();
  const std::optional<emulator::Fault> fault = DueFault(emulation, emulator::Entry::EeProgram);
  if (fault && fault->words == 0) return fault->status;
  return EeProgram(emulation, ftHandle, pData, fault);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_ReadEE(FtHandle ftHandle, DWORD dwWordOffset, WORD* lpwValue) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::ReadEe, status, dwWordOffset)) return status;
  return ReadEe(emulation, ftHandle, dwWordOffset, lpwValue);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_WriteEE(FtHandle ftHandle, DWORD dwWordOffset, WORD wValue) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::WriteEe, status, dwWordOffset)) return status;
  return WriteEe(emulation, ftHandle, dwWordOffset, wValue);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_CyclePort(FtHandle ftHandle) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::CyclePort, status)) return status;
  return CyclePort(emulation, ftHandle);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_CreateDeviceInfoList(DWORD* lpdwNumDevs) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::CreateDeviceInfoList, status)) return status;
  return CreateDeviceInfoList(emulation, lpdwNumDevs);
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_GetDeviceInfoDetail(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType,
                                                                  DWORD* lpdwID, DWORD* lpdwLocId, void* lpSerialNumber,
                                                                  void* lpDescription, FtHandle* pftHandle) {
  Emulation& emulation = Loaded();
  FT_STATUS status = FT_OK;
  if (FaultDue(emulation, emulator::Entry::GetDeviceInfoDetail, status)) return status;
  return GetDeviceInfoDetail(emulation, dwIndex, lpdwFlags, lpdwType, lpdwID, lpdwLocId, lpSerialNumber, lpDescription,
                             pftHandle);
}

// The emulation's own version, and that of the driver it stands in for, as the vendor's numbers
// read (0x00XXYYZZ: XX.YY.ZZ).
KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_GetLibraryVersion(DWORD* lpdwVersion) {
  if (!lpdwVersion) return FT_INVALID_PARAMETER;
  *lpdwVersion = 0x00010000;
  return FT_OK;
}

KESTO_EMULATOR_EXPORT FT_STATUS FTD2XX_API FT_GetDriverVersion(FtHandle ftHandle, DWORD* lpdwVersion) {
  Emulation& emulation = Loaded();
  if (!OpenDevice(emulation, ftHandle)) return NotOpen(emulation, ftHandle);
  if (!lpdwVersion) return FT_INVALID_PARAMETER;
  *lpdwVersion = 0x00020000;
  return FT_OK;
}

// For tests: the Version of the record last handed to FT_EE_Read or FT_EE_Program, 0xFFFFFFFF
// before any.
KESTO_EMULATOR_EXPORT DWORD FTD2XX_API KestoEmulator_DeclaredVersion() { return Loaded().declaredVersion; }

// For tests: re-reads the configuration (a fresh plug-in of every device) and forgets open
// handles. Returns the number of attached devices.
KESTO_EMULATOR_EXPORT DWORD FTD2XX_API KestoEmulator_Reload() {
  Emulation& emulation = State();
  Load(emulation);
  return static_cast<DWORD>(emulation.attached.size());
}
}
