// Which listed devices are new plug-ins: a device is handled once per plug-in. It is known by its
// location (the port it is plugged into) for as long as it stays listed; after it was written it
// leaves the bus and comes back with its new identity (the port cycle), which is the same plug-in
// and is not handled again. Only a device that was unplugged counts again.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"

class PlugTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a written device may take to come back from its port cycle.
  static constexpr std::chrono::seconds kReturnWindow{15};

  // The indices of this listing's devices that were not handled in their present plug-in, in
  // listing order. Forgets devices that are no longer listed.
  std::vector<std::size_t> NewPlugIns(const std::vector<D2XXUnit::DeviceInfo>& listing, Clock::time_point now);

  // The device was handled in this plug-in. comesBackAs: the serial number it enumerates with
  // after a write that leaves the bus for a moment; empty when nothing was written.
  void Handled(const D2XXUnit::DeviceInfo& device, const std::string& comesBackAs, Clock::time_point now);

 private:
  struct Return {
    std::string serialNumber;
    Clock::time_point until;
  };
  std::map<DWORD, D2XXUnit::DeviceInfo> present_;  // by location
  std::map<DWORD, Return> returning_;
};
