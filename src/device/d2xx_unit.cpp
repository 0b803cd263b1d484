#include "device/d2xx_unit.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <span>
#include <utility>

#include "device/d2xx_binding.h"

namespace D2XXUnit {

std::array<char16_t, kManufacturerUnits> Manufacturer{};
std::array<char16_t, kManufacturerIdUnits> ManufacturerID{};
std::array<char16_t, kDescriptionUnits> Description{};
std::array<char16_t, kSerialNumberUnits> SerialNumber{};

TFT_Program_Data EEDataBuffer{};
FtHandle FT_HANDLE = nullptr;
bool FT_Enable_Error_Report = true;
DWORD FT_Device_Count = 0;
std::u16string FT_Device_String;

namespace {

FtEntryPoints& Library() {
  static FtEntryPoints entryPoints = UnavailableEntryPoints();
  return entryPoints;
}

ErrorBox& InstalledErrorBox() {
  static ErrorBox box;
  return box;
}

constexpr const char16_t* kSuffixes[] = {
    u"",
    u" - Invalid handle...",
    u" - Device not found...",
    u" - Device not opened...",
    u" - General IO error...",
    u" - Insufficient resources...",
    u" - Invalid parameter...",
    u" - Invalid baud rate...",
    u" Device not opened for erase...",
    u" Device not opened for write...",
    u" - Failed to write...",
    u" - EEPROM read failed...",
    u" - EEPROM write failed...",
    u" - EEPROM erase failed...",
    u" - EEPROM not present...",
    u" - EEPROM not programmed...",
    u" - Invalid arguments...",
    u" - Other error ...",
};

std::u16string Ascii(const std::string& text) { return {text.begin(), text.end()}; }

// The library's text buffer for a listed description, terminating zero included.
constexpr std::size_t kListedDescriptionBytes = 64;

// A listed 8-bit text ends at its zero byte; a library that fills the whole buffer is cut there.
template <std::size_t N>
std::string TextUpToZero(const std::array<char, N>& buffer) {
  std::size_t length = 0;
  while (length < N && buffer[length] != '\0') ++length;
  return std::string(buffer.data(), length);
}

char* TextAddress(std::span<char16_t> buffer) { return reinterpret_cast<char*>(buffer.data()); }

// Copies the buffer unit by unit up to the first zero unit, never past its capacity.
std::u16string UnitsUpToZero(std::span<const char16_t> buffer) {
  std::u16string text;
  for (char16_t unit : buffer) {
    if (unit == 0) break;
    text.push_back(unit);
  }
  return text;
}

FT_STATUS Reported(const char16_t* label, FT_STATUS status) {
  if (status != FT_OK) FT_Error_Report(label, status);
  return status;
}

// A call to an entry point the library may lack.
template <typename Call>
FT_STATUS OptionalCall(bool present, const char16_t* entry, Call call) {
  if (present) return Reported(entry, call());
  ReportProblem(entry + std::u16string(u" - The device library has no ") + entry + u"...");
  return FT_OTHER_ERROR;
}

FT_STATUS QueryByIndex(DWORD deviceIndex, std::span<char16_t> buffer, DWORD flags, const char16_t* label) {
  void* index = reinterpret_cast<void*>(static_cast<std::uintptr_t>(deviceIndex));
  const FT_STATUS status = Library().FT_ListDevices(index, TextAddress(buffer), flags);
  if (status == FT_OK) FT_Device_String = UnitsUpToZero(buffer);
  return Reported(label, status);
}

void ResetProgramData() {
  EEDataBuffer.Signature1 = 0x00000000;
  EEDataBuffer.Signature2 = 0xFFFFFFFF;
  EEDataBuffer.Version = kProgramDataVersionFt232r;  // the extent this record has
  EEDataBuffer.VendorID = 0;
  EEDataBuffer.ProductID = 0;
  EEDataBuffer.Manufacturer = TextAddress(Manufacturer);
  EEDataBuffer.ManufacturerID = TextAddress(ManufacturerID);
  EEDataBuffer.Description = TextAddress(Description);
  EEDataBuffer.SerialNumber = TextAddress(SerialNumber);
  // Every option field from MaxPower through RIsVCP, and the padding after them, becomes zero.
  auto* options = reinterpret_cast<unsigned char*>(&EEDataBuffer.MaxPower);
  auto* end = reinterpret_cast<unsigned char*>(&EEDataBuffer) + sizeof(EEDataBuffer);
  std::fill(options, end, 0);
}

}  // namespace

void UseEntryPoints(const FtEntryPoints& entryPoints) { Library() = entryPoints; }

#ifdef __linux__
std::string TakeBackendAdvice() { return Library().TakeAdvice ? Library().TakeAdvice() : std::string(); }

void ForgetGivenBackendAdvice() {
  if (Library().ForgetGivenAdvice) Library().ForgetGivenAdvice();
}
#endif

void SetErrorBox(ErrorBox box) { InstalledErrorBox() = std::move(box); }

CollectedReports::CollectedReports(Passing passing) : found_(InstalledErrorBox()) {
  InstalledErrorBox() = [this, passing](const std::u16string& message) {
    reports_.push_back(message);
    if (passing == Passing::kPassOn && found_) found_(message);
  };
}

CollectedReports::~CollectedReports() { InstalledErrorBox() = std::move(found_); }

std::vector<std::u16string> CollectedReports::Take() { return std::exchange(reports_, {}); }

std::u16string ErrorMessage(const std::u16string& label, FT_STATUS status) {
  constexpr FT_STATUS kNamed = std::size(kSuffixes) - 1;
  if (status >= 1 && status <= kNamed) return label + kSuffixes[status];
  return label + u" - Unknown error (" + Ascii(std::to_string(status)) + u")...";
}

void FT_Error_Report(const std::u16string& ErrStr, FT_STATUS PortStatus) {
  if (!FT_Enable_Error_Report || PortStatus == FT_OK) return;
  if (InstalledErrorBox()) InstalledErrorBox()(ErrorMessage(ErrStr, PortStatus));
}

void ReportProblem(const std::u16string& message) {
  if (FT_Enable_Error_Report && InstalledErrorBox()) InstalledErrorBox()(message);
}

FT_STATUS GetFTDeviceCount() {
  const FT_STATUS status = Library().FT_GetNumDevices(&FT_Device_Count, nullptr, FT_LIST_NUMBER_ONLY);
  return Reported(u"GetFTDeviceCount", status);
}

FT_STATUS GetFTDeviceSerialNo(DWORD DeviceIndex) {
  return QueryByIndex(DeviceIndex, SerialNumber, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER, u"GetFTDeviceSerialNo");
}

FT_STATUS GetFTDeviceDescription(DWORD DeviceIndex) {
  return QueryByIndex(DeviceIndex, Description, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION, u"GetFTDeviceDescription");
}

namespace {

// A failed open leaves no handle: the calls that follow it (Refresh reads and closes all the same)
// fail with their own box instead of touching the device closed last.
FT_STATUS Opened(FT_STATUS status) {
  if (status != FT_OK) FT_HANDLE = nullptr;
  return Reported(kOpenLabel, status);
}

}  // namespace

FT_STATUS Open_USB_Device() { return Opened(Library().FT_Open(0, &FT_HANDLE)); }

FT_STATUS Close_USB_Device() { return Reported(u"FT_Close", Library().FT_Close(FT_HANDLE)); }

FT_STATUS USB_FT_EE_Read() {
  ResetProgramData();
  return Reported(u"FT_EE_Read ", Library().FT_EE_Read(FT_HANDLE, &EEDataBuffer));
}

FT_STATUS USB_FT_EE_Program() { return Reported(u"FT_EE_Program", Library().FT_EE_Program(FT_HANDLE, &EEDataBuffer)); }

FT_STATUS Open_USB_Device_At(DWORD DeviceIndex) {
  return Opened(Library().FT_Open(static_cast<int>(DeviceIndex), &FT_HANDLE));
}

FT_STATUS Open_USB_Device_At_Location(DWORD locationId) {
  void* location = reinterpret_cast<void*>(static_cast<std::uintptr_t>(locationId));
  const FT_STATUS status = OptionalCall(LibraryHasOpenByLocation(), kOpenAtLocationLabel,
                                        [&] { return Library().FT_OpenEx(location, FT_OPEN_BY_LOCATION, &FT_HANDLE); });
  if (status != FT_OK) FT_HANDLE = nullptr;  // as after a failed FT_Open
  return status;
}

bool LibraryHasOpenByLocation() { return Library().FT_OpenEx != nullptr; }

FT_STATUS USB_FT_ReadEE(DWORD WordOffset, WORD& Value) {
  return OptionalCall(Library().FT_ReadEE != nullptr, u"FT_ReadEE",
                      [&] { return Library().FT_ReadEE(FT_HANDLE, WordOffset, &Value); });
}

FT_STATUS USB_FT_WriteEE(DWORD WordOffset, WORD Value) {
  return OptionalCall(Library().FT_WriteEE != nullptr, u"FT_WriteEE",
                      [&] { return Library().FT_WriteEE(FT_HANDLE, WordOffset, Value); });
}

FT_STATUS USB_FT_CyclePort() {
  return OptionalCall(LibraryHasCyclePort(), u"FT_CyclePort", [&] { return Library().FT_CyclePort(FT_HANDLE); });
}

bool LibraryHasCyclePort() { return Library().FT_CyclePort != nullptr; }

FT_STATUS GetLibraryVersion(DWORD& Version) {
  return OptionalCall(LibraryHasLibraryVersion(), u"FT_GetLibraryVersion",
                      [&] { return Library().FT_GetLibraryVersion(&Version); });
}

FT_STATUS GetDriverVersion(DWORD& Version) {
  return OptionalCall(LibraryHasDriverVersion(), u"FT_GetDriverVersion",
                      [&] { return Library().FT_GetDriverVersion(FT_HANDLE, &Version); });
}

bool LibraryHasLibraryVersion() { return Library().FT_GetLibraryVersion != nullptr; }
bool LibraryHasDriverVersion() { return Library().FT_GetDriverVersion != nullptr; }

// Without printf, which the window program does not link.
std::string VersionText(DWORD version) {
  const auto digits = [](DWORD byte, bool leadingZero) {
    std::string text;
    if (byte >= 0x10 || leadingZero) text += "0123456789abcdef"[(byte >> 4) & 0xF];
    return text + "0123456789abcdef"[byte & 0xF];
  };
  return digits((version >> 16) & 0xFF, false) + "." + digits((version >> 8) & 0xFF, true) + "." +
         digits(version & 0xFF, true);
}

bool LibraryHasDeviceInfoList() {
  return Library().FT_CreateDeviceInfoList != nullptr && Library().FT_GetDeviceInfoDetail != nullptr;
}

FT_STATUS GetFTDeviceInfoList(std::vector<DeviceInfo>& devices) {
  devices.clear();
  DWORD count = 0;
  const FT_STATUS listed = OptionalCall(LibraryHasDeviceInfoList(), u"FT_CreateDeviceInfoList",
                                        [&] { return Library().FT_CreateDeviceInfoList(&count); });
  if (listed != FT_OK) return listed;
  for (DWORD index = 0; index < count; ++index) {
    DeviceInfo device;
    std::array<char, kListedSerialBytes> serial{};
    std::array<char, kListedDescriptionBytes> description{};
    const FT_STATUS status =
        Library().FT_GetDeviceInfoDetail(index, &device.flags, &device.type, &device.id, &device.locationId,
                                         serial.data(), description.data(), &device.handle);
    if (status != FT_OK) {
      devices.clear();
      return Reported(u"FT_GetDeviceInfoDetail", status);
    }
    device.serialNumber = TextUpToZero(serial);
    device.description = TextUpToZero(description);
    devices.push_back(std::move(device));
  }
  return FT_OK;
}

bool LibraryHasPlugEvents() {
  return Library().StartPlugEvents != nullptr && Library().WaitForPlugEvents != nullptr &&
         Library().StopPlugEvents != nullptr;
}

FT_STATUS StartPlugEvents() {
  return OptionalCall(LibraryHasPlugEvents(), u"StartPlugEvents", [&] { return Library().StartPlugEvents(); });
}

void StopPlugEvents() {
  if (LibraryHasPlugEvents()) Library().StopPlugEvents();
}

FT_STATUS WaitForPlugEvents(DWORD timeoutMs, int wakeFd, PlugEvents& events) {
  constexpr DWORD kRoom = 32;
  events = PlugEvents{};
  events.departedLocations.resize(kRoom);
  DWORD departed = 0;
  const FT_STATUS status = OptionalCall(LibraryHasPlugEvents(), u"WaitForPlugEvents", [&] {
    return Library().WaitForPlugEvents(timeoutMs, wakeFd, &events.arrivals, events.departedLocations.data(), kRoom,
                                       &departed);
  });
  events.departedLocations.resize(status == FT_OK ? std::min(departed, kRoom) : 0);
  return status;
}

bool LibraryHasEepromWords() { return Library().FT_ReadEE != nullptr && Library().FT_WriteEE != nullptr; }

namespace {

// The bits of each byte of the chip ID words in the order libftdi's ftdi_read_chipid gives them.
std::uint32_t ShuffledByte(std::uint32_t byte) {
  return ((byte & 0x01) << 1) | ((byte & 0x02) << 5) | ((byte & 0x04) >> 2) | ((byte & 0x08) << 4) |
         ((byte & 0x10) >> 1) | ((byte & 0x20) >> 1) | ((byte & 0x40) >> 4) | ((byte & 0x80) >> 2);
}

std::optional<WORD> WordQuietly(DWORD offset) {
  WORD value = 0;
  if (Library().FT_ReadEE(FT_HANDLE, offset, &value) != FT_OK) return std::nullopt;
  return value;
}

}  // namespace

std::uint32_t DecodeChipId(WORD word43, WORD word44) {
  // Each word's bytes swapped, word 0x43 in the high half.
  const std::uint32_t swapped = (static_cast<std::uint32_t>(word43 & 0xFF) << 24) |
                                (static_cast<std::uint32_t>(word43 >> 8) << 16) |
                                (static_cast<std::uint32_t>(word44 & 0xFF) << 8) | (word44 >> 8);
  std::uint32_t shuffled = 0;
  for (int shift = 0; shift < 32; shift += 8) shuffled |= ShuffledByte((swapped >> shift) & 0xFF) << shift;
  return shuffled ^ 0xA5F0F7D1u;
}

std::optional<std::uint32_t> ReadChipId() {
  if (Library().FT_ReadEE == nullptr) return std::nullopt;
  const std::optional<WORD> high = WordQuietly(kChipIdWord);
  const std::optional<WORD> low = high ? WordQuietly(kChipIdWord + 1) : std::nullopt;
  if (!low) return std::nullopt;
  if (*high == 0xFFFF && *low == 0xFFFF) return std::nullopt;
  constexpr DWORD kWrapsTo = kChipIdWord % 64;
  const std::optional<WORD> wrapHigh = WordQuietly(kWrapsTo);
  const std::optional<WORD> wrapLow = wrapHigh ? WordQuietly(kWrapsTo + 1) : std::nullopt;
  if (!wrapLow || (*wrapHigh == *high && *wrapLow == *low)) return std::nullopt;
  return DecodeChipId(*high, *low);
}

std::string ChipIdText(std::uint32_t chipId) {
  std::array<char, 8> digits{};
  for (int at = 7; at >= 0; --at, chipId >>= 4) digits[at] = "0123456789abcdef"[chipId & 0xF];
  return "0x" + std::string(digits.data(), digits.size());
}

std::optional<std::uint32_t> ChipIdOfText(std::string_view text) {
  if (!text.starts_with("0x") && !text.starts_with("0X")) return std::nullopt;
  text.remove_prefix(2);
  std::uint32_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (text.empty() || text.size() > 8 || failure != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return value;
}

void ResetDeviceState() {
  Manufacturer.fill(0);
  ManufacturerID.fill(0);
  Description.fill(0);
  SerialNumber.fill(0);
  EEDataBuffer = TFT_Program_Data{};
  FT_HANDLE = nullptr;
  FT_Enable_Error_Report = true;
  FT_Device_Count = 0;
  FT_Device_String.clear();
}

}  // namespace D2XXUnit
