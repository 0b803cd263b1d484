// Opening a device by its index in a listing, made sure of by its location.
#pragma once

#include "device/d2xx_unit.h"

namespace D2XXUnit {

// Opens the device that a listing just made placed at `index` and `locationId`. A device plugged in
// or unplugged since then shifts the indices, and the index may name another unit by now: the
// device is kept open only when a listing made after the open shows the device at that location
// opened. Otherwise it is closed again without a box and `moved` is set. A library without the
// listing opens by index alone.
struct ListedOpen {
  FT_STATUS status = FT_OK;
  bool moved = false;
};
ListedOpen OpenListedDevice(DWORD index, DWORD locationId);

}  // namespace D2XXUnit
