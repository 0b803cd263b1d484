// Which listed devices are new plug-ins: a device is handled once per plug-in. It is known by its
// location (the port it is plugged into) and identity for as long as it stays listed; after it was
// written it leaves the bus and comes back with its new identity (the port cycle), which is the
// same plug-in and is not handled again. Only a device that was unplugged counts again, and so
// does another device found in a port whose device was swapped between two listings. Identities
// are always the ones listed: what a device's EEPROM holds may differ from its listing (a device
// not yet replugged after a write, one whose serial number is disabled or holds a zero).
#pragma once

#include <chrono>
#include <map>
#include <optional>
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

  // The device, as listed, was handled in this plug-in. listedAfterWrite: the serial number it is
  // listed with after a write that leaves the bus for a moment (empty for a device that enumerates
  // without one); nothing when nothing was written.
  void Handled(const D2XXUnit::DeviceInfo& device, const std::optional<std::string>& listedAfterWrite,
               Clock::time_point now);

  // A device left this location, as the backend heard it (hotplug events): the device there counts
  // as unplugged even when another plug-in came back before the next listing. The departure of a
  // written device for its port cycle is not an unplug; it may be heard after a listing that
  // already shows the device back.
  void Left(DWORD location, Clock::time_point now);

 private:
  bool SamePlugIn(const D2XXUnit::DeviceInfo& device);

  struct Return {
    std::string serialNumber;
    Clock::time_point until;
  };
  std::map<DWORD, D2XXUnit::DeviceInfo> present_;  // by location
  std::map<DWORD, Return> returning_;
  std::map<DWORD, Clock::time_point> cycleDepartures_;  // by location: one departure to let pass, until
};
