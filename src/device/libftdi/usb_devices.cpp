#include "device/libftdi/usb_devices.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "device/libftdi/backend_state.h"
#include "device/libftdi/libftdi_backend.h"

namespace libftdi_backend {

namespace {

bool ListedBefore(const ListedDevice& a, const ListedDevice& b) {
  if (a.bus != b.bus) return a.bus < b.bus;
  if (a.ports != b.ports) return a.ports < b.ports;
  return a.address < b.address;
}

}  // namespace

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

// Where it fits, the vendor's numbering: buses and ports count from 1, so such a number has no
// digit 0 and no two paths share one; it has at most seven digits (a bus up to 15, up to six
// ports up to 15). USB allows seven levels of ports numbered up to 255, more than 32 bits can
// hold, so any other path is given a number of its own for as long as this process runs:
// 0x80000000 and on, in the order the paths were first seen, which no vendor-style number
// reaches. A watch then tells every two ports apart, also ports 15 and 16 of one hub, or two
// devices that differ only seven hubs deep.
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

FtdiDeviceList::FtdiDeviceList(libusb_context* context) {
  const ssize_t count = libusb_get_device_list(context, &all_);
  status_ = count < 0 ? static_cast<int>(count) : 0;
  for (ssize_t i = 0; i < count; ++i) Add(all_[i]);
  std::sort(devices_.begin(), devices_.end(), ListedBefore);
}

FtdiDeviceList::~FtdiDeviceList() {
  if (all_) libusb_free_device_list(all_, 1);
}

void FtdiDeviceList::Add(libusb_device* device) {
  std::optional<ListedDevice> listed = Listed(device);
  if (listed && listed->descriptor.idVendor == kFtdiVendorId) devices_.push_back(*listed);
}

}  // namespace libftdi_backend
