// Which devices a batch mode writes (`kesto-usb update --all` and `watch`), and why it leaves
// the others alone. A batch mode writes only KESTO units: a device whose product id is none of
// the models' is some other FTDI product, and one that still carries the chip maker's factory
// identity is a generic FT232R cable or module (writing it would replace its unique serial number
// with a model name). Naming one device (`update --device N`) writes a generic FT232R, and with
// --force one that is not a model. The window keeps its own rule: it writes product id 0x6001
// into whatever device it shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// What the EEPROM holds, as far as the rule looks at it.
struct HeldIdentity {
  std::uint16_t productId = 0;
  std::u16string manufacturer;
  std::u16string description;
};

enum class Skip {
  kNone,           // written
  kNotAModel,      // its product id is none of the models'
  kGenericFt232r,  // the chip maker's factory identity
};

struct BatchChoices {
  bool includeGeneric = false;  // write generic FT232R devices too
};

// Manufacturer "FTDI" and product id 0x6001, as the chip leaves the factory and as the chip
// maker's own modules and cables keep them (whatever their description).
bool HasFactoryIdentity(const HeldIdentity& held);

// Why a batch mode leaves the device unwritten, or kNone.
Skip BatchSkip(const HeldIdentity& held, const BatchChoices& choices);
// Why an update of this one device, named by the user, is refused without --force, or kNone.
Skip NamedDeviceSkip(const HeldIdentity& held);

// "not a model", "generic FT232R (factory identity)"; empty for kNone.
std::string_view SkipReason(Skip skip);
// The same as a JSON code: "not-a-model", "generic-ft232r"; empty for kNone.
std::string_view SkipCode(Skip skip);
