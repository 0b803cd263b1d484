// Emulated FT232R devices on the real USB stack: umockdev fakes sysfs and /dev/bus/usb for an
// unmodified libusb, and answers the usbfs ioctls of each plugged device with an EmulatedFt232r.
// The process must run under umockdev's preload library (umockdev-wrapper).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "usb/emulated_ft232r.h"

namespace usbtest {

struct PlugPlace {
  int bus = 1;
  std::string port = "1";  // port path below the root hub, e.g. "2" or "1.3" (through the hub at 1)
};

class UsbTestbed {
 public:
  UsbTestbed();
  ~UsbTestbed();
  UsbTestbed(const UsbTestbed&) = delete;
  UsbTestbed& operator=(const UsbTestbed&) = delete;

  // True when umockdev's preload library is active in this process.
  static bool Available();

  // Plugging in and unplugging announce the device with a uevent ("add", "remove"), as the kernel
  // does, so that libusb's hotplug events see it; both may be done while a program runs.
  EmulatedFt232r& Plug(const EepromImage& eeprom, const ChipOptions& options = {}, const PlugPlace& place = {});
  // The chip leaves the bus: every later request on its device node fails with ENODEV.
  void Unplug(const EmulatedFt232r& chip);
  // Makes the device node of a plugged device unreadable, as without a udev rule.
  void DenyAccess(const EmulatedFt232r& chip);
  // Each plugged device's usbfs ioctls seen so far, by name (for diagnostics).
  std::vector<std::string> UnhandledIoctls() const;

  struct Device;
  // The kernel's answer to a reset that changed the device's identity: the device node goes (every
  // later request on it fails with ENODEV) and the chip is enumerated anew on the same port, at the
  // next address, with the descriptors it has now.
  void Reenumerate(Device& device);
  // The device leaves the bus: its node goes and a "remove" uevent announces it.
  void Disconnect(Device& device);

 private:
  void EnsureRootHub(int bus);
  void EnsureHubs(int bus, const std::string& port);
  Device& AddNode(EmulatedFt232r& chip, int bus, const std::string& port);
  int TakeAddress(int bus);
  void ReleaseNode(Device& device);
  std::string DeviceNode(const Device& device) const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Drops the file-permission override of a root process on this thread while in scope, so that
// an unreadable device node refuses root too.
class WithoutFileOverride {
 public:
  WithoutFileOverride();
  ~WithoutFileOverride();
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;

 private:
  bool dropped_ = false;
  unsigned effective_[2] = {0, 0};
};

}  // namespace usbtest
