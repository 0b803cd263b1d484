#include "device/libftdi/sessions.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

namespace libftdi_backend {

namespace {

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

}  // namespace

Session* OpenedHere(const ListedDevice& listed) {
  std::lock_guard lock(State().mutex);
  const auto found = std::find_if(State().sessions.begin(), State().sessions.end(),
                                  [&](const Session* session) { return session->name == listed.Name(); });
  return found == State().sessions.end() ? nullptr : *found;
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

namespace {

// Opens the device of the listing that `chosen` picks (null: none, with why) and claims its serial
// interface.
template <typename Choice>
FT_STATUS OpenChosen(Session& session, Choice chosen) {
  UsbContext context;
  if (context.status() != 0) return Fail(StatusOf(context.status(), Stage::Opening), UsbError(context.status()));
  FtdiDeviceList list(context.get());
  if (list.status() != 0) return Fail(StatusOf(list.status(), Stage::Opening), UsbError(list.status()));
  std::string none;
  const ListedDevice* listed = chosen(list, none);
  if (!listed) return Fail(FT_DEVICE_NOT_FOUND, none);
  // As with the vendor's driver a device is open on one handle at a time (Linux refuses a second
  // claim of its interface as well).
  if (OpenedHere(*listed)) return Fail(FT_DEVICE_NOT_OPENED, listed->Name() + " is open on another handle already.");
  session.name = listed->Name();
  session.release = listed->descriptor.bcdDevice;
  if (const FT_STATUS status = OpenListed(*listed, session.handle); status != FT_OK) return status;
  session.context = context.release();  // the handle lives in this context
  return ClaimSerialInterface(session);
}

}  // namespace

FT_STATUS OpenSession(int deviceNumber, Session& session) {
  return OpenChosen(session, [&](const FtdiDeviceList& list, std::string& none) -> const ListedDevice* {
    if (deviceNumber >= 0 && static_cast<std::size_t>(deviceNumber) < list.size()) {
      return &list[static_cast<std::size_t>(deviceNumber)];
    }
    none = "No device at index " + std::to_string(deviceNumber) + ".";
    return nullptr;
  });
}

// The location is the bus and port path the listing numbers, so the device at that path is
// opened, never the one at an index.
FT_STATUS OpenSessionAt(DWORD location, Session& session) {
  return OpenChosen(session, [&](const FtdiDeviceList& list, std::string& none) -> const ListedDevice* {
    for (std::size_t index = 0; index < list.size(); ++index) {
      if (LocationOf(list[index]) == location) return &list[index];
    }
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(location));
    none = std::string("No device at location ") + text + ".";
    return nullptr;
  });
}

}  // namespace libftdi_backend
