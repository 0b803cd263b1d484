#include "updater/unit_identity.h"

#include <algorithm>

#include "device/d2xx_unit.h"
#include "device/hex_text.h"
#include "device/utf8_text.h"
#include "updater/device_text.h"
#include "updater/model_rule.h"

namespace {

using D2XXUnit::ChipIdText;

std::u16string Wide(const std::string& bytes) {
  std::u16string wide;
  for (char c : bytes) wide.push_back(static_cast<unsigned char>(c));
  return wide;
}

bool Same(const HeldName& a, const HeldName& b) {
  return a.productId == b.productId && SameIgnoringAsciiCase(Wide(a.serialNumber), Wide(b.serialNumber));
}

bool UpdatedName(const HeldName& name) { return IsUpdated(name.productId, Wide(name.serialNumber)); }

// The identity an update of an image with this identity writes.
HeldName UpdatedNameOf(const HeldName& name) {
  const std::u16string model = ModelNameFor(name.productId);
  return {model.empty() ? name.serialNumber : utf8::FromUtf16(model), kUpdatedProductId};
}

std::string Described(const HeldName& name) {
  return "serial number " + QuotedDeviceText(name.serialNumber) + ", product id 0x" + HexDigits(name.productId, 4);
}

std::string LocationText(DWORD location) { return "0x" + HexDigits(location, 4); }

// What a device's contents say of it being the unit, chip IDs aside.
enum class Fit {
  kOther,        // it holds something the unit cannot hold
  kUnknown,      // nothing to go by
  kWeak,         // it holds what any unit of the model may hold (the updated identity, a written image)
  kUndecodable,  // its EEPROM does not decode, as after a write that broke off
  kStrong,       // it holds the unit's own identity, which no other unit holds
};

struct Evidence {
  Fit fit = Fit::kUnknown;
  std::string why;
};

Evidence ContentsFit(const KnownUnit& unit, const AttachedUnit& device) {
  if (unit.holding) {
    if (!device.image) return {Fit::kUnknown, "its EEPROM could not be read"};
    if (*device.image == *unit.holding) return {Fit::kWeak, "it holds the image the unit was last seen with"};
    return {Fit::kOther, "it holds another image than the unit was last seen with"};
  }
  if (!unit.identity) return {Fit::kUnknown, "nothing is known of the unit's identity"};
  std::optional<HeldName> held = device.held;
  if (device.image) {
    held = HeldNameOf(*device.image);
    if (!held) return {Fit::kUndecodable, "its EEPROM does not decode (as after a write that broke off)"};
  }
  if (!held) return {Fit::kUnknown, "its EEPROM could not be read"};
  if (Same(*held, *unit.identity)) {
    if (!UpdatedName(*held)) return {Fit::kStrong, "it holds the unit's own identity (" + Described(*held) + ")"};
    return {Fit::kWeak,
            "it holds the unit's identity (" + Described(*held) + "), as every updated unit of its model does"};
  }
  if (unit.mayBeUpdatedSince && !UpdatedName(*unit.identity) && Same(*held, UpdatedNameOf(*unit.identity))) {
    return {Fit::kWeak, "it holds the identity an update of the unit writes (" + Described(*held) +
                            "), as every updated unit of its model does"};
  }
  return {Fit::kOther,
          "it holds another identity (" + Described(*held) + ") than the unit (" + Described(*unit.identity) + ")"};
}

// The unit's chip ID tells it apart: it has one and no two attached devices answer it.
bool UnitChipCounts(const KnownUnit& unit, const std::vector<AttachedUnit>& attached) {
  return unit.chipId && DevicesAnswering(attached, *unit.chipId) <= 1;
}

bool DeviceChipCounts(const AttachedUnit& device, const std::vector<AttachedUnit>& attached) {
  return device.chipId && DevicesAnswering(attached, *device.chipId) == 1;
}

// Why no chip ID was compared, in words.
std::string NoChipIdCompared(const KnownUnit& unit, const AttachedUnit& device,
                             const std::vector<AttachedUnit>& attached) {
  if (unit.chipId && DevicesAnswering(attached, *unit.chipId) > 1) {
    return "no chip ID tells the units apart (" + std::to_string(DevicesAnswering(attached, *unit.chipId)) +
           " attached devices answer chip ID " + ChipIdText(*unit.chipId) + ")";
  }
  if (device.chipId && !DeviceChipCounts(device, attached)) {
    return "no chip ID tells the units apart (another attached device answers its chip ID " +
           ChipIdText(*device.chipId) + " too)";
  }
  const char* why = !unit.chipId && !device.chipId ? "neither the unit nor the device names one"
                    : !unit.chipId                 ? "none is known of the unit"
                                                   : "the device gives none";
  return std::string("the chip ID could not be compared (") + why + ")";
}

// Whether attached[other] could be the unit as well as a device whose contents fit as `fit`:
// neither its chip nor its contents rule it out. Beside a device that holds the unit's own
// identity, only another that holds it too could be the unit.
bool CouldBe(const KnownUnit& unit, const std::vector<AttachedUnit>& attached, std::size_t other, Fit fit) {
  const AttachedUnit& device = attached[other];
  if (UnitChipCounts(unit, attached) && DeviceChipCounts(device, attached) && *unit.chipId != *device.chipId) {
    return false;
  }
  const Fit otherFit = ContentsFit(unit, device).fit;
  return fit == Fit::kStrong ? otherFit == Fit::kStrong : otherFit != Fit::kOther;
}

std::string DeviceList(const std::vector<std::size_t>& devices) {
  std::string list = devices.size() == 1 ? "device " : "devices ";
  for (std::size_t at = 0; at < devices.size(); ++at) {
    list += (at == 0 ? "" : at + 1 == devices.size() ? " and " : ", ") + std::to_string(devices[at]);
  }
  return list;
}

// Without a chip ID to compare: by the device's contents, its location, and the other devices.
UnitVerdict ByWhatElseIsKnown(const KnownUnit& unit, const std::vector<AttachedUnit>& attached, std::size_t device) {
  const AttachedUnit& candidate = attached[device];
  const std::string noChip = NoChipIdCompared(unit, candidate, attached);
  const Evidence evidence = ContentsFit(unit, candidate);
  if (evidence.fit == Fit::kOther) return {UnitAnswer::kAnotherUnit, evidence.why + "; " + noChip};
  if (evidence.fit == Fit::kUnknown) return {UnitAnswer::kCannotTell, noChip + ", and " + evidence.why};
  std::vector<std::size_t> alike;
  for (std::size_t other = 0; other < attached.size(); ++other) {
    if (other != device && CouldBe(unit, attached, other, evidence.fit)) alike.push_back(other);
  }
  if (!alike.empty()) {
    return {UnitAnswer::kCannotTell, noChip + ", and " + evidence.why + ", but " + DeviceList(alike) +
                                         (alike.size() == 1 ? " could" : " could each") + " equally be the unit"};
  }
  const std::string alone = ", and no other attached device could be the unit";
  if (evidence.fit == Fit::kStrong) return {UnitAnswer::kThisUnit, noChip + "; " + evidence.why + alone};
  const bool atItsLocation = unit.location && candidate.location && *unit.location == *candidate.location;
  if (atItsLocation) {
    return {UnitAnswer::kThisUnit,
            noChip + "; " + evidence.why + " at the unit's location " + LocationText(*unit.location) + alone};
  }
  // A unit whose write broke off may have been replugged elsewhere; nothing else could be it.
  if (evidence.fit == Fit::kUndecodable) return {UnitAnswer::kThisUnit, noChip + "; " + evidence.why + alone};
  const std::string where = unit.location && candidate.location
                                ? ", but at location " + LocationText(*candidate.location) + ", not the unit's " +
                                      LocationText(*unit.location)
                                : ", but nothing else tells it from another unit (no chip ID, no location to compare)";
  return {UnitAnswer::kCannotTell, noChip + ", and " + evidence.why + where};
}

}  // namespace

std::optional<HeldName> HeldNameOf(const ft232r::Image& image) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return std::nullopt;
  return HeldName{ft232r::WholeSerialNumber(image), decoded.decoded.data.ProductID};
}

std::size_t DevicesAnswering(const std::vector<AttachedUnit>& attached, std::uint32_t chipId) {
  return static_cast<std::size_t>(std::count_if(attached.begin(), attached.end(), [&](const AttachedUnit& device) {
    return device.chipId && *device.chipId == chipId;
  }));
}

UnitVerdict JudgeUnit(const KnownUnit& unit, const std::vector<AttachedUnit>& attached, std::size_t device) {
  const AttachedUnit& candidate = attached[device];
  const bool unitChip = UnitChipCounts(unit, attached);
  if (unitChip && DeviceChipCounts(candidate, attached)) {
    if (*unit.chipId != *candidate.chipId) {
      return {UnitAnswer::kAnotherUnit, "another chip (chip ID " + ChipIdText(*candidate.chipId) +
                                            ") than the unit's (chip ID " + ChipIdText(*unit.chipId) + ")"};
    }
    if (unit.holding && !candidate.image) {
      return {UnitAnswer::kCannotTell, "it answers the unit's chip ID " + ChipIdText(*unit.chipId) +
                                           ", but its EEPROM could not be read to compare the image the unit was "
                                           "last seen with"};
    }
    if (unit.holding && candidate.image != unit.holding) {
      return {UnitAnswer::kAnotherUnit, "it answers the unit's chip ID " + ChipIdText(*unit.chipId) +
                                            " but holds another image than the unit was last seen with"};
    }
    return {UnitAnswer::kThisUnit, "the same chip (chip ID " + ChipIdText(*unit.chipId) + ")"};
  }
  if (unitChip) {
    for (std::size_t other = 0; other < attached.size(); ++other) {
      if (other == device || !attached[other].chipId || *attached[other].chipId != *unit.chipId) continue;
      return {UnitAnswer::kAnotherUnit,
              "the unit's chip (chip ID " + ChipIdText(*unit.chipId) + ") is device " + std::to_string(other)};
    }
  }
  return ByWhatElseIsKnown(unit, attached, device);
}

std::vector<std::size_t> DevicesOfUnit(const KnownUnit& unit, const std::vector<AttachedUnit>& attached) {
  std::vector<std::size_t> devices;
  for (std::size_t device = 0; device < attached.size(); ++device) {
    if (JudgeUnit(unit, attached, device).answer == UnitAnswer::kThisUnit) devices.push_back(device);
  }
  return devices;
}
