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
    if (!SamePlugIn(listing[index])) fresh.push_back(index);
  }
  return fresh;
}

// A device listed where one was handled is the same plug-in when it shows the identity it was
// handled with or the one its write gave it, or when it is open (its texts are not listed then);
// any other identity is a device put into that port while the watch was busy. A write that leaves
// the listed identity as it was (a device listed without a serial number) is back only once it
// was seen gone.
bool PlugTracker::SamePlugIn(const D2XXUnit::DeviceInfo& device) {
  const auto known = present_.find(device.locationId);
  const auto expected = returning_.find(device.locationId);
  const bool listedAsHandled = known != present_.end() && device.serialNumber == known->second.serialNumber;
  if (expected != returning_.end() && device.serialNumber == expected->second.serialNumber && !listedAsHandled) {
    present_[device.locationId] = device;  // back from its port cycle: when it leaves now, it was unplugged
    returning_.erase(expected);
    return true;
  }
  if (device.opened() && (known != present_.end() || expected != returning_.end())) {
    present_.try_emplace(device.locationId, device);
    return true;
  }
  return listedAsHandled;
}

void PlugTracker::Handled(const D2XXUnit::DeviceInfo& device, const std::optional<std::string>& listedAfterWrite,
                          Clock::time_point now) {
  present_[device.locationId] = device;
  if (!listedAfterWrite) {
    returning_.erase(device.locationId);
    cycleDepartures_.erase(device.locationId);
  } else {
    returning_[device.locationId] = Return{*listedAfterWrite, now + kReturnWindow};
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
