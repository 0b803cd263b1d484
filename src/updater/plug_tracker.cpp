#include "updater/plug_tracker.h"

#include <algorithm>

std::vector<std::size_t> PlugTracker::NewPlugIns(const std::vector<D2XXUnit::DeviceInfo>& listing,
                                                 Clock::time_point now) {
  std::erase_if(present_, [&](const auto& known) {
    return std::none_of(listing.begin(), listing.end(),
                        [&](const D2XXUnit::DeviceInfo& device) { return device.locationId == known.first; });
  });
  std::erase_if(returning_, [&](const auto& expected) { return expected.second.until < now; });
  std::vector<std::size_t> fresh;
  for (std::size_t index = 0; index < listing.size(); ++index) {
    const D2XXUnit::DeviceInfo& device = listing[index];
    const auto expected = returning_.find(device.locationId);
    if (present_.contains(device.locationId)) {
      // Listed with its new identity: back from its port cycle (or it never left the list), so
      // when it leaves from now on it was unplugged.
      if (expected != returning_.end() && device.serialNumber == expected->second.serialNumber) {
        returning_.erase(expected);
      }
      continue;
    }
    if (expected != returning_.end() && (device.serialNumber == expected->second.serialNumber || device.opened())) {
      present_[device.locationId] = device;  // back from its port cycle
      returning_.erase(expected);
      continue;
    }
    fresh.push_back(index);
  }
  return fresh;
}

void PlugTracker::Handled(const D2XXUnit::DeviceInfo& device, const std::string& comesBackAs, Clock::time_point now) {
  present_[device.locationId] = device;
  if (comesBackAs.empty()) {
    returning_.erase(device.locationId);
  } else {
    returning_[device.locationId] = Return{comesBackAs, now + kReturnWindow};
  }
}
