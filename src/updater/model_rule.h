// The maker's device models and the rule that tells whether a device has been updated.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

struct DeviceModel {
  std::uint16_t productId;
  std::u16string_view name;
};

inline constexpr std::uint16_t kUpdatedProductId = 0x6001;

inline constexpr std::array<DeviceModel, 3> kDeviceModels{{
    {0x6001, u"KESTO-A"},
    {0x7100, u"KESTO-B"},
    {0x7101, u"KESTO-LAB"},
}};

// The model name for a product id; empty for a product id outside the table.
std::u16string ModelNameFor(std::uint16_t productId);

// Equal when they differ at most in the case of the letters A to Z.
bool SameIgnoringAsciiCase(std::u16string_view a, std::u16string_view b);

// Updated: product id 0x6001 and a serial number that is one of the model names.
bool IsUpdated(std::uint16_t productId, std::u16string_view serialNumber);

// The device is listed with the serial number its EEPROM holds: the same text, or none when the
// EEPROM has the serial number disabled, or the text up to a character 0 in it (decoded as '?').
// Otherwise it still shows what it enumerated with before its EEPROM was written, until replugged.
bool ListedAsHeld(std::u16string_view listedSerialNumber, std::u16string_view heldSerialNumber,
                  bool serialNumberEnabled);
