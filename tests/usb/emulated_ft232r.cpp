#include "usb/emulated_ft232r.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "device/utf8_text.h"

namespace usbtest {
namespace {

constexpr std::uint8_t kDirectionIn = 0x80;
constexpr std::uint8_t kTypeMask = 0x60;
constexpr std::uint8_t kTypeStandard = 0x00;
constexpr std::uint8_t kTypeVendor = 0x40;
constexpr std::size_t kUserWords = kEepromBytes / 2;
constexpr std::size_t kAllWords = 0x80;  // user area and the chip's factory area
constexpr std::size_t kChipIdWord = 0x43;

std::uint16_t WordAt(const EepromImage& image, std::size_t word) {
  return static_cast<std::uint16_t>(image[2 * word] | (image[2 * word + 1] << 8));
}

bool ChecksumValid(const EepromImage& image) {
  std::uint16_t checksum = 0xAAAA;
  for (std::size_t word = 0; word + 1 < kUserWords; ++word) {
    checksum ^= WordAt(image, word);
    checksum = static_cast<std::uint16_t>((checksum << 1) | (checksum >> 15));
  }
  return checksum == WordAt(image, kUserWords - 1);
}

std::vector<std::uint8_t> AsciiDescriptor(const std::string& text) {
  std::vector<std::uint8_t> descriptor{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  for (char c : text) {
    descriptor.push_back(static_cast<std::uint8_t>(c));
    descriptor.push_back(0);
  }
  return descriptor;
}

// A string descriptor stored in the EEPROM at a pointer byte (offset with bit 7 set) and length byte.
std::vector<std::uint8_t> StoredDescriptor(const EepromImage& image, std::size_t pointerByte) {
  const std::size_t offset = image[pointerByte] & 0x7F;
  const std::size_t length = std::min<std::size_t>(image[pointerByte + 1], kEepromBytes - offset);
  return {image.begin() + offset, image.begin() + offset + length};
}

TransferResult Reply(const std::vector<std::uint8_t>& bytes, const SetupPacket& setup, std::uint8_t* data,
                     std::size_t capacity) {
  const std::size_t length = std::min({bytes.size(), static_cast<std::size_t>(setup.length), capacity});
  std::copy_n(bytes.begin(), length, data);
  return {0, length};
}

TransferResult Stall() { return {-EPIPE, 0}; }

}  // namespace

EmulatedFt232r::EmulatedFt232r(const EepromImage& eeprom, const ChipOptions& options)
    : eeprom_(eeprom), options_(options) {
  static std::atomic<std::uint16_t> chipsMade{0};
  chipIdWords_ = options.chipIdWords.value_or(std::array<std::uint16_t, 2>{0x2C17, ++chipsMade});
  TakeIdentityFromEeprom();
  enumerated_ = IdentityDescriptors();
}

void EmulatedFt232r::TakeIdentityFromEeprom() {
  const EepromImage& eeprom = eeprom_;
  if (!ChecksumValid(eeprom)) {  // the chip falls back to its built-in identity
    vendorId_ = 0x0403;
    productId_ = 0x6001;
    serialNumberEnabled_ = false;
    strings_[1] = AsciiDescriptor("FTDI");
    strings_[2] = AsciiDescriptor("FT232R USB UART");
    strings_[3].clear();
    return;
  }
  vendorId_ = WordAt(eeprom, 1);
  productId_ = WordAt(eeprom, 2);
  attributes_ = eeprom[0x08];
  maxPower_ = eeprom[0x09];
  if (eeprom[0x0A] & 0x10) usbVersion_ = WordAt(eeprom, 6);
  serialNumberEnabled_ = (eeprom[0x0A] & 0x08) != 0;
  strings_[1] = StoredDescriptor(eeprom, 0x0E);
  strings_[2] = StoredDescriptor(eeprom, 0x10);
  strings_[3] = StoredDescriptor(eeprom, 0x12);
}

// What the kernel compares after a reset: the device and configuration descriptors and the serial
// number (the manufacturer and product strings are not read again).
std::vector<std::uint8_t> EmulatedFt232r::IdentityDescriptors() const {
  std::vector<std::uint8_t> identity = DeviceDescriptor();
  const std::vector<std::uint8_t> configuration = ConfigurationDescriptor();
  identity.insert(identity.end(), configuration.begin(), configuration.end());
  if (serialNumberEnabled_) identity.insert(identity.end(), strings_[3].begin(), strings_[3].end());
  return identity;
}

int EmulatedFt232r::PortReset() {
  std::lock_guard lock(mutex_);
  resets_.push_back(requests_.size());
  if (options_.signalAtPortReset) std::raise(options_.signal);
  int answer = options_.resetError;
  if (answer == 0) {
    pendingEvenWord_ = -1;
    TakeIdentityFromEeprom();
    std::vector<std::uint8_t> identity = IdentityDescriptors();
    if (identity != enumerated_) {
      answer = ENODEV;
      enumerated_ = std::move(identity);
      claimed_ = false;
      options_.kernelDriverBound = true;
      latency_ = 16;
    }
  }
  resetAnswers_.push_back(answer);
  return answer;
}

std::vector<std::size_t> EmulatedFt232r::PortResets() const {
  std::lock_guard lock(mutex_);
  return resets_;
}

std::vector<int> EmulatedFt232r::PortResetAnswers() const {
  std::lock_guard lock(mutex_);
  return resetAnswers_;
}

std::vector<std::uint8_t> EmulatedFt232r::DeviceDescriptor() const {
  auto low = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  auto high = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  return {18,
          0x01,
          low(usbVersion_),
          high(usbVersion_),
          0,
          0,
          0,
          8,
          low(vendorId_),
          high(vendorId_),
          low(productId_),
          high(productId_),
          low(options_.release),
          high(options_.release),
          1,
          2,
          static_cast<std::uint8_t>(serialNumberEnabled_ ? 3 : 0),
          1};
}

std::vector<std::uint8_t> EmulatedFt232r::ConfigurationDescriptor() const {
  return {9, 0x02, 32,   0,    1,  1,    0,    attributes_, maxPower_,  // configuration
          9, 0x04, 0,    0,    2,  0xFF, 0xFF, 0xFF,        2,          // interface 0, vendor class
          7, 0x05, 0x81, 0x02, 64, 0,    0,                             // bulk in
          7, 0x05, 0x02, 0x02, 64, 0,    0};                            // bulk out
}

std::vector<std::uint8_t> EmulatedFt232r::StringDescriptor(std::uint8_t index) const {
  if (index == 0) return {4, 0x03, 0x09, 0x04};
  if (index > 3 || (index == 3 && !serialNumberEnabled_)) return {};
  return strings_[index];
}

std::optional<std::string> EmulatedFt232r::SysfsString(std::uint8_t index) const {
  std::lock_guard lock(mutex_);
  const std::vector<std::uint8_t> descriptor = StringDescriptor(index);
  if (descriptor.size() < 2) return std::nullopt;
  std::u16string text;
  for (std::size_t at = 2; at + 1 < descriptor.size(); at += 2) {
    const auto unit = static_cast<char16_t>(descriptor[at] | descriptor[at + 1] << 8);
    if (unit == 0) break;  // the kernel's conversion ends the text at a character 0
    text.push_back(unit);
  }
  return utf8::FromUtf16(text);
}

TransferResult EmulatedFt232r::Control(const SetupPacket& setup, std::uint8_t* data, std::size_t capacity) {
  std::lock_guard lock(mutex_);
  requests_.push_back(setup);
  firstRequestAt_.try_emplace((setup.requestType & kTypeMask) << 8 | setup.request, std::chrono::steady_clock::now());
  switch (setup.requestType & kTypeMask) {
    case kTypeStandard:
      return Standard(setup, data, capacity);
    case kTypeVendor:
      return Vendor(setup, data, capacity);
    default:
      return Stall();
  }
}

TransferResult EmulatedFt232r::Standard(const SetupPacket& setup, std::uint8_t* data, std::size_t capacity) const {
  constexpr std::uint8_t kGetStatus = 0x00, kGetDescriptor = 0x06, kGetConfiguration = 0x08;
  constexpr std::uint8_t kSetConfiguration = 0x09;
  if (!(setup.requestType & kDirectionIn)) return setup.request == kSetConfiguration ? TransferResult{} : Stall();
  switch (setup.request) {
    case kGetStatus:
      return Reply({0, 0}, setup, data, capacity);
    case kGetConfiguration:
      return Reply({1}, setup, data, capacity);
    case kGetDescriptor:
      break;
    default:
      return Stall();
  }
  const std::uint8_t type = setup.value >> 8;
  std::vector<std::uint8_t> descriptor;
  if (type == 0x01) descriptor = DeviceDescriptor();
  if (type == 0x02) descriptor = ConfigurationDescriptor();
  if (type == 0x03) descriptor = StringDescriptor(setup.value & 0xFF);
  return descriptor.empty() ? Stall() : Reply(descriptor, setup, data, capacity);
}

std::uint16_t EmulatedFt232r::FactoryWord(std::uint16_t word) const {
  using Factory = ChipOptions::FactoryWords;
  if (options_.factoryWords == Factory::WrapsAt64Words) return WordAt(eeprom_, word % kUserWords);
  if (options_.factoryWords == Factory::ChipId && word - kChipIdWord < 2u) return chipIdWords_[word - kChipIdWord];
  return options_.factoryWords == Factory::Blank ? 0xFFFF : static_cast<std::uint16_t>(0xA500 + word);
}

TransferResult EmulatedFt232r::Vendor(const SetupPacket& setup, std::uint8_t* data, std::size_t capacity) {
  constexpr std::uint8_t kReset = 0x00, kModemStatus = 0x05, kSetLatency = 0x09, kGetLatency = 0x0A;
  constexpr std::uint8_t kReadEeprom = 0x90, kWriteEeprom = 0x91, kEraseEeprom = 0x92;
  switch (setup.request) {
    case kReadEeprom: {
      if (setup.index >= kAllWords) return Stall();
      if (static_cast<int>(setup.index) == options_.signalAtReadOfWord) std::raise(options_.signal);
      if (static_cast<int>(setup.index) == options_.failReadAtWord) return {-EPROTO, 0};
      const std::uint16_t value = setup.index < kUserWords ? WordAt(eeprom_, setup.index) : FactoryWord(setup.index);
      return Reply({static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>(value >> 8)}, setup, data,
                   capacity);
    }
    case kWriteEeprom:
      return WriteWord(setup.index, setup.value);
    case kModemStatus:
      return Reply({0x01, 0x60}, setup, data, capacity);
    case kGetLatency:
      return Reply({latency_}, setup, data, capacity);
    case kSetLatency:
      latency_ = static_cast<std::uint8_t>(setup.value & 0xFF);
      return {};
    case kEraseEeprom:  // an FT232R has no erase; it answers and keeps its contents
    case kReset:
    default:  // modem control, flow control, baud rate, data format, bit mode, ...
      return (setup.requestType & kDirectionIn) ? Stall() : TransferResult{};
  }
}

namespace {

bool WritesWord(const SetupPacket& setup, int word) {
  constexpr std::uint8_t kWriteEeprom = 0x91, kVendorOut = 0x40;
  return setup.requestType == kVendorOut && setup.request == kWriteEeprom && static_cast<int>(setup.index) == word;
}

}  // namespace

bool EmulatedFt232r::PulledOutBy(const SetupPacket& setup) const {
  return WritesWord(setup, options_.unplugAtWriteOfWord);
}

std::function<void()> EmulatedFt232r::ActionBefore(const SetupPacket& setup) const {
  return WritesWord(setup, options_.actAtWriteOfWord) ? options_.act : nullptr;
}

// A genuine chip commits its EEPROM in pairs: an even word waits for the odd word after it.
TransferResult EmulatedFt232r::WriteWord(std::uint16_t word, std::uint16_t value) {
  if (static_cast<int>(word) == options_.signalAtWriteOfWord) std::raise(options_.signal);
  if (static_cast<int>(word) == options_.failWriteAtWord) return {-EPROTO, 0};
  if (word >= kUserWords) return Stall();
  if (!options_.keepsWrites) return {};
  auto store = [this](std::size_t w, std::uint16_t v) {
    eeprom_[2 * w] = static_cast<std::uint8_t>(v & 0xFF);
    eeprom_[2 * w + 1] = static_cast<std::uint8_t>(v >> 8);
  };
  const bool lost = options_.loseWritesFromWord >= 0 && word >= options_.loseWritesFromWord;
  if (word % 2 == 0) {
    if (lost) return {};
    pendingEvenWord_ = word;
    pendingEvenValue_ = value;
    return {};
  }
  if (pendingEvenWord_ == word - 1) store(word - 1, pendingEvenValue_);
  if (!lost) store(word, value);
  pendingEvenWord_ = -1;
  return {};
}

int EmulatedFt232r::Claim(bool detachingKernelDriver) {
  std::lock_guard lock(mutex_);
  if (options_.claimedElsewhere) return EBUSY;
  if (claimed_) return 0;
  if (options_.kernelDriverBound) {
    if (!detachingKernelDriver) return EBUSY;
    options_.kernelDriverBound = false;
    ++detaches_;
  }
  claimed_ = true;
  return 0;
}

int EmulatedFt232r::Release() {
  std::lock_guard lock(mutex_);
  if (!claimed_) return EINVAL;
  claimed_ = false;
  return 0;
}

int EmulatedFt232r::DisconnectKernelDriver() {
  std::lock_guard lock(mutex_);
  if (!options_.kernelDriverBound) return ENODATA;
  options_.kernelDriverBound = false;
  ++detaches_;
  return 0;
}

int EmulatedFt232r::ConnectKernelDriver() {
  std::lock_guard lock(mutex_);
  if (claimed_ || options_.claimedElsewhere) return EBUSY;
  options_.kernelDriverBound = true;
  return 0;
}

std::string EmulatedFt232r::Driver() const {
  std::lock_guard lock(mutex_);
  if (claimed_ || options_.claimedElsewhere) return "usbfs";
  return options_.kernelDriverBound ? "ftdi_sio" : "";
}

EepromImage EmulatedFt232r::Eeprom() const {
  std::lock_guard lock(mutex_);
  return eeprom_;
}

std::vector<SetupPacket> EmulatedFt232r::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t EmulatedFt232r::CountRequests(std::uint8_t request) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [request](const SetupPacket& s) {
    return (s.requestType & kTypeMask) == kTypeVendor && s.request == request;
  }));
}

std::optional<std::chrono::steady_clock::time_point> EmulatedFt232r::FirstRequestAt(std::uint8_t type,
                                                                                    std::uint8_t request) const {
  std::lock_guard lock(mutex_);
  const auto first = firstRequestAt_.find((type & kTypeMask) << 8 | request);
  if (first == firstRequestAt_.end()) return std::nullopt;
  return first->second;
}

bool EmulatedFt232r::KernelDriverBound() const {
  std::lock_guard lock(mutex_);
  return options_.kernelDriverBound;
}

bool EmulatedFt232r::Claimed() const {
  std::lock_guard lock(mutex_);
  return claimed_;
}

int EmulatedFt232r::KernelDriverDetaches() const {
  std::lock_guard lock(mutex_);
  return detaches_;
}

void EmulatedFt232r::ClearRequestLog() {
  std::lock_guard lock(mutex_);
  requests_.clear();
  firstRequestAt_.clear();
  resets_.clear();
  resetAnswers_.clear();
}

}  // namespace usbtest
