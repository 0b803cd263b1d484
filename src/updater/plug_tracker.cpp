#include "updater/plug_tracker.h"

#include <algorithm>

#include "updater/unit_identity.h"

namespace {

// The unit `known` (as it was read or written) is the unit `seen` at this location, by the rule of
// updater/unit_identity.h: by its chip ID and the image it holds, never the chip ID alone (clone
// chips share one), and without a chip ID by the image. A unit that tells nothing is no match.
bool Same(const PlugTracker::Unit& known, const PlugTracker::Unit& seen, DWORD location) {
  if (!known.image || !seen.image) return false;
  const KnownUnit unit{known.chipId, location, std::nullopt, false, known.image};
  return JudgeUnit(unit, {AttachedUnit{seen.chipId, location, seen.image}}, 0).answer == UnitAnswer::kThisUnit;
}

}  // namespace

// A device listed where units were handled is the same plug-in when it is listed as one of them
// was, each of them matching one device, or when it is open (its texts are not listed then). Any
// other is a new plug-in, unless the unit itself says otherwise (SameUnit).
std::vector<std::size_t> PlugTracker::NewPlugIns(const std::vector<D2XXUnit::DeviceInfo>& listing) {
  std::erase_if(present_, [&](const auto& known) {
    return std::none_of(listing.begin(), listing.end(),
                        [&](const D2XXUnit::DeviceInfo& device) { return device.locationId == known.first; });
  });
  std::map<DWORD, std::vector<bool>> matched;  // by location: which known units a device is listed as
  std::vector<std::size_t> fresh;
  for (std::size_t index = 0; index < listing.size(); ++index) {
    const D2XXUnit::DeviceInfo& device = listing[index];
    const auto known = present_.find(device.locationId);
    if (device.opened() && (known != present_.end() || returning_.count(device.locationId) > 0)) continue;
    if (known != present_.end()) {
      std::vector<bool>& taken = matched[device.locationId];
      taken.resize(known->second.size());
      const auto listedAs = std::find_if(known->second.begin(), known->second.end(), [&](const Known& unit) {
        return !taken[static_cast<std::size_t>(&unit - known->second.data())] &&
               unit.serialNumber == device.serialNumber;
      });
      if (listedAs != known->second.end()) {
        taken[static_cast<std::size_t>(listedAs - known->second.begin())] = true;
        continue;
      }
    }
    fresh.push_back(index);
  }
  return fresh;
}

bool PlugTracker::MayBeHandledUnit(const D2XXUnit::DeviceInfo& device) const {
  return present_.count(device.locationId) > 0 || returning_.count(device.locationId) > 0;
}

bool PlugTracker::SameUnit(const D2XXUnit::DeviceInfo& device, const Unit& unit) {
  std::vector<Known>& known = present_[device.locationId];
  const auto [first, last] = returning_.equal_range(device.locationId);
  for (auto expected = first; expected != last; ++expected) {
    if (!Same(expected->second, unit, device.locationId)) continue;
    returning_.erase(expected);  // back from its port cycle: when it leaves now, it was unplugged
    std::erase_if(known, [&](const Known& handled) { return Same(handled.unit, unit, device.locationId); });
    known.push_back(Known{device.serialNumber, unit});
    return true;
  }
  for (Known& handled : known) {
    if (!Same(handled.unit, unit, device.locationId)) continue;
    handled.serialNumber = device.serialNumber;
    return true;
  }
  if (known.empty()) present_.erase(device.locationId);
  return false;
}

void PlugTracker::Handled(const D2XXUnit::DeviceInfo& device, const Unit& unit, bool written, Clock::time_point now) {
  present_[device.locationId].push_back(Known{device.serialNumber, unit});
  if (!written) {
    cycleDepartures_.erase(device.locationId);
  } else {
    returning_.emplace(device.locationId, unit);
    cycleDepartures_[device.locationId] = now + kReturnWindow;
  }
}

void PlugTracker::Left(DWORD location, Clock::time_point now) {
  const auto cycle = cycleDepartures_.find(location);
  if (cycle != cycleDepartures_.end()) {
    const bool portCycle = now <= cycle->second;
    cycleDepartures_.erase(cycle);
    if (portCycle) return;
  }
  present_.erase(location);
}
