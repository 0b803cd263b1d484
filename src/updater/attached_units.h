// The attached devices as the rule of updater/unit_identity.h needs them: listed, then each opened
// and read (its chip ID and 64 words), without a box: a device that cannot be opened or read is
// known by its location only.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "device/d2xx_unit.h"
#include "updater/unit_identity.h"

// The listing made without a box; nothing when it failed. A library without the device information
// list gives one entry without a location per counted device.
std::optional<std::vector<D2XXUnit::DeviceInfo>> QuietDeviceListing();

// Where the listing places the device at this index; nothing where the library gives no locations.
std::optional<DWORD> ListedLocation(std::uint32_t index);

// The open device: its chip ID and 64 words, read without a box (the chip ID also where the 64
// words could not be read).
AttachedUnit OpenDeviceAsAttached(std::optional<DWORD> location);

// Opens the device a listing placed at this index and location (D2XXUnit::OpenListedDevice); where
// it has moved since (devices plugged in or unplugged), at the index a listing made now shows its
// location at, a few times. FT_DEVICE_NOT_FOUND, without a box, where no single device is at the
// location any more.
FT_STATUS OpenWhereListed(std::uint32_t index, DWORD location);

// The device at this index of a listing just made (at its location, where the listing gives one:
// OpenWhereListed), opened, read and closed again.
AttachedUnit ReadAttachedUnit(std::uint32_t index, std::optional<DWORD> location);

// Every device of the listing opened and read; the device at `skip`, when given, is
// left unread (its caller reads it itself).
std::vector<AttachedUnit> ReadAttachedUnits(const std::vector<D2XXUnit::DeviceInfo>& listing, bool locations,
                                            std::optional<std::size_t> skip = std::nullopt);
