#include "device/libftdi/device_listing.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "device/libftdi/backend_state.h"
#include "device/libftdi/sessions.h"
#include "device/libftdi/usb_devices.h"
#include "device/utf8_text.h"

namespace libftdi_backend {

namespace {

// A string descriptor as 8-bit text: characters above 0xFF become '?'.
int ReadString(libusb_device_handle* handle, std::uint8_t index, std::string& text) {
  unsigned char descriptor[255];
  const int length = libusb_get_string_descriptor(handle, index, kLanguageEnglishUs, descriptor, sizeof descriptor);
  if (length < 0) return length;
  if (length < 2 || descriptor[1] != LIBUSB_DT_STRING) return LIBUSB_ERROR_IO;
  const int end = std::min<int>(length, descriptor[0]);
  for (int i = 2; i + 1 < end; i += 2) {
    const unsigned unit = descriptor[i] | (descriptor[i + 1] << 8);
    if (unit == 0) break;
    text.push_back(unit > 0xFF ? '?' : static_cast<char>(unit));
  }
  return 0;
}

void CopyTerminated(const std::string& text, char* buffer, std::size_t bufferBytes) {
  const std::size_t length = std::min(text.size(), bufferBytes - 1);
  std::copy_n(text.begin(), length, buffer);
  buffer[length] = '\0';
}

std::string EightBitText(const std::string& text) {
  std::string bytes;
  for (char16_t unit : utf8::ToUtf16(text)) bytes.push_back(unit > 0xFF ? '?' : static_cast<char>(unit));
  return bytes;
}

// A string the kernel read from the device when it enumerated it, as sysfs shows it; reading it
// there costs the device no transfer. Nothing when there is no such file (no string, no sysfs).
std::optional<std::string> SysfsString(const ListedDevice& listed, std::uint8_t stringIndex, const char* attribute) {
  if (stringIndex == 0) return std::string();
  if (listed.ports.empty()) return std::nullopt;
  const std::string path = "/sys/bus/usb/devices/" + listed.KernelName() + "/" + attribute;
  std::FILE* file = std::fopen(path.c_str(), "re");
  if (!file) return std::nullopt;
  char buffer[512];
  std::string text(buffer, std::fread(buffer, 1, sizeof buffer, file));
  std::fclose(file);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return EightBitText(text);
}

// Serial number and description, from sysfs where the kernel keeps them, otherwise from the
// string descriptors; a device this user may not open is then listed without them. False when the
// device left the bus while it was listed.
bool ReadListedStrings(const ListedDevice& listed, InfoEntry& entry) {
  const std::optional<std::string> serialNumber = SysfsString(listed, listed.descriptor.iSerialNumber, "serial");
  const std::optional<std::string> description = SysfsString(listed, listed.descriptor.iProduct, "product");
  if (serialNumber && description) {
    entry.serialNumber = serialNumber->substr(0, kSerialNumberBufferBytes - 1);
    entry.description = description->substr(0, kDescriptionBufferBytes - 1);
    return true;
  }
  libusb_device_handle* handle = nullptr;
  if (const int error = libusb_open(listed.device, &handle); error != 0) return error != LIBUSB_ERROR_NO_DEVICE;
  int error = 0;
  if (listed.descriptor.iSerialNumber != 0) {
    error = ReadString(handle, listed.descriptor.iSerialNumber, entry.serialNumber);
  }
  if (listed.descriptor.iProduct != 0 && error != LIBUSB_ERROR_NO_DEVICE) {
    error = ReadString(handle, listed.descriptor.iProduct, entry.description);
  }
  libusb_close(handle);
  entry.serialNumber.resize(std::min(entry.serialNumber.size(), kSerialNumberBufferBytes - 1));
  entry.description.resize(std::min(entry.description.size(), kDescriptionBufferBytes - 1));
  return error != LIBUSB_ERROR_NO_DEVICE;
}

}  // namespace

FT_STATUS CountDevices(DWORD* count) {
  UsbContext context;
  if (context.status() != 0) return Fail(StatusOf(context.status(), Stage::Listing), UsbError(context.status()));
  FtdiDeviceList list(context.get());
  if (list.status() != 0) return Fail(StatusOf(list.status(), Stage::Listing), UsbError(list.status()));
  *count = static_cast<DWORD>(list.size());
  return FT_OK;
}

FT_STATUS ListedString(DWORD index, bool serialNumber, char* buffer) {
  UsbContext context;
  if (context.status() != 0) return Fail(StatusOf(context.status(), Stage::Listing), UsbError(context.status()));
  FtdiDeviceList list(context.get());
  if (list.status() != 0) return Fail(StatusOf(list.status(), Stage::Listing), UsbError(list.status()));
  if (index >= list.size()) return Fail(FT_DEVICE_NOT_FOUND, "No device at index " + std::to_string(index) + ".");
  const ListedDevice& listed = list[index];
  const std::uint8_t stringIndex = serialNumber ? listed.descriptor.iSerialNumber : listed.descriptor.iProduct;
  std::string text;
  if (stringIndex != 0) {
    libusb_device_handle* handle = nullptr;
    if (const FT_STATUS status = OpenListed(listed, handle); status != FT_OK) return status;
    const int error = ReadString(handle, stringIndex, text);
    libusb_close(handle);
    if (error != 0) {
      return Fail(StatusOf(error, Stage::Listing), listed.Name() + ": string descriptor " +
                                                       std::to_string(stringIndex) + " unreadable: " + UsbError(error));
    }
  }
  CopyTerminated(text, buffer, serialNumber ? kSerialNumberBufferBytes : kDescriptionBufferBytes);
  return FT_OK;
}

FT_STATUS CreateInfoList(DWORD* count) {
  UsbContext context;
  if (context.status() != 0) return Fail(StatusOf(context.status(), Stage::Listing), UsbError(context.status()));
  FtdiDeviceList list(context.get());
  if (list.status() != 0) return Fail(StatusOf(list.status(), Stage::Listing), UsbError(list.status()));
  std::vector<InfoEntry> entries;
  for (std::size_t index = 0; index < list.size(); ++index) {
    const ListedDevice& listed = list[index];
    InfoEntry entry;
    entry.id = (DWORD{listed.descriptor.idVendor} << 16) | listed.descriptor.idProduct;
    entry.location = LocationOf(listed);
    if (Session* session = OpenedHere(listed)) {
      entry.flags = FT_FLAGS_OPENED;
      entry.handle = session;
    } else if (!ReadListedStrings(listed, entry)) {
      continue;  // unplugged while it was listed
    }
    entries.push_back(std::move(entry));
  }
  *count = static_cast<DWORD>(entries.size());
  std::lock_guard lock(State().mutex);
  State().infoList = std::move(entries);
  return FT_OK;
}

FT_STATUS InfoDetail(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType, DWORD* lpdwID, DWORD* lpdwLocId,
                     void* lpSerialNumber, void* lpDescription, FtHandle* pftHandle) {
  std::lock_guard lock(State().mutex);
  if (dwIndex >= State().infoList.size()) return FT_DEVICE_NOT_FOUND;
  if (!lpdwFlags || !lpdwType || !lpdwID || !lpdwLocId || !lpSerialNumber || !lpDescription || !pftHandle) {
    return FT_INVALID_PARAMETER;
  }
  const InfoEntry& entry = State().infoList[dwIndex];
  *lpdwFlags = entry.flags;
  *lpdwType = FT_DEVICE_232R;
  *lpdwID = entry.id;
  *lpdwLocId = entry.location;
  CopyTerminated(entry.serialNumber, static_cast<char*>(lpSerialNumber), kSerialNumberBufferBytes);
  CopyTerminated(entry.description, static_cast<char*>(lpDescription), kDescriptionBufferBytes);
  *pftHandle = entry.handle;
  return FT_OK;
}

}  // namespace libftdi_backend
