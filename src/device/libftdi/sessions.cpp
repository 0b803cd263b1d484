#include "device/libftdi/sessions.h"

#include <algorithm>
#include <mutex>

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

}  // namespace libftdi_backend
