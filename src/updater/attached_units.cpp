#include "updater/attached_units.h"

#include <algorithm>

#include "device/eeprom_words.h"
#include "device/listed_open.h"

namespace {

using namespace D2XXUnit;

// Runs `step` with the error box off, as a survey of the devices reports nothing of its own.
template <typename Step>
auto Quietly(Step step) {
  const ErrorReportsOff quiet;
  return step();
}

}  // namespace

std::optional<std::vector<DeviceInfo>> QuietDeviceListing() {
  return Quietly([]() -> std::optional<std::vector<DeviceInfo>> {
    std::vector<DeviceInfo> listing;
    if (LibraryHasDeviceInfoList()) {
      if (GetFTDeviceInfoList(listing) != FT_OK) return std::nullopt;
      return listing;
    }
    if (GetFTDeviceCount() != FT_OK) return std::nullopt;
    return std::vector<DeviceInfo>(FT_Device_Count);
  });
}

std::optional<DWORD> ListedLocation(std::uint32_t index) {
  if (!LibraryHasDeviceInfoList()) return std::nullopt;
  const std::optional<std::vector<DeviceInfo>> listing = QuietDeviceListing();
  if (!listing || index >= listing->size()) return std::nullopt;
  return (*listing)[index].locationId;
}

AttachedUnit OpenDeviceAsAttached(std::optional<DWORD> location) {
  return Quietly([&] {
    AttachedUnit unit{std::nullopt, location, std::nullopt};
    ft232r::Image image{};
    if (LibraryHasEepromWords() && ReadEepromWords(image) == FT_OK) unit.image = image;
    unit.chipId = ReadChipId();
    return unit;
  });
}

FT_STATUS OpenWhereListed(std::uint32_t index, DWORD location) {
  constexpr int kTries = 3;
  for (int tries = 1; tries <= kTries; ++tries) {
    const ListedOpen opened = OpenListedDevice(index, location);
    if (!opened.moved) return opened.status;
    const std::optional<std::vector<DeviceInfo>> listing = QuietDeviceListing();
    if (!listing) break;
    const auto at = [&](const DeviceInfo& device) { return device.locationId == location; };
    const auto found = std::find_if(listing->begin(), listing->end(), at);
    if (found == listing->end() || std::count_if(listing->begin(), listing->end(), at) > 1) break;
    index = static_cast<std::uint32_t>(found - listing->begin());
  }
  return FT_DEVICE_NOT_FOUND;
}

AttachedUnit ReadAttachedUnit(std::uint32_t index, std::optional<DWORD> location) {
  const auto open = [&] { return location ? OpenWhereListed(index, *location) : Open_USB_Device_At(index); };
  if (Quietly(open) != FT_OK) return AttachedUnit{std::nullopt, location, std::nullopt};
  const AttachedUnit unit = OpenDeviceAsAttached(location);
  Quietly([] { return Close_USB_Device(); });
  return unit;
}

std::vector<AttachedUnit> ReadAttachedUnits(const std::vector<DeviceInfo>& listing, bool locations,
                                            std::optional<std::size_t> skip) {
  std::vector<AttachedUnit> units;
  for (std::size_t index = 0; index < listing.size(); ++index) {
    const std::optional<DWORD> location = locations ? std::optional(listing[index].locationId) : std::nullopt;
    units.push_back(index == skip ? AttachedUnit{std::nullopt, location, std::nullopt}
                                  : ReadAttachedUnit(static_cast<std::uint32_t>(index), location));
  }
  return units;
}
