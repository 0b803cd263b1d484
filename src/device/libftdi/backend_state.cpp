#include "device/libftdi/backend_state.h"

namespace libftdi_backend {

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

}  // namespace libftdi_backend
