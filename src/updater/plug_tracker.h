// Which listed devices are new plug-ins: a device is handled once per plug-in. It is known by its
// location (the port it is plugged into) and identity for as long as it stays listed; after it was
// written it leaves the bus and comes back with its new identity (the port cycle), which is the
// same plug-in and is not handled again. Only a device that was unplugged counts again, and so
// does another device found in a port whose device was swapped between two listings. Identities
// are the ones listed, except where the listing cannot tell: whether a device listed where a
// written one is due back (or one of several devices that share a location) is a unit handled in
// its present plug-in is decided by the unit itself, its chip ID and what its EEPROM holds. A listing may show two
// units alike (both with their serial number disabled, or both updated to one model) and a device's listing may differ
// from its EEPROM (not yet replugged after a write, its serial number disabled or holding a zero).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"

class PlugTracker {
 public:
  using Clock = std::chrono::steady_clock;
  // How long after a write the departure of the written device is taken for its port cycle.
  static constexpr std::chrono::seconds kReturnWindow{15};

  // What tells one unit from another: the chip's own ID and the EEPROM image (for a written device
  // the image written). Whether two are the same unit is the rule's (updater/unit_identity.h): the
  // chip ID, where it has one, and the image alike; never the chip ID alone, as clone chips share
  // one. A unit that tells nothing is no match.
  struct Unit {
    std::optional<std::uint32_t> chipId;
    std::optional<ft232r::Image> image;
  };

  // The indices of this listing's devices that were not handled in their present plug-in, in
  // listing order. Forgets devices that are no longer listed.
  std::vector<std::size_t> NewPlugIns(const std::vector<D2XXUnit::DeviceInfo>& listing);

  // For a device NewPlugIns gave: its listing cannot tell whether it is a unit handled in its
  // present plug-in (one due back from its port cycle, or another at a location where one was
  // handled). The caller reads the unit (SameUnit) before it handles the device.
  bool MayBeHandledUnit(const D2XXUnit::DeviceInfo& device) const;
  // Whether the unit is one handled in its present plug-in at the device's location; if so it is
  // known from now on as listed.
  bool SameUnit(const D2XXUnit::DeviceInfo& device, const Unit& unit);

  // The device, as listed, was handled in this plug-in: the unit as it was read, or as written
  // where it was written (then it leaves the bus for a moment and comes back).
  void Handled(const D2XXUnit::DeviceInfo& device, const Unit& unit, bool written, Clock::time_point now);

  // A device left this location, as the backend heard it (hotplug events): the devices there count
  // as unplugged even when another plug-in came back before the next listing. The departure of a
  // written device for its port cycle is not an unplug; it may be heard after a listing that
  // already shows the device back.
  void Left(DWORD location, Clock::time_point now);

 private:
  struct Known {
    std::string serialNumber;  // as listed
    Unit unit;
  };
  std::map<DWORD, std::vector<Known>> present_;  // by location: the units handled in their plug-in
  // By location: the units written, due back from their port cycle however long it takes (a
  // listing every 20 s may not see them leave); each is known by its chip ID and image.
  std::multimap<DWORD, Unit> returning_;
  std::map<DWORD, Clock::time_point> cycleDepartures_;  // by location: one departure to let pass, until
};
