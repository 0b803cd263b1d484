// The attached devices of FTDI's vendor id as libusb lists them, and how one is opened.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "device/ftd2xx.h"

namespace libftdi_backend {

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

std::optional<ListedDevice> Listed(libusb_device* device);

// Every attached device of FTDI's vendor id, in listing order.
class FtdiDeviceList {
 public:
  explicit FtdiDeviceList(libusb_context* context);
  ~FtdiDeviceList();
  FtdiDeviceList(const FtdiDeviceList&) = delete;
  FtdiDeviceList& operator=(const FtdiDeviceList&) = delete;

  int status() const { return status_; }
  std::size_t size() const { return devices_.size(); }
  const ListedDevice& operator[](std::size_t index) const { return devices_[index]; }

 private:
  void Add(libusb_device* device);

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

void AdviseOnOpenFailure(int error, const std::string& name);
// Opens a listed device and reports a failure with its status and advice.
FT_STATUS OpenListed(const ListedDevice& listed, libusb_device_handle*& handle);

// The location id, one for each port path: where it fits, as the vendor library numbers
// locations, the bus, then the port path one hex digit per port (0x1234: bus 1, ports 2.3.4);
// 0x80000000 and on for a path that does not fit.
DWORD LocationOf(const ListedDevice& listed);

}  // namespace libftdi_backend
