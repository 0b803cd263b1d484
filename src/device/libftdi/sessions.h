// A device opened through the backend: its libusb handle with the serial interface claimed, and
// the EEPROM image last read or verified on it.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "device/ft232r_image.h"
#include "device/ftd2xx.h"
#include "device/libftdi/backend_state.h"
#include "device/libftdi/usb_devices.h"

namespace libftdi_backend {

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

// The session of this process that has the device open; null where none has.
Session* OpenedHere(const ListedDevice& listed);
Session* FindSession(FtHandle handle);
std::unique_ptr<Session> TakeSession(FtHandle handle);
// Opens the device at deviceNumber of the listing and claims its serial interface.
FT_STATUS OpenSession(int deviceNumber, Session& session);
// Opens the device at a location id (see LocationOf), wherever it is in the listing now, and claims
// its serial interface; FT_DEVICE_NOT_FOUND where no device is there.
FT_STATUS OpenSessionAt(DWORD location, Session& session);

}  // namespace libftdi_backend
