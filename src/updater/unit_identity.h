// Which unit a device is: the one rule for "is this the unit?". Restore asks it of a backup's unit,
// update --all of a device it listed, watch of a unit it wrote, the window's Update of the unit its
// row shows; nothing else decides it.
//
// A chip ID tells units apart only where no other attached device answers it (clone chips share
// one): a shared chip ID counts as none. Without a chip ID to compare, holding the identity an
// update writes proves nothing (every updated unit of a model holds it); the unit is told apart
// by what else is known (its own identity, an EEPROM that does not decode, its USB location) and
// only where no other attached device could equally be it. Otherwise the answer is "cannot tell".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/ft232r_image.h"
#include "device/ftd2xx.h"

// A serial number (8-bit, as the EEPROM holds it) and a product id.
struct HeldName {
  std::string serialNumber;
  std::uint16_t productId = 0;
};

// What is known of the unit sought: from a backup file, a journal line, a listing or a read.
struct KnownUnit {
  std::optional<std::uint32_t> chipId;  // where its chip gave one
  std::optional<DWORD> location;        // where it was listed
  std::optional<HeldName> identity;     // what it held when it was read
  bool mayBeUpdatedSince = false;       // an update of that image may have been written since (a backup)
  // The image it was written with, or read with since: it must hold it still, so a device whose
  // EEPROM could not be read cannot be told to be the unit, its chip ID notwithstanding. A caller
  // whose question needs only the chip ID leaves it empty.
  std::optional<ft232r::Image> holding;
};

// An attached device as listed and read; a device that could not be opened or read has no image
// and no chip ID.
struct AttachedUnit {
  std::optional<std::uint32_t> chipId;
  std::optional<DWORD> location;
  std::optional<ft232r::Image> image;  // its 64 words as read
  std::optional<HeldName> held{};      // without its words: the identity its record (FT_EE_Read) holds
};

enum class UnitAnswer { kThisUnit, kAnotherUnit, kCannotTell };

struct UnitVerdict {
  UnitAnswer answer = UnitAnswer::kCannotTell;
  std::string reason;  // why, in words (UTF-8; device texts quoted)
};

// Whether attached[device] is the unit; the other attached devices are the ones that could
// equally be it (devices by their index in attached).
UnitVerdict JudgeUnit(const KnownUnit& unit, const std::vector<AttachedUnit>& attached, std::size_t device);

// The indices of attached devices the rule takes for the unit (at most one, but see JudgeUnit).
std::vector<std::size_t> DevicesOfUnit(const KnownUnit& unit, const std::vector<AttachedUnit>& attached);

// How many attached devices answer this chip ID.
std::size_t DevicesAnswering(const std::vector<AttachedUnit>& attached, std::uint32_t chipId);

// The identity an image holds; nothing for one that does not decode.
std::optional<HeldName> HeldNameOf(const ft232r::Image& image);
