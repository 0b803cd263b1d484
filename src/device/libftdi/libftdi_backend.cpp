#include "device/libftdi/libftdi_backend.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "device/libftdi/backend_state.h"
#include "device/libftdi/device_listing.h"
#include "device/libftdi/eeprom_access.h"
#include "device/libftdi/plug_events.h"
#include "device/libftdi/sessions.h"
#include "device/libftdi/usb_devices.h"

namespace {

using namespace libftdi_backend;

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

// A session that opened is kept, and its handle handed out.
FT_STATUS Kept(std::unique_ptr<Session> session, FT_STATUS opened, FtHandle* pHandle) {
  if (opened != FT_OK) return opened;
  std::lock_guard lock(State().mutex);
  State().sessions.insert(session.get());
  *pHandle = session.release();
  return FT_OK;
}

FT_STATUS FTD2XX_API LibftdiOpen(int deviceNumber, FtHandle* pHandle) {
  if (!pHandle) return Fail(FT_INVALID_PARAMETER, "No place for the handle.");
  auto session = std::make_unique<Session>();
  const FT_STATUS opened = OpenSession(deviceNumber, *session);
  return Kept(std::move(session), opened, pHandle);
}

// By location only: the listing gives no other name that tells two devices apart.
FT_STATUS FTD2XX_API LibftdiOpenEx(void* pArg1, DWORD Flags, FtHandle* pHandle) {
  if (!pHandle) return Fail(FT_INVALID_PARAMETER, "No place for the handle.");
  if (Flags != FT_OPEN_BY_LOCATION) return Fail(FT_INVALID_PARAMETER, "Devices are opened by location only.");
  auto session = std::make_unique<Session>();
  const FT_STATUS opened = OpenSessionAt(static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(pArg1)), *session);
  return Kept(std::move(session), opened, pHandle);
}

FT_STATUS FTD2XX_API LibftdiClose(FtHandle ftHandle) {
  std::unique_ptr<Session> session = TakeSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  return FT_OK;
}

FT_STATUS FTD2XX_API LibftdiEeRead(FtHandle ftHandle, TFT_Program_Data* pData) { return ReadRecord(ftHandle, pData); }

FT_STATUS FTD2XX_API LibftdiEeProgram(FtHandle ftHandle, TFT_Program_Data* pData) {
  return ProgramRecord(ftHandle, pData);
}

FT_STATUS FTD2XX_API LibftdiReadEe(FtHandle ftHandle, DWORD dwWordOffset, WORD* lpwValue) {
  return ReadOneWord(ftHandle, dwWordOffset, lpwValue);
}

FT_STATUS FTD2XX_API LibftdiWriteEe(FtHandle ftHandle, DWORD dwWordOffset, WORD wValue) {
  return WriteOneWord(ftHandle, dwWordOffset, wValue);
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
  return InfoDetail(dwIndex, lpdwFlags, lpdwType, lpdwID, lpdwLocId, lpSerialNumber, lpDescription, pftHandle);
}

FT_STATUS StartLibusbPlugEvents() { return StartPlugEvents(); }

FT_STATUS WaitForLibusbPlugEvents(DWORD timeoutMs, int wakeFd, DWORD* arrivals, DWORD* departedLocations, DWORD room,
                                  DWORD* departed) {
  return WaitForPlugEvents(timeoutMs, wakeFd, arrivals, departedLocations, room, departed);
}

void StopLibusbPlugEvents() { StopPlugEvents(); }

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
  entry.FT_OpenEx = LibftdiOpenEx;
  entry.StartPlugEvents = StartLibusbPlugEvents;
  entry.WaitForPlugEvents = WaitForLibusbPlugEvents;
  entry.StopPlugEvents = StopLibusbPlugEvents;
  entry.TakeAdvice = TakeLibftdiAdvice;
  entry.ForgetGivenAdvice = ForgetGivenLibftdiAdvice;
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

void ForgetGivenLibftdiAdvice() {
  std::lock_guard lock(State().mutex);
  State().givenAdvice.clear();
}

std::string LibftdiLastProblem() {
  std::lock_guard lock(State().mutex);
  return State().lastProblem;
}
