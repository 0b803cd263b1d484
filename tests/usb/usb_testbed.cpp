#include "usb/usb_testbed.h"

#include <linux/capability.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace usbtest {

// One device node: a chip as enumerated at one address. A chip enumerated anew gets a new node.
struct UsbTestbed::Device {
  UsbTestbed* testbed = nullptr;
  EmulatedFt232r* chip = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  int bus = 1;
  int address = 2;
  std::string port;
  std::string syspath;
  std::atomic<bool> gone{false};  // disconnected: every request but reaping fails with ENODEV
  std::mutex mutex;
  std::deque<UMockdevIoctlData*> reapable;  // completed URBs, in order, until the client reaps them
  std::vector<std::string> unhandled;
};

struct UsbTestbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  std::map<int, int> nextAddress;  // by bus
  std::set<std::string> hubs;      // the kernel's names of the hubs between root hubs and devices ("1-2.3")
  std::vector<std::unique_ptr<EmulatedFt232r>> chips;
  mutable std::mutex mutex;  // devices grow on umockdev's thread when a reset enumerates a chip anew
  std::vector<std::unique_ptr<Device>> devices;
  std::vector<std::thread> returns;  // chips that come back a while after their port reset
};

namespace {

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t b : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", b);
    text += digits;
  }
  return text;
}

std::string Padded(int number) {
  char text[8];
  std::snprintf(text, sizeof text, "%03d", number);
  return text;
}

std::string RootHubPath(int bus) { return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus); }

// Attributes libusb reads from sysfs end with a newline, as the kernel writes them.
std::string UsbDeviceRecord(const std::string& path, int bus, int address, const std::vector<std::uint8_t>& descriptors,
                            const std::string& extra) {
  const std::string node = "bus/usb/" + Padded(bus) + "/" + Padded(address);
  return "P: " + path + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
         "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nE: BUSNUM=" + Padded(bus) + "\nE: DEVNUM=" + Padded(address) +
         "\nA: busnum=" + std::to_string(bus) + "\\n\nA: devnum=" + std::to_string(address) +
         "\\n\nA: speed=12\\n\nA: bConfigurationValue=1\\n\nA: bNumConfigurations=1\\n\n" + extra +
         "H: descriptors=" + Hex(descriptors) + "\n\n";
}

// A sysfs attribute's value in a umockdev record: C escapes, ending with the kernel's newline.
std::string RecordValue(const std::string& text) {
  std::string value;
  char octal[6];
  for (unsigned char c : text) {
    if (c == '\\') {
      value += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(octal, sizeof octal, "\\%03o", c);
      value += octal;
    } else {
      value.push_back(static_cast<char>(c));
    }
  }
  return value + "\\n";
}

// The strings the kernel read at enumeration, as it shows them in sysfs.
std::string StringAttributes(const EmulatedFt232r& chip) {
  std::string attributes;
  const char* names[] = {nullptr, "manufacturer", "product", "serial"};
  for (std::uint8_t index = 1; index <= 3; ++index) {
    if (const std::optional<std::string> text = chip.SysfsString(index)) {
      attributes += std::string("A: ") + names[index] + "=" + RecordValue(*text) + "\n";
    }
  }
  return attributes;
}

void Complete(UMockdevIoctlClient* client, int error) {
  umockdev_ioctl_client_complete(client, error == 0 ? 0 : -1, error);
}

UMockdevIoctlData* Resolve(UMockdevIoctlData* data, std::size_t offset, std::size_t length) {
  GError* error = nullptr;
  UMockdevIoctlData* resolved = umockdev_ioctl_data_resolve(data, offset, length, &error);
  if (error) g_error_free(error);
  return resolved;
}

void Put(UMockdevIoctlData* data, std::size_t offset, const void* bytes, std::size_t length) {
  umockdev_ioctl_data_update(data, offset, static_cast<guint8*>(const_cast<void*>(bytes)), static_cast<gint>(length));
}

template <typename Struct>
Struct Get(UMockdevIoctlData* data) {
  Struct value{};
  std::memcpy(&value, data->data, std::min(sizeof value, static_cast<std::size_t>(data->data_len)));
  return value;
}

void SubmitUrb(UsbTestbed::Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
  if (!urbData) return Complete(client, EFAULT);
  usbdevfs_urb urb = Get<usbdevfs_urb>(urbData);
  if (urb.type != USBDEVFS_URB_TYPE_CONTROL || urb.buffer_length < 8) {
    g_object_unref(urbData);
    return Complete(client, EINVAL);
  }
  UMockdevIoctlData* buffer =
      Resolve(urbData, offsetof(usbdevfs_urb, buffer), static_cast<std::size_t>(urb.buffer_length));
  if (!buffer) {
    g_object_unref(urbData);
    return Complete(client, EFAULT);
  }
  const std::uint8_t* bytes = buffer->data;
  SetupPacket setup{bytes[0], bytes[1], static_cast<std::uint16_t>(bytes[2] | bytes[3] << 8),
                    static_cast<std::uint16_t>(bytes[4] | bytes[5] << 8),
                    static_cast<std::uint16_t>(bytes[6] | bytes[7] << 8)};
  if (const std::function<void()> action = device.chip->ActionBefore(setup)) action();
  if (device.chip->PulledOutBy(setup)) {
    g_object_unref(buffer);
    g_object_unref(urbData);
    device.testbed->Disconnect(device);
    return Complete(client, ENODEV);
  }
  std::vector<std::uint8_t> reply(static_cast<std::size_t>(urb.buffer_length) - 8);
  const TransferResult result = device.chip->Control(setup, reply.data(), reply.size());
  if ((setup.requestType & 0x80) && result.actualLength > 0) Put(buffer, 8, reply.data(), result.actualLength);
  g_object_unref(buffer);
  const int status = result.status;
  const int actualLength = static_cast<int>(result.actualLength);
  Put(urbData, offsetof(usbdevfs_urb, status), &status, sizeof status);
  Put(urbData, offsetof(usbdevfs_urb, actual_length), &actualLength, sizeof actualLength);
  {
    std::lock_guard lock(device.mutex);
    device.reapable.push_back(urbData);
  }
  Complete(client, 0);
}

// Completed URBs can still be reaped after a disconnect, as on Linux.
void ReapUrb(UsbTestbed::Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* urbData = nullptr;
  {
    std::lock_guard lock(device.mutex);
    if (!device.reapable.empty()) {
      urbData = device.reapable.front();
      device.reapable.pop_front();
    }
  }
  if (!urbData) return Complete(client, device.gone ? ENODEV : EAGAIN);
  UMockdevIoctlData* slot = Resolve(arg, 0, sizeof(void*));
  if (slot) {
    umockdev_ioctl_data_set_ptr(slot, 0, urbData);
    g_object_unref(slot);
  }
  g_object_unref(urbData);
  Complete(client, slot ? 0 : EFAULT);
}

void GetDriver(UsbTestbed::Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_getdriver));
  if (!data) return Complete(client, EFAULT);
  usbdevfs_getdriver request = Get<usbdevfs_getdriver>(data);
  const std::string driver = device.chip->Driver();
  if (request.interface != 0 || driver.empty()) {
    g_object_unref(data);
    return Complete(client, ENODATA);
  }
  std::snprintf(request.driver, sizeof request.driver, "%s", driver.c_str());
  Put(data, 0, &request, sizeof request);
  g_object_unref(data);
  Complete(client, 0);
}

void DisconnectClaim(UsbTestbed::Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_disconnect_claim));
  if (!data) return Complete(client, EFAULT);
  const usbdevfs_disconnect_claim request = Get<usbdevfs_disconnect_claim>(data);
  g_object_unref(data);
  if (request.interface != 0) return Complete(client, EINVAL);
  Complete(client, device.chip->Claim(true));
}

void DriverIoctl(UsbTestbed::Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof(usbdevfs_ioctl));
  if (!data) return Complete(client, EFAULT);
  const usbdevfs_ioctl request = Get<usbdevfs_ioctl>(data);
  g_object_unref(data);
  if (request.ifno != 0) return Complete(client, EINVAL);
  if (request.ioctl_code == static_cast<int>(USBDEVFS_DISCONNECT)) {
    return Complete(client, device.chip->DisconnectKernelDriver());
  }
  if (request.ioctl_code == static_cast<int>(USBDEVFS_CONNECT))
    return Complete(client, device.chip->ConnectKernelDriver());
  Complete(client, ENOTTY);
}

void InterfaceIoctl(UsbTestbed::Device& device, UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool claim) {
  UMockdevIoctlData* data = Resolve(arg, 0, sizeof(unsigned int));
  if (!data) return Complete(client, EFAULT);
  const unsigned int interface = Get<unsigned int>(data);
  g_object_unref(data);
  if (interface != 0) return Complete(client, EINVAL);
  Complete(client, claim ? device.chip->Claim(false) : device.chip->Release());
}

gboolean HandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer userData) {
  auto& device = *static_cast<UsbTestbed::Device*>(userData);
  UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
  const unsigned long request = umockdev_ioctl_client_get_request(client);
  if (device.gone && request != USBDEVFS_REAPURB && request != USBDEVFS_REAPURBNDELAY) {
    Complete(client, ENODEV);
    return TRUE;
  }
  switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
      UMockdevIoctlData* data = Resolve(arg, 0, sizeof(std::uint32_t));
      if (!data) return (Complete(client, EFAULT), TRUE);
      const std::uint32_t capabilities = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_NO_PACKET_SIZE_LIM;
      Put(data, 0, &capabilities, sizeof capabilities);
      g_object_unref(data);
      Complete(client, 0);
      break;
    }
    case USBDEVFS_SUBMITURB:
      SubmitUrb(device, client, arg);
      break;
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
      ReapUrb(device, client, arg);
      break;
    case USBDEVFS_DISCARDURB:  // every URB completes at once; nothing is left to cancel
      Complete(client, EINVAL);
      break;
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
      InterfaceIoctl(device, client, arg, request == USBDEVFS_CLAIMINTERFACE);
      break;
    case USBDEVFS_DISCONNECT_CLAIM:
      DisconnectClaim(device, client, arg);
      break;
    case USBDEVFS_RESET: {
      const int answer = device.chip->PortReset();
      if (answer == ENODEV) device.testbed->Reenumerate(device);
      Complete(client, answer);
      break;
    }
    case USBDEVFS_GETDRIVER:
      GetDriver(device, client, arg);
      break;
    case USBDEVFS_IOCTL:
      DriverIoctl(device, client, arg);
      break;
    default: {
      char name[32];
      std::snprintf(name, sizeof name, "0x%lx", request);
      std::lock_guard lock(device.mutex);
      device.unhandled.push_back(name);
      Complete(client, ENOTTY);
    }
  }
  return TRUE;
}

std::vector<std::uint8_t> RootHubDescriptors() {
  return {18,   0x01, 0x00, 0x02, 0x09, 0x00, 0x00, 0x40, 0x6B, 0x1D, 0x02, 0x00, 0x01, 0x06,
          0x03, 0x02, 0x01, 0x01, 9,    0x02, 25,   0,    1,    1,    0,    0xE0, 0,  // configuration
          9,    0x04, 0,    0,    1,    0x09, 0,    0,    0,                          // hub interface
          7,    0x05, 0x81, 0x03, 4,    0,    12};                                    // status change
}

}  // namespace

UsbTestbed::UsbTestbed() : impl_(std::make_unique<Impl>()) { impl_->testbed = umockdev_testbed_new(); }

UsbTestbed::~UsbTestbed() {
  std::vector<std::thread> returns;
  {
    std::lock_guard lock(impl_->mutex);
    returns.swap(impl_->returns);
  }
  for (std::thread& back : returns) back.join();
  std::lock_guard lock(impl_->mutex);
  for (auto& device : impl_->devices) ReleaseNode(*device);
  g_object_unref(impl_->testbed);
}

bool UsbTestbed::Available() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload && std::strstr(preload, "libumockdev-preload");
}

// Addresses are handed out in turn and wrap after 127, as the kernel does; a node that went away
// at the address handed out again is let go first.
int UsbTestbed::TakeAddress(int bus) {
  constexpr int kFirstAddress = 2, kLastAddress = 127;  // 1 is the root hub
  std::lock_guard lock(impl_->mutex);
  int& next = impl_->nextAddress[bus];
  const int address = next;
  next = next == kLastAddress ? kFirstAddress : next + 1;
  auto& devices = impl_->devices;
  const auto gone = std::find_if(devices.begin(), devices.end(), [&](const std::unique_ptr<Device>& device) {
    return device->gone && device->bus == bus && device->address == address;
  });
  if (gone != devices.end()) {
    ReleaseNode(**gone);
    devices.erase(gone);
  }
  return address;
}

void UsbTestbed::ReleaseNode(Device& device) {
  GError* error = nullptr;
  umockdev_testbed_detach_ioctl(impl_->testbed, DeviceNode(device).c_str(), &error);
  if (error) g_error_free(error);
  for (UMockdevIoctlData* urb : device.reapable) g_object_unref(urb);
  g_object_unref(device.handler);
}

std::string UsbTestbed::DeviceNode(const Device& device) const {
  return "/dev/bus/usb/" + Padded(device.bus) + "/" + Padded(device.address);
}

void UsbTestbed::EnsureRootHub(int bus) {
  if (impl_->nextAddress.count(bus)) return;
  impl_->nextAddress[bus] = 2;
  GError* error = nullptr;
  const std::string record = UsbDeviceRecord(RootHubPath(bus), bus, 1, RootHubDescriptors(), "");
  if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("root hub not added: " + message);
  }
}

// The hubs a port path goes through ("1.3.2": the hubs at 1 and 1.3), so that libusb finds each
// device's parent and gives its whole port path.
void UsbTestbed::EnsureHubs(int bus, const std::string& port) {
  for (std::size_t dot = port.find('.'); dot != std::string::npos; dot = port.find('.', dot + 1)) {
    const std::string name = std::to_string(bus) + "-" + port.substr(0, dot);
    if (!impl_->hubs.insert(name).second) continue;
    GError* error = nullptr;
    const std::string record =
        UsbDeviceRecord(RootHubPath(bus) + "/" + name, bus, TakeAddress(bus), RootHubDescriptors(), "");
    if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error)) {
      const std::string message = error ? error->message : "unknown error";
      if (error) g_error_free(error);
      throw std::runtime_error("hub not added: " + message);
    }
  }
}

EmulatedFt232r& UsbTestbed::Plug(const EepromImage& eeprom, const ChipOptions& options, const PlugPlace& place) {
  EnsureRootHub(place.bus);
  EnsureHubs(place.bus, place.port);
  impl_->chips.push_back(std::make_unique<EmulatedFt232r>(eeprom, options));
  EmulatedFt232r& chip = *impl_->chips.back();
  AddNode(chip, place.bus, place.port);
  return chip;
}

void UsbTestbed::Reenumerate(Device& device) {
  Disconnect(device);
  const std::chrono::milliseconds away = device.chip->AwayAfterReset();
  if (away.count() == 0) {
    AddNode(*device.chip, device.bus, device.port);
    return;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->returns.emplace_back([this, away, chip = device.chip, bus = device.bus, port = device.port] {
    std::this_thread::sleep_for(away);
    AddNode(*chip, bus, port);
  });
}

// The kernel announces a removal while the device's sysfs entry still holds what a listener
// reads from it, then drops the entry.
void UsbTestbed::Disconnect(Device& device) {
  device.gone = true;
  // A listener hears of the removal only once the kernel has dropped the entry; here the entry
  // must stay for the announcement, so what a listing reads from it goes first.
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  for (const char* attribute : {"manufacturer", "product", "serial"}) {
    std::remove((std::string(root) + device.syspath + "/" + attribute).c_str());
  }
  g_free(root);
  umockdev_testbed_uevent(impl_->testbed, device.syspath.c_str(), "remove");
  umockdev_testbed_remove_device(impl_->testbed, device.syspath.c_str());
}

void UsbTestbed::Unplug(const EmulatedFt232r& chip) {
  Device* present = nullptr;
  {
    std::lock_guard lock(impl_->mutex);
    for (const auto& device : impl_->devices) {
      if (device->chip == &chip && !device->gone) present = device.get();
    }
  }
  if (!present) throw std::runtime_error("the chip is not plugged in");
  Disconnect(*present);
}

UsbTestbed::Device& UsbTestbed::AddNode(EmulatedFt232r& chip, int bus, const std::string& port) {
  auto device = std::make_unique<Device>();
  device->testbed = this;
  device->chip = &chip;
  device->bus = bus;
  device->port = port;
  device->address = TakeAddress(bus);

  std::vector<std::uint8_t> descriptors = device->chip->DeviceDescriptor();
  const std::vector<std::uint8_t> configuration = device->chip->ConfigurationDescriptor();
  descriptors.insert(descriptors.end(), configuration.begin(), configuration.end());
  char ids[96];
  std::snprintf(ids, sizeof ids, "A: idVendor=%04x\\n\nA: idProduct=%04x\\n\n", device->chip->VendorId(),
                device->chip->ProductId());
  const std::string path = RootHubPath(bus) + "/" + std::to_string(bus) + "-" + port;
  device->syspath = "/sys" + path;
  const std::string record =
      UsbDeviceRecord(path, bus, device->address, descriptors, ids + StringAttributes(*device->chip));
  // The node answers before the device is announced ("add"), as the kernel's does by the time
  // udev tells anyone of it.
  GError* error = nullptr;
  device->handler = umockdev_ioctl_base_new();
  g_signal_connect(device->handler, "handle-ioctl", G_CALLBACK(HandleIoctl), device.get());
  if (!umockdev_testbed_attach_ioctl(impl_->testbed, DeviceNode(*device).c_str(), device->handler, &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("ioctl handler not attached: " + message);
  }
  if (!umockdev_testbed_add_from_string(impl_->testbed, record.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    throw std::runtime_error("device not added: " + message);
  }
  std::lock_guard lock(impl_->mutex);
  impl_->devices.push_back(std::move(device));
  return *impl_->devices.back();
}

void UsbTestbed::DenyAccess(const EmulatedFt232r& chip) {
  std::lock_guard lock(impl_->mutex);
  for (const auto& device : impl_->devices) {
    if (device->chip != &chip || device->gone) continue;
    gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
    const std::string node = std::string(root) + DeviceNode(*device);
    g_free(root);
    if (::chmod(node.c_str(), 0) != 0) throw std::runtime_error("cannot change mode of " + node);
  }
}

std::vector<std::string> UsbTestbed::UnhandledIoctls() const {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> all;
  for (const auto& device : impl_->devices) {
    std::lock_guard lock(device->mutex);
    all.insert(all.end(), device->unhandled.begin(), device->unhandled.end());
  }
  return all;
}

namespace {

constexpr unsigned kOverrides = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER);

bool Capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capget, &header, data) == 0;
}

bool SetCapabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

WithoutFileOverride::WithoutFileOverride() {
  __user_cap_data_struct data[2]{};
  if (!Capabilities(data)) return;
  effective_[0] = data[0].effective;
  effective_[1] = data[1].effective;
  data[0].effective &= ~kOverrides;
  dropped_ = SetCapabilities(data);
}

WithoutFileOverride::~WithoutFileOverride() {
  if (!dropped_) return;
  __user_cap_data_struct data[2]{};
  if (!Capabilities(data)) return;
  data[0].effective = effective_[0];
  data[1].effective = effective_[1];
  SetCapabilities(data);
}

}  // namespace usbtest
