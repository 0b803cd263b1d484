// The libftdi backend's process-wide state (open handles, the device information list, advice,
// the last problem) and how libusb errors become the library's statuses.
#pragma once

#include <libusb.h>

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "device/ft232r_image.h"
#include "device/ftd2xx.h"

namespace libftdi_backend {

constexpr std::uint16_t kFtdiVendorId = 0x0403;
constexpr std::uint16_t kFt232rRelease = 0x0600;  // bcdDevice of an FT232R / FT245R
constexpr int kSerialInterface = 0;
constexpr unsigned kTimeoutMs = 5000;
constexpr std::uint16_t kLanguageEnglishUs = 0x0409;  // the only language an FT232R reports
constexpr std::uint16_t kWords = ft232r::kImageBytes / 2;
constexpr unsigned char kLatencyBeforeWrite = 0x77;  // what libftdi's ftdi_write_eeprom sets before writing
constexpr std::size_t kSerialNumberBufferBytes = 16;
constexpr std::size_t kDescriptionBufferBytes = 64;

struct Session;

// One entry of the device information list, as FT_CreateDeviceInfoList found the device.
struct InfoEntry {
  DWORD flags = 0;
  DWORD id = 0;
  DWORD location = 0;
  std::string serialNumber;
  std::string description;
  FtHandle handle = nullptr;  // the session of this process that has the device open
};

struct BackendState {
  std::mutex mutex;
  std::set<Session*> sessions;
  std::vector<InfoEntry> infoList;
  std::vector<std::string> pendingAdvice;
  std::set<std::string> givenAdvice;
  std::string lastProblem;
};

BackendState& State();

// Records the detail of a failed call for LibftdiLastProblem and returns its status.
FT_STATUS Fail(FT_STATUS status, const std::string& detail);
// Advice for the user, handed out once per process (TakeLibftdiAdvice).
void Advise(const std::string& advice);
std::string UsbError(int error);

enum class Stage { Listing, Opening, Reading, Writing };

FT_STATUS StatusOf(int error, Stage stage);

}  // namespace libftdi_backend
