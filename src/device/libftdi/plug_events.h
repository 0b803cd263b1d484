// Devices arriving and leaving, as libusb's hotplug events tell.
#pragma once

#include "device/ftd2xx.h"

namespace libftdi_backend {

FT_STATUS StartPlugEvents();
FT_STATUS WaitForPlugEvents(DWORD timeoutMs, int wakeFd, DWORD* arrivals, DWORD* departedLocations, DWORD room,
                            DWORD* departed);
void StopPlugEvents();

}  // namespace libftdi_backend
