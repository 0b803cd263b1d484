#include "device/libftdi/plug_events.h"

#include <libusb.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "device/libftdi/backend_state.h"
#include "device/libftdi/usb_devices.h"

namespace libftdi_backend {

namespace {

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

}  // namespace

FT_STATUS StartPlugEvents() {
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

FT_STATUS WaitForPlugEvents(DWORD timeoutMs, int wakeFd, DWORD* arrivals, DWORD* departedLocations, DWORD room,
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

void StopPlugEvents() { delete std::exchange(Listener(), nullptr); }

}  // namespace libftdi_backend
