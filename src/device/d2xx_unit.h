// The device state of the process and the operations that call the device library.
// Every operation makes one library call, reports a failure once through FT_Error_Report and
// returns the library's status unchanged.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/ftd2xx.h"

static_assert(std::endian::native == std::endian::little,
              "device text buffers hold the earlier byte of each unit in the low half");

namespace D2XXUnit {

inline constexpr std::size_t kManufacturerUnits = 64;
inline constexpr std::size_t kManufacturerIdUnits = 16;
inline constexpr std::size_t kDescriptionUnits = 64;
inline constexpr std::size_t kSerialNumberUnits = 16;

// Device text buffers: the library writes 8-bit zero-terminated strings into them.
extern std::array<char16_t, kManufacturerUnits> Manufacturer;
extern std::array<char16_t, kManufacturerIdUnits> ManufacturerID;
extern std::array<char16_t, kDescriptionUnits> Description;
extern std::array<char16_t, kSerialNumberUnits> SerialNumber;

extern TFT_Program_Data EEDataBuffer;
extern FtHandle FT_HANDLE;  // handle of the device opened last; closing does not clear it
extern bool FT_Enable_Error_Report;
// Keeps the error box quiet for its lifetime and then gives back the setting it found, also on an
// early return: for a call whose failure is no failure of the operation (a listing asked on the side).
class ErrorReportsOff {
 public:
  ErrorReportsOff() : saved_(FT_Enable_Error_Report) { FT_Enable_Error_Report = false; }
  ~ErrorReportsOff() { FT_Enable_Error_Report = saved_; }
  ErrorReportsOff(const ErrorReportsOff&) = delete;
  ErrorReportsOff& operator=(const ErrorReportsOff&) = delete;

 private:
  bool saved_;
};
extern DWORD FT_Device_Count;
// The library's text buffer for a listed serial number, terminating zero included: a longer serial
// number is listed cut to its first 15 characters.
inline constexpr std::size_t kListedSerialBytes = 16;
extern std::u16string FT_Device_String;  // last queried serial number or description, still packed

// The backend every operation calls. Until one is installed every call fails with FT_OTHER_ERROR.
void UseEntryPoints(const FtEntryPoints& entryPoints);
#ifdef __linux__
// The advice the backend in use gathered (its TakeAdvice), or empty; only the libftdi backend
// (Linux) gathers any.
std::string TakeBackendAdvice();
// The backend in use may hand out its advice again (its ForgetGivenAdvice).
void ForgetGivenBackendAdvice();
#endif

// Where a failure report is shown (the window installs its modal error box, kesto-usb a printer to
// stderr; tests a recorder).
using ErrorBox = std::function<void(const std::u16string& message)>;
void SetErrorBox(ErrorBox box);

// Gathers the failure reports made while it lives, in the order they were made, as data for the
// step that made them. With kPassOn each report also reaches the box that was installed before (a
// command-line box that prints it at once, or an outer collector); with kKeep only this collector
// has it. Collectors nest; each gives back the box it found when it ends, also on an exception.
class CollectedReports {
 public:
  enum class Passing { kPassOn, kKeep };
  explicit CollectedReports(Passing passing);
  ~CollectedReports();
  CollectedReports(const CollectedReports&) = delete;
  CollectedReports& operator=(const CollectedReports&) = delete;

  // The reports gathered since it began or since the last Take.
  std::vector<std::u16string> Take();

 private:
  std::vector<std::u16string> reports_;
  ErrorBox found_;
};

// The label followed by the fixed text for the status; a status without one names its number.
std::u16string ErrorMessage(const std::u16string& label, FT_STATUS status);
void FT_Error_Report(const std::u16string& ErrStr, FT_STATUS PortStatus);
// A failure that is not a library call's (a backup that cannot be written, a device that did not
// keep a write), shown in the same error box.
void ReportProblem(const std::u16string& message);

FT_STATUS GetFTDeviceCount();
FT_STATUS GetFTDeviceSerialNo(DWORD DeviceIndex);
FT_STATUS GetFTDeviceDescription(DWORD DeviceIndex);
FT_STATUS Open_USB_Device();
FT_STATUS Close_USB_Device();
FT_STATUS USB_FT_EE_Read();
FT_STATUS USB_FT_EE_Program();

// The device at an index of the listing (Open_USB_Device opens device 0).
inline constexpr char16_t kOpenLabel[] = u"FT_Open";
FT_STATUS Open_USB_Device_At(DWORD DeviceIndex);
// The device at a location id of the listing (FT_OpenEx by location), wherever the listing has it
// by now. A library without the entry point fails with FT_OTHER_ERROR and the box says which entry
// point it lacks.
inline constexpr char16_t kOpenAtLocationLabel[] = u"FT_OpenEx";
FT_STATUS Open_USB_Device_At_Location(DWORD locationId);
bool LibraryHasOpenByLocation();
// One 16-bit word of the open device's EEPROM. A library without the entry point fails with
// FT_OTHER_ERROR and the box says which entry point it lacks.
FT_STATUS USB_FT_ReadEE(DWORD WordOffset, WORD& Value);
FT_STATUS USB_FT_WriteEE(DWORD WordOffset, WORD Value);
// The open device leaves the bus and enumerates again, so the listing shows what it now holds.
FT_STATUS USB_FT_CyclePort();
bool LibraryHasCyclePort();
bool LibraryHasEepromWords();  // FT_ReadEE and FT_WriteEE

// The library's version and that of the driver serving the open device (0x00XXYYZZ). A library
// without the entry point fails with FT_OTHER_ERROR and the box says which entry point it lacks.
FT_STATUS GetLibraryVersion(DWORD& Version);
FT_STATUS GetDriverVersion(DWORD& Version);
bool LibraryHasLibraryVersion();
bool LibraryHasDriverVersion();
// "3.01.15" for 0x00030115, as the vendor prints its versions.
std::string VersionText(DWORD version);

// The chip's own ID, burned in at the factory beyond the 64 user words (words 0x43 and 0x44),
// decoded as libftdi's ftdi_read_chipid decodes it.
inline constexpr DWORD kChipIdWord = 0x43;
std::uint32_t DecodeChipId(WORD word43, WORD word44);
// The open device's chip ID. Nothing, and no box, when there is none to read: the library lacks
// FT_ReadEE, a read fails, both words are blank (0xFFFF), or they repeat words 0x03-0x04 (an
// EEPROM of 64 words that wraps around, as clone chips have).
std::optional<std::uint32_t> ReadChipId();
// A chip ID as output and files show it: "0x" and 8 lowercase hexadecimal digits.
std::string ChipIdText(std::uint32_t chipId);
// "0x" and up to 8 hexadecimal digits, in either case; nothing for any other text.
std::optional<std::uint32_t> ChipIdOfText(std::string_view text);

// One entry of the library's device information list, read without opening the device.
struct DeviceInfo {
  DWORD flags = 0;
  DWORD type = 0;
  DWORD id = 0;  // (vendor id << 16) | product id
  DWORD locationId = 0;
  std::string serialNumber;  // 8-bit texts, as listed
  std::string description;
  FtHandle handle = nullptr;  // this process's handle of the device where it has it open, else null
  bool opened() const { return (flags & FT_FLAGS_OPENED) != 0; }  // in any process
  std::uint16_t vendorId() const { return static_cast<std::uint16_t>(id >> 16); }
  std::uint16_t productId() const { return static_cast<std::uint16_t>(id & 0xFFFF); }
};
// Builds the library's device information list and reads every entry; the index of an entry is
// the index Open_USB_Device_At takes. A library without the two entry points fails with
// FT_OTHER_ERROR and the box says which entry point it lacks.
FT_STATUS GetFTDeviceInfoList(std::vector<DeviceInfo>& devices);
bool LibraryHasDeviceInfoList();

// Devices arriving and leaving (see StartPlugEvents_t): a backend without hotplug events fails
// with FT_OTHER_ERROR and the box says so.
struct PlugEvents {
  DWORD arrivals = 0;
  std::vector<DWORD> departedLocations;  // in the order they left
};
FT_STATUS StartPlugEvents();
FT_STATUS WaitForPlugEvents(DWORD timeoutMs, int wakeFd, PlugEvents& events);
void StopPlugEvents();
bool LibraryHasPlugEvents();

// Puts every variable back to its value at process start (for tests).
void ResetDeviceState();

}  // namespace D2XXUnit
