// Opening the device a listing showed at an index and a location.
#pragma once

#include "device/d2xx_unit.h"

namespace D2XXUnit {

// Opens the device that a listing just made placed at `index` and `locationId`. A device plugged in
// or unplugged since then shifts the indices, so the device is opened by its location (FT_OpenEx)
// where the library can; where it cannot, or where the listing has more than one device at the
// location, by index. `moved` is set, without a box, when no device is at that location (or index)
// any more. A device opened is kept open only when a listing made after the open shows this
// process's handle at that location; otherwise (also when that listing fails) it is closed again
// without a box and `moved` is set. A library without the device information list opens by index
// alone.
struct ListedOpen {
  FT_STATUS status = FT_OK;
  bool moved = false;
};
ListedOpen OpenListedDevice(DWORD index, DWORD locationId);

}  // namespace D2XXUnit
