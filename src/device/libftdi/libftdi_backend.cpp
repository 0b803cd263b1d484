#include "device/libftdi/libftdi_backend.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "device/ft232r_image.h"
#include "device/utf8_text.h"

namespace {

constexpr std::uint16_t kFtdiVendorId = 0x0403;
constexpr std::uint16_t kFt232rRelease = 0x0600;  // bcdDevice of an FT232R / FT245R
constexpr int kSerialInterface = 0;
constexpr unsigned kTimeoutMs = 5000;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;  // the only language an FT232R reports
constexpr std::uint16_t kWords = ft232r::kImageBytes / 2;
constexpr unsigned char kLatencyBeforeWrite = 0x77;  // what libftdi's ftdi_write_eeprom sets before writing
constexpr std::size_t kSerialNumberBufferBytes = 16;
constexpr std::size_t kDescriptionBufferBytes = 64;

// ---- process-wide state: open handles, advice, the last problem ----

struct Session;

// One entry of the device information list, as FT_CreateDeviceInfoList found the device.
struct InfoEntry {
  DWORD flags = 0;
  DWORD id = 0;
  DWORD location = 0;
  std::string serialNumber;
  std::string description;
};

struct BackendState {
  std::mutex mutex;
  std::set<Session*> sessions;
  std::vector<InfoEntry> infoList;
  std::vector<std::string> pendingAdvice;
  std::set<std::string> givenAdvice;
  std::string lastProblem;
};

BackendState& State() {
  static BackendState state;
  return state;
}

FT_STATUS Fail(FT_STATUS status, const std::string& detail) {
  std::lock_guard lock(State().mutex);
  State().lastProblem = detail;
  return status;
}

void Advise(const std::string& advice) {
  std::lock_guard lock(State().mutex);
  if (State().givenAdvice.insert(advice).second) State().pendingAdvice.push_back(advice);
}

std::string UsbError(int error) {
  return std::string("libusb ") + libusb_error_name(error) + " (" + libusb_strerror(error) + ")";
}

enum class Stage { Listing, Opening, Reading, Writing };

FT_STATUS StatusOf(int error, Stage stage) {
  if (stage == Stage::Writing) return FT_EEPROM_WRITE_FAILED;  // the EEPROM may hold part of the new image
  switch (error) {
    case LIBUSB_ERROR_NO_DEVICE:
    case LIBUSB_ERROR_NOT_FOUND:
      return FT_DEVICE_NOT_FOUND;
    case LIBUSB_ERROR_ACCESS:
    case LIBUSB_ERROR_BUSY:
      return FT_DEVICE_NOT_OPENED;
    case LIBUSB_ERROR_NO_MEM:
      return FT_INSUFFICIENT_RESOURCES;
    case LIBUSB_ERROR_INVALID_PARAM:
      return FT_INVALID_PARAMETER;
    case LIBUSB_ERROR_NOT_SUPPORTED:
      return FT_OTHER_ERROR;
    default:  // IO, PIPE, TIMEOUT, OVERFLOW, INTERRUPTED, OTHER
      return stage == Stage::Reading ? FT_EEPROM_READ_FAILED : FT_IO_ERROR;
  }
}

// ---- devices ----

struct ListedDevice {
  libusb_device* device = nullptr;
  std::uint8_t bus = 0;
  std::vector<std::uint8_t> ports;
  std::uint8_t address = 0;
  libusb_device_descriptor descriptor{};

  // The kernel's name of the device: bus, then the port path ("1-2.3").
  std::string KernelName() const {
    std::string name = std::to_string(bus) + "-";
    for (std::size_t i = 0; i < ports.size(); ++i) name += (i ? "." : "") + std::to_string(ports[i]);
    return name;
  }

  std::string Name() const {
    char ids[24];
    std::snprintf(ids, sizeof ids, " (%04x:%04x)", descriptor.idVendor, descriptor.idProduct);
    return "USB device " + KernelName() + ids;
  }
};

bool ListedBefore(const ListedDevice& a, const ListedDevice& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  if (a.ports != b.ports) return a.ports < b.ports;
  return a.address < b.address;
}

std::optional<ListedDevice> Listed(libusb_device* device) {
  ListedDevice listed;
  if (libusb_get_device_descriptor(device, &listed.descriptor) != 0) return std::nullopt;
  listed.device = device;
  listed.bus = libusb_get_bus_number(device);
  listed.address = libusb_get_device_address(device);
  std::uint8_t ports[8];
  const int depth = libusb_get_port_numbers(device, ports, sizeof ports);
  if (depth > 0) listed.ports.assign(ports, ports + depth);
  return listed;
}

// Every attached device of FTDI's vendor id, in listing order.
class FtdiDeviceList {
 public:
  explicit FtdiDeviceList(libusb_context* context) {
    const ssize_t count = libusb_get_device_list(context, &all_);
    status_ = count < 0 ? static_cast<int>(count) : 0;
    for (ssize_t i = 0; i < count; ++i) Add(all_[i]);
    std::sort(devices_.begin(), devices_.end(), ListedBefore);
  }
  ~FtdiDeviceList() {
    if (all_) libusb_free_device_list(all_, 1);
  }
  FtdiDeviceList(const FtdiDeviceList&) = delete;
  FtdiDeviceList& operator=(const FtdiDeviceList&) = delete;

  int status() const { return status_; }
  std::size_t size() const { return devices_.size(); }
  const ListedDevice& operator[](std::size_t index) const { return devices_[index]; }

 private:
  void Add(libusb_device* device) {
    std::optional<ListedDevice> listed = Listed(device);
    if (listed && listed->descriptor.idVendor == kFtdiVendorId) devices_.push_back(*listed);
  }

  libusb_device** all_ = nullptr;
  int status_ = 0;
  std::vector<ListedDevice> devices_;
};

class UsbContext {
 public:
  UsbContext() { status_ = libusb_init(&context_); }
  ~UsbContext() {
    if (context_) libusb_exit(context_);
  }
  UsbContext(const UsbContext&) = delete;
  UsbContext& operator=(const UsbContext&) = delete;
  int status() const { return status_; }
  libusb_context* get() const { return context_; }
  libusb_context* release() { return std::exchange(context_, nullptr); }

 private:
  libusb_context* context_ = nullptr;
  int status_ = 0;
};

void AdviseOnOpenFailure(int error, const std::string& name) {
  if (error == LIBUSB_ERROR_ACCESS) {
    Advise("This user may not use the " + name + ". Install the udev rule " + kUdevRuleName +
           " (sudo cmake --install <build directory>, or copy it to /etc/udev/rules.d/), then run "
           "\"sudo udevadm control --reload\" and unplug and replug the device.");
  } else if (error == LIBUSB_ERROR_BUSY) {
    Advise("The " + name +
           " is in use by another program or driver. Close the program that holds it (a terminal "
           "or another tool using the serial port) and try again.");
  }
}

// Opens a listed device and reports a failure with its status and advice.
FT_STATUS OpenListed(const ListedDevice& listed, libusb_device_handle*& handle) {
  const int error = libusb_open(listed.device, &handle);
  if (error == 0) return FT_OK;
  handle = nullptr;
  AdviseOnOpenFailure(error, listed.Name());
  return Fail(StatusOf(error, Stage::Opening), listed.Name() + " could not be opened: " + UsbError(error));
}

// ---- listing ----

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

// The location id, one for each port path. Where it fits, it is numbered as the vendor library
// numbers locations: the bus, then one hex digit per port (0x1234: bus 1, ports 2.3.4). Buses and
// ports count from 1, so such a number has no digit 0 and no two paths share one; it has at most
// seven digits (a bus up to 15, up to six ports up to 15). USB allows seven levels of ports
// numbered up to 255, more than 32 bits can hold, so any other path is given a number of its own
// for as long as this process runs: 0x80000000 and on, in the order the paths were first seen,
// which no vendor-style number reaches. A watch then tells every two ports apart, also ports 15
// and 16 of one hub, or two devices that differ only seven hubs deep.
DWORD LocationOf(const ListedDevice& listed) {
  constexpr std::size_t kVendorDepth = 6;
  constexpr std::uint8_t kVendorDigit = 15;
  const auto fits = [](std::uint8_t number) { return number <= kVendorDigit; };
  if (fits(listed.bus) && listed.ports.size() <= kVendorDepth &&
      std::all_of(listed.ports.begin(), listed.ports.end(), fits)) {
    DWORD location = listed.bus;
    for (const std::uint8_t port : listed.ports) location = (location << 4) | port;
    return location;
  }
  static std::mutex mutex;
  static std::map<std::pair<std::uint8_t, std::vector<std::uint8_t>>, DWORD> numbered;
  std::lock_guard lock(mutex);
  const DWORD next = 0x80000000u + static_cast<DWORD>(numbered.size());
  return numbered.try_emplace({listed.bus, listed.ports}, next).first->second;
}

// 8-bit text of UTF-8: characters above 0xFF become '?', as in a string descriptor read.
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

bool OpenedHere(const ListedDevice& listed);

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
    if (OpenedHere(listed)) {
      entry.flags = FT_FLAGS_OPENED;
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

// ---- sessions ----

struct Session {
  libusb_context* context = nullptr;
  libusb_device_handle* handle = nullptr;
  bool claimed = false;
  std::string name;
  std::uint16_t release = 0;
  std::optional<ft232r::Image> image;  // the EEPROM as last read or verified on this handle
  ft232r::Decoded asRead;
  bool preparedForWords = false;  // the commands before EEPROM writes were sent on this handle

  ~Session() {
    if (claimed) libusb_release_interface(handle, kSerialInterface);  // gives the kernel driver back
    if (handle) libusb_close(handle);
    if (context) libusb_exit(context);
  }
};

bool OpenedHere(const ListedDevice& listed) {
  std::lock_guard lock(State().mutex);
  return std::any_of(State().sessions.begin(), State().sessions.end(),
                     [&](const Session* session) { return session->name == listed.Name(); });
}

Session* FindSession(FtHandle handle) {
  std::lock_guard lock(State().mutex);
  auto found = State().sessions.find(static_cast<Session*>(handle));
  return found == State().sessions.end() ? nullptr : *found;
}

std::unique_ptr<Session> TakeSession(FtHandle handle) {
  std::lock_guard lock(State().mutex);
  auto found = State().sessions.find(static_cast<Session*>(handle));
  if (found == State().sessions.end()) return nullptr;
  std::unique_ptr<Session> session(*found);
  State().sessions.erase(found);
  return session;
}

FT_STATUS ClaimSerialInterface(Session& session) {
  libusb_set_auto_detach_kernel_driver(session.handle, 1);  // detached on claim, attached again on release
  const int error = libusb_claim_interface(session.handle, kSerialInterface);
  if (error == 0) {
    session.claimed = true;
    return FT_OK;
  }
  AdviseOnOpenFailure(error, session.name);
  return Fail(StatusOf(error, Stage::Opening), session.name + ": interface not claimed: " + UsbError(error));
}

FT_STATUS OpenSession(int deviceNumber, Session& session) {
  UsbContext context;
  if (context.status() != 0) return Fail(StatusOf(context.status(), Stage::Opening), UsbError(context.status()));
  FtdiDeviceList list(context.get());
  if (list.status() != 0) return Fail(StatusOf(list.status(), Stage::Opening), UsbError(list.status()));
  if (deviceNumber < 0 || static_cast<std::size_t>(deviceNumber) >= list.size()) {
    return Fail(FT_DEVICE_NOT_FOUND, "No device at index " + std::to_string(deviceNumber) + ".");
  }
  const ListedDevice& listed = list[static_cast<std::size_t>(deviceNumber)];
  session.name = listed.Name();
  session.release = listed.descriptor.bcdDevice;
  if (const FT_STATUS status = OpenListed(listed, session.handle); status != FT_OK) return status;
  session.context = context.release();  // the handle lives in this context
  return ClaimSerialInterface(session);
}

// ---- EEPROM words ----

int ReadWord(libusb_device_handle* handle, std::uint16_t word, std::uint16_t& value) {
  unsigned char bytes[2];
  const int length =
      libusb_control_transfer(handle, FTDI_DEVICE_IN_REQTYPE, SIO_READ_EEPROM_REQUEST, 0, word, bytes, 2, kTimeoutMs);
  if (length < 0) return length;
  if (length != 2) return LIBUSB_ERROR_IO;
  value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  return 0;
}

int WriteWord(libusb_device_handle* handle, std::uint16_t word, std::uint16_t value) {
  const int length = libusb_control_transfer(handle, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, value, word,
                                             nullptr, 0, kTimeoutMs);
  return length < 0 ? length : 0;
}

std::uint16_t WordOf(const ft232r::Image& image, std::uint16_t word) {
  return static_cast<std::uint16_t>(image[2u * word] | (image[2u * word + 1] << 8));
}

// Reads the 64-word user area; on failure names the word in the detail.
FT_STATUS ReadImage(const Session& session, ft232r::Image& image, Stage stage) {
  for (std::uint16_t word = 0; word < kWords; ++word) {
    std::uint16_t value = 0;
    if (const int error = ReadWord(session.handle, word, value); error != 0) {
      return Fail(StatusOf(error, stage),
                  session.name + ": EEPROM word " + std::to_string(word) + " unreadable: " + UsbError(error));
    }
    image[2u * word] = static_cast<std::uint8_t>(value & 0xFF);
    image[2u * word + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return FT_OK;
}

// The commands libftdi's ftdi_write_eeprom sends before the first word: reset, modem status, latency timer.
FT_STATUS PrepareEepromWrite(const Session& session) {
  ftdi_context* ftdi = ftdi_new();
  if (!ftdi) return Fail(FT_INSUFFICIENT_RESOURCES, "libftdi context not created; nothing was written.");
  ftdi_set_usbdev(ftdi, session.handle);
  unsigned short modemStatus = 0;
  int result = ftdi_usb_reset(ftdi);
  if (result == 0) result = ftdi_poll_modem_status(ftdi, &modemStatus);
  if (result == 0) result = ftdi_set_latency_timer(ftdi, kLatencyBeforeWrite);
  const std::string said = result == 0 ? "" : ftdi_get_error_string(ftdi);
  ftdi_set_usbdev(ftdi, nullptr);  // the handle stays the session's
  ftdi_free(ftdi);
  if (result == 0) return FT_OK;
  return Fail(FT_EEPROM_WRITE_FAILED, session.name + ": libftdi " + said + "; nothing was written.");
}

FT_STATUS WriteImage(const Session& session, const ft232r::Image& image) {
  for (std::uint16_t word = 0; word < kWords; ++word) {
    if (const int error = WriteWord(session.handle, word, WordOf(image, word)); error != 0) {
      return Fail(StatusOf(error, Stage::Writing),
                  session.name + ": EEPROM write failed at word " + std::to_string(word) + ": " + UsbError(error));
    }
  }
  return FT_OK;
}

FT_STATUS VerifyImage(const Session& session, const ft232r::Image& written) {
  ft232r::Image readBack{};
  if (const FT_STATUS status = ReadImage(session, readBack, Stage::Writing); status != FT_OK) return status;
  for (std::uint16_t word = 0; word < kWords; ++word) {
    if (WordOf(readBack, word) == WordOf(written, word)) continue;
    Advise("The " + session.name +
           " did not keep what was written to its EEPROM, as a chip that is not a genuine "
           "FT232R may do. Unplug and replug it, then refresh to see what it holds now.");
    char detail[96];
    std::snprintf(detail, sizeof detail, ": EEPROM word %u reads 0x%04x after 0x%04x was written.", word,
                  WordOf(readBack, word), WordOf(written, word));
    return Fail(FT_EEPROM_WRITE_FAILED, session.name + detail);
  }
  return FT_OK;
}

bool HasTextBuffers(const TFT_Program_Data& record) {
  return record.Manufacturer && record.ManufacturerID && record.Description && record.SerialNumber;
}

// ---- devices arriving and leaving ----

// libusb hears of devices from udev's daemon; where none runs (a container, a rescue system) it
// would never hear of one, and the caller lists the devices instead. A umockdev testbed sends the
// announcements itself.
bool UdevAnnouncesDevices() { return access("/run/udev/control", F_OK) == 0 || std::getenv("UMOCKDEV_DIR") != nullptr; }

// libusb's hotplug events for FTDI's vendor id, on a context of their own that lives as long as
// the process. libusb hears of devices on a thread of its own and queues them; they are taken
// here, in the caller's thread, while it waits in poll() on libusb's descriptors and its own.
class PlugListener {
 public:
  PlugListener() = default;
  PlugListener(const PlugListener&) = delete;
  PlugListener& operator=(const PlugListener&) = delete;
  ~PlugListener() {
    if (!context_) return;
    if (registered_) libusb_hotplug_deregister_callback(context_, callback_);
    libusb_exit(context_);
  }

  // 0 or a libusb error.
  int Start() {
    if (!UdevAnnouncesDevices()) return LIBUSB_ERROR_NOT_SUPPORTED;
    if (const int error = libusb_init(&context_); error != 0) return error;
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) return LIBUSB_ERROR_NOT_SUPPORTED;
    const auto events =
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT);
    const int error =
        libusb_hotplug_register_callback(context_, events, LIBUSB_HOTPLUG_NO_FLAGS, kFtdiVendorId,
                                         LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, Heard, this, &callback_);
    registered_ = error == 0;
    return error;
  }

  bool Any() const { return arrivals_ > 0 || !departed_.empty(); }

  // Waits until an event was heard, the deadline passed or wakeFd became readable.
  int Wait(std::optional<std::chrono::steady_clock::time_point> deadline, int wakeFd) {
    while (!Any()) {
      std::vector<pollfd> watched = Descriptors();
      if (wakeFd >= 0) watched.push_back(pollfd{wakeFd, POLLIN, 0});
      const int ready = poll(watched.data(), watched.size(), MillisecondsUntil(deadline));
      if (ready < 0 && errno != EINTR) return LIBUSB_ERROR_IO;
      if (ready <= 0) return 0;  // the deadline, or a signal: the caller looks at why
      if (wakeFd >= 0 && watched.back().revents != 0) return 0;
      timeval now{0, 0};
      if (const int error = libusb_handle_events_timeout_completed(context_, &now, nullptr); error != 0) return error;
    }
    return 0;
  }

  void Take(DWORD* arrivals, DWORD* departedLocations, DWORD room, DWORD* departed) {
    *arrivals = std::exchange(arrivals_, 0);
    for (*departed = 0; *departed < room && !departed_.empty(); ++*departed) {
      departedLocations[*departed] = departed_.front();
      departed_.pop_front();
    }
  }

 private:
  static int LIBUSB_CALL Heard(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* self) {
    auto& listener = *static_cast<PlugListener*>(self);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
      ++listener.arrivals_;
    } else if (const std::optional<ListedDevice> listed = Listed(device)) {
      listener.departed_.push_back(LocationOf(*listed));
    }
    return 0;  // stay registered
  }

  std::vector<pollfd> Descriptors() const {
    std::vector<pollfd> watched;
    const libusb_pollfd** descriptors = libusb_get_pollfds(context_);
    for (const libusb_pollfd** each = descriptors; each && *each; ++each) {
      watched.push_back(pollfd{(*each)->fd, static_cast<short>((*each)->events), 0});
    }
    libusb_free_pollfds(descriptors);
    return watched;
  }

  static int MillisecondsUntil(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7FFFFFFF));
  }

  libusb_context* context_ = nullptr;
  libusb_hotplug_callback_handle callback_ = 0;
  bool registered_ = false;
  DWORD arrivals_ = 0;
  std::deque<DWORD> departed_;
};

// Listening from StartPlugEvents to StopPlugEvents, on the caller's thread.
PlugListener*& Listener() {
  static PlugListener* listener = nullptr;
  return listener;
}

// ---- the entry points ----

extern "C" {

FT_STATUS FTD2XX_API LibftdiListDevices(void* pArg1, void* pArg2, DWORD Flags) {
  if (Flags == FT_LIST_NUMBER_ONLY) {
    if (!pArg1) return Fail(FT_INVALID_PARAMETER, "No place for the device count.");
    return CountDevices(static_cast<DWORD*>(pArg1));
  }
  const DWORD what = Flags & ~FT_LIST_BY_INDEX;
  if (!(Flags & FT_LIST_BY_INDEX) || (what != FT_OPEN_BY_SERIAL_NUMBER && what != FT_OPEN_BY_DESCRIPTION)) {
    return Fail(FT_INVALID_PARAMETER, "Listing flags not supported.");
  }
  if (!pArg2) return Fail(FT_INVALID_PARAMETER, "No buffer for the device's text.");
  const auto index = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pArg1));
  return ListedString(index, what == FT_OPEN_BY_SERIAL_NUMBER, static_cast<char*>(pArg2));
}

FT_STATUS FTD2XX_API LibftdiOpen(int deviceNumber, FtHandle* pHandle) {
  if (!pHandle) return Fail(FT_INVALID_PARAMETER, "No place for the handle.");
  auto session = std::make_unique<Session>();
  if (const FT_STATUS status = OpenSession(deviceNumber, *session); status != FT_OK) return status;
  std::lock_guard lock(State().mutex);
  State().sessions.insert(session.get());
  *pHandle = session.release();
  return FT_OK;
}

FT_STATUS FTD2XX_API LibftdiClose(FtHandle ftHandle) {
  std::unique_ptr<Session> session = TakeSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  return FT_OK;
}

FT_STATUS FTD2XX_API LibftdiEeRead(FtHandle ftHandle, TFT_Program_Data* pData) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (!pData || !HasTextBuffers(*pData)) return Fail(FT_INVALID_PARAMETER, "No record or text buffers to fill.");
  if (session->release != kFt232rRelease) {
    char release[8];
    std::snprintf(release, sizeof release, "%04x", session->release);
    const std::string text = "The " + session->name + " is not an FT232R (its release number is " + release +
                             "); this program reads and writes only the EEPROM of an FT232R.";
    Advise(text);
    return Fail(FT_OTHER_ERROR, text);
  }
  // The image read whole or verified word by word on this handle is what the chip holds: only this
  // handle wrote to it since.
  ft232r::Image image{};
  if (session->image) {
    image = *session->image;
  } else if (const FT_STATUS status = ReadImage(*session, image, Stage::Reading); status != FT_OK) {
    return status;
  }
  ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return Fail(decoded.status, session->name + ": " + decoded.problem);
  ft232r::StoreInRecord(decoded.decoded, *pData);
  session->image = image;
  session->asRead = std::move(decoded.decoded);
  return FT_OK;
}

FT_STATUS FTD2XX_API LibftdiEeProgram(FtHandle ftHandle, TFT_Program_Data* pData) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (!pData || !HasTextBuffers(*pData)) return Fail(FT_INVALID_PARAMETER, "No record or text buffers to write.");
  if (!session->image) {
    return Fail(FT_OTHER_ERROR, "No EEPROM image was read whole on this handle; nothing was written.");
  }
  const ft232r::Image asRead = *session->image;
  const ft232r::EncodeResult unchanged = ft232r::Encode(asRead, session->asRead.data, session->asRead.strings);
  if (unchanged.status != FT_OK || unchanged.image != asRead) {
    return Fail(FT_OTHER_ERROR, session->name + ": the EEPROM as read cannot be reproduced byte for byte (" +
                                    unchanged.problem + "); nothing was written.");
  }
  const ft232r::EncodeResult wanted = ft232r::Encode(asRead, *pData, ft232r::StringsOfRecord(*pData));
  if (wanted.status != FT_OK) return Fail(wanted.status, wanted.problem + " Nothing was written.");
  if (wanted.image == asRead) return FT_OK;

  if (const FT_STATUS status = PrepareEepromWrite(*session); status != FT_OK) return status;
  session->preparedForWords = true;
  session->image.reset();  // unknown until the whole image is read back
  if (const FT_STATUS status = WriteImage(*session, wanted.image); status != FT_OK) return status;
  if (const FT_STATUS status = VerifyImage(*session, wanted.image); status != FT_OK) return status;
  ft232r::DecodeResult now = ft232r::Decode(wanted.image);
  if (now.status == FT_OK) {
    session->image = wanted.image;
    session->asRead = std::move(now.decoded);
  }
  return FT_OK;
}

// A word of the image read whole or verified on this handle is answered from it: nothing but this
// handle wrote the EEPROM since. The chip's factory words beyond (its chip ID) come from the chip.
FT_STATUS FTD2XX_API LibftdiReadEe(FtHandle ftHandle, DWORD dwWordOffset, WORD* lpwValue) {
  constexpr DWORD kWordsWithFactoryArea = 0x80;
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (!lpwValue || dwWordOffset >= kWordsWithFactoryArea) return Fail(FT_INVALID_PARAMETER, "No such EEPROM word.");
  const auto word = static_cast<std::uint16_t>(dwWordOffset);
  if (session->image && word < kWords) {
    *lpwValue = WordOf(*session->image, word);
    return FT_OK;
  }
  if (const int error = ReadWord(session->handle, word, *lpwValue); error != 0) {
    return Fail(StatusOf(error, Stage::Reading),
                session->name + ": EEPROM word " + std::to_string(word) + " unreadable: " + UsbError(error));
  }
  return FT_OK;
}

FT_STATUS FTD2XX_API LibftdiWriteEe(FtHandle ftHandle, DWORD dwWordOffset, WORD wValue) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (dwWordOffset >= kWords) return Fail(FT_INVALID_PARAMETER, "No such EEPROM word.");
  if (!session->preparedForWords) {
    if (const FT_STATUS status = PrepareEepromWrite(*session); status != FT_OK) return status;
    session->preparedForWords = true;
  }
  session->image.reset();
  const auto word = static_cast<std::uint16_t>(dwWordOffset);
  if (const int error = WriteWord(session->handle, word, wValue); error != 0) {
    return Fail(StatusOf(error, Stage::Writing),
                session->name + ": EEPROM write failed at word " + std::to_string(word) + ": " + UsbError(error));
  }
  return FT_OK;
}

// A USB port reset: the chip enumerates again with what its EEPROM now holds. When it comes back
// as another device the handle is gone, which is what was asked for.
FT_STATUS FTD2XX_API LibftdiCyclePort(FtHandle ftHandle) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  const int error = libusb_reset_device(session->handle);
  if (error == 0 || error == LIBUSB_ERROR_NOT_FOUND) return FT_OK;
  return Fail(StatusOf(error, Stage::Opening), session->name + ": port reset failed: " + UsbError(error));
}

FT_STATUS FTD2XX_API LibftdiCreateDeviceInfoList(DWORD* lpdwNumDevs) {
  if (!lpdwNumDevs) return Fail(FT_INVALID_PARAMETER, "No place for the count.");
  return CreateInfoList(lpdwNumDevs);
}

FT_STATUS FTD2XX_API LibftdiGetDeviceInfoDetail(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType, DWORD* lpdwID,
                                                DWORD* lpdwLocId, void* lpSerialNumber, void* lpDescription,
                                                FtHandle* pftHandle) {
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
  *pftHandle = nullptr;
  return FT_OK;
}

FT_STATUS StartLibusbPlugEvents() {
  if (Listener()) return FT_OK;
  auto listener = std::make_unique<PlugListener>();
  if (const int error = listener->Start(); error != 0) {
    const std::string why = UdevAnnouncesDevices() ? UsbError(error) : "udev is not running (no /run/udev/control)";
    Advise("libusb cannot tell when a device is plugged in: " + why + ".");
    return Fail(StatusOf(error, Stage::Listing), "libusb cannot tell when devices are plugged in: " + why);
  }
  Listener() = listener.release();
  return FT_OK;
}

FT_STATUS WaitForLibusbPlugEvents(DWORD timeoutMs, int wakeFd, DWORD* arrivals, DWORD* departedLocations, DWORD room,
                                  DWORD* departed) {
  if (!arrivals || !departed || (room > 0 && !departedLocations))
    return Fail(FT_INVALID_PARAMETER, "No place for the events.");
  *arrivals = *departed = 0;
  if (!Listener()) return Fail(FT_OTHER_ERROR, "Not listening for devices.");
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeoutMs != kWaitWithoutLimit)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  if (const int error = Listener()->Wait(deadline, wakeFd); error != 0) {
    return Fail(StatusOf(error, Stage::Listing), "Waiting for devices failed: " + UsbError(error));
  }
  Listener()->Take(arrivals, departedLocations, room, departed);
  return FT_OK;
}

void StopLibusbPlugEvents() { delete std::exchange(Listener(), nullptr); }

}  // extern "C"

}  // namespace

FtEntryPoints LibftdiEntryPoints() {
  FtEntryPoints entry;
  entry.FT_ListDevices = LibftdiListDevices;
  entry.FT_GetNumDevices = LibftdiListDevices;
  entry.FT_Open = LibftdiOpen;
  entry.FT_Close = LibftdiClose;
  entry.FT_EE_Read = LibftdiEeRead;
  entry.FT_EE_Program = LibftdiEeProgram;
  entry.FT_ReadEE = LibftdiReadEe;
  entry.FT_WriteEE = LibftdiWriteEe;
  entry.FT_CyclePort = LibftdiCyclePort;
  entry.FT_CreateDeviceInfoList = LibftdiCreateDeviceInfoList;
  entry.FT_GetDeviceInfoDetail = LibftdiGetDeviceInfoDetail;
  entry.StartPlugEvents = StartLibusbPlugEvents;
  entry.WaitForPlugEvents = WaitForLibusbPlugEvents;
  entry.StopPlugEvents = StopLibusbPlugEvents;
  return entry;
}

std::string LibftdiBackendProblem() {
  UsbContext context;
  return context.status() == 0 ? std::string() : "libusb could not be started: " + UsbError(context.status());
}

std::string LibftdiBackendName() {
  const ftdi_version_info version = ftdi_get_library_version();
  const libusb_version* usb = libusb_get_version();
  return std::string("libftdi ") + version.version_str + " / libusb " + std::to_string(usb->major) + "." +
         std::to_string(usb->minor) + "." + std::to_string(usb->micro);
}

std::string TakeLibftdiAdvice() {
  std::lock_guard lock(State().mutex);
  std::string advice;
  for (const std::string& piece : State().pendingAdvice) advice += (advice.empty() ? "" : "\n") + piece;
  State().pendingAdvice.clear();
  return advice;
}

std::string LibftdiLastProblem() {
  std::lock_guard lock(State().mutex);
  return State().lastProblem;
}
