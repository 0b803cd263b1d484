// An FT232R as seen from the USB bus: descriptors derived from its 128-byte EEPROM when it is
// plugged in, the vendor requests a tool sends (EEPROM read/write, reset, modem status, latency
// timer) and the state of its serial interface (kernel driver bound, claimed). Faults can be
// switched on to play a clone chip, a failing transfer or a device held by someone else.
// Thread-safe: the USB side runs on the testbed's worker thread, the test reads on its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace usbtest {

inline constexpr std::size_t kEepromBytes = 128;
using EepromImage = std::array<std::uint8_t, kEepromBytes>;

struct SetupPacket {
  std::uint8_t requestType = 0;
  std::uint8_t request = 0;
  std::uint16_t value = 0;
  std::uint16_t index = 0;
  std::uint16_t length = 0;
};

struct ChipOptions {
  std::uint16_t release = 0x0600;  // bcdDevice: 0x0600 is an FT232R / FT245R
  bool kernelDriverBound = true;   // ftdi_sio holds the serial interface at plug-in
  bool claimedElsewhere = false;   // another program holds the interface
  bool keepsWrites = true;         // false: a clone that acknowledges writes and keeps nothing
  int failReadAtWord = -1;         // EEPROM read of this word fails (transfer error)
  int failWriteAtWord = -1;        // EEPROM write of this word fails (transfer error)
  int loseWritesFromWord = -1;     // writes from this word on are acknowledged and lost
  int resetError = 0;              // a port reset fails with this errno (0: answered as Linux answers it)
  // The write of this word raises signal in the process first (a Ctrl-C in the middle of a write);
  // so does the read of this word, and a port reset where signalAtPortReset is set.
  int signalAtWriteOfWord = -1;
  int signalAtReadOfWord = -1;
  bool signalAtPortReset = false;
  int signal = 0;
  // The chip is pulled out of its port as this word is about to be written: the write and every
  // request after it fail as on a device that is gone.
  int unplugAtWriteOfWord = -1;
  // Done on the testbed's thread as this word is about to be written, before the chip answers:
  // what a user does meanwhile elsewhere on the bench, e.g. replugging another chip of the testbed.
  int actAtWriteOfWord = -1;
  std::function<void()> act;
  // After a port reset that changed its identity the chip stays off the bus this long before it is
  // enumerated anew (0: at once), so that a listing meanwhile does not show it.
  std::chrono::milliseconds awayAfterReset{0};
  // The factory words beyond the 64 user words hold the chip's own ID in words 0x43-0x44 (libftdi's
  // ftdi_read_chipid reads them); a blank chip reads 0xFFFF there, and a clone whose EEPROM has 64
  // words answers every word beyond with the user word it wraps around to.
  enum class FactoryWords { ChipId, Blank, WrapsAt64Words };
  FactoryWords factoryWords = FactoryWords::ChipId;
  // Words 0x43 and 0x44; unset: each chip made gets one of its own.
  std::optional<std::array<std::uint16_t, 2>> chipIdWords;
};

// Result of a control transfer: 0 or a negative errno for the URB status, and the data length.
struct TransferResult {
  int status = 0;
  std::size_t actualLength = 0;
};

class EmulatedFt232r {
 public:
  EmulatedFt232r(const EepromImage& eeprom, const ChipOptions& options);

  // The descriptors the chip took from its EEPROM at plug-in.
  std::vector<std::uint8_t> DeviceDescriptor() const;
  std::vector<std::uint8_t> ConfigurationDescriptor() const;
  // A string descriptor's text (1 manufacturer, 2 product, 3 serial number) as the kernel keeps it
  // in sysfs after enumeration: UTF-8, nothing when the chip has none.
  std::optional<std::string> SysfsString(std::uint8_t index) const;
  std::uint16_t VendorId() const { return vendorId_; }
  std::uint16_t ProductId() const { return productId_; }

  // One control transfer; data holds what follows the setup packet (filled for IN requests).
  TransferResult Control(const SetupPacket& setup, std::uint8_t* data, std::size_t capacity);

  // True for the request during which the chip is pulled out (see ChipOptions).
  bool PulledOutBy(const SetupPacket& setup) const;
  std::chrono::milliseconds AwayAfterReset() const { return options_.awayAfterReset; }
  // What the test does before this request is answered (see ChipOptions); empty for none.
  std::function<void()> ActionBefore(const SetupPacket& setup) const;

  // Interface 0 and its kernel driver; each returns 0 or an errno.
  int Claim(bool detachingKernelDriver);
  int Release();
  int DisconnectKernelDriver();
  int ConnectKernelDriver();
  // The driver holding interface 0: "usbfs" while claimed, "ftdi_sio", or empty.
  std::string Driver() const;

  // A USB port reset: the chip takes its identity from its EEPROM as it is now. Answered as Linux
  // answers it: 0 when the descriptors the host enumerated (device, configuration, serial number)
  // are unchanged; ENODEV when they changed, after which the kernel drops the device and enumerates
  // it anew (the caller plugs it in again), with ftdi_sio bound to it.
  int PortReset();
  // Where in the request log each port reset came: the number of requests before it.
  std::vector<std::size_t> PortResets() const;
  // What each port reset was answered with: 0 or an errno.
  std::vector<int> PortResetAnswers() const;

  EepromImage Eeprom() const;
  std::vector<SetupPacket> Requests() const;
  std::size_t CountRequests(std::uint8_t request) const;
  // When the first request of this type (standard 0x00, vendor 0x40: bits 5 and 6 of the request
  // type) and number came since the log was last cleared; empty before it came.
  std::optional<std::chrono::steady_clock::time_point> FirstRequestAt(std::uint8_t type, std::uint8_t request) const;
  bool KernelDriverBound() const;
  bool Claimed() const;
  int KernelDriverDetaches() const;
  void ClearRequestLog();

 private:
  TransferResult Standard(const SetupPacket& setup, std::uint8_t* data, std::size_t capacity) const;
  TransferResult Vendor(const SetupPacket& setup, std::uint8_t* data, std::size_t capacity);
  TransferResult WriteWord(std::uint16_t word, std::uint16_t value);
  std::uint16_t FactoryWord(std::uint16_t word) const;
  std::vector<std::uint8_t> StringDescriptor(std::uint8_t index) const;
  void TakeIdentityFromEeprom();
  std::vector<std::uint8_t> IdentityDescriptors() const;

  mutable std::mutex mutex_;
  EepromImage eeprom_;
  ChipOptions options_;
  std::uint16_t vendorId_ = 0x0403;
  std::uint16_t productId_ = 0x6001;
  std::uint16_t usbVersion_ = 0x0200;
  std::uint8_t attributes_ = 0x80;
  std::uint8_t maxPower_ = 45;
  std::vector<std::uint8_t> strings_[4];  // [1] manufacturer, [2] product, [3] serial number
  bool serialNumberEnabled_ = false;
  int pendingEvenWord_ = -1;
  std::uint16_t pendingEvenValue_ = 0;
  std::uint8_t latency_ = 16;
  std::array<std::uint16_t, 2> chipIdWords_{};
  bool claimed_ = false;
  int detaches_ = 0;
  std::vector<SetupPacket> requests_;
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> firstRequestAt_;  // by type << 8 | number
  std::vector<std::size_t> resets_;
  std::vector<int> resetAnswers_;
  std::vector<std::uint8_t> enumerated_;  // the identity the host enumerated
};

}  // namespace usbtest
