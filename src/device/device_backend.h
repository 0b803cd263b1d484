// Chooses the backend behind the five entry points: the vendor library where it can be loaded
// (or the library file the user named); on Linux without the vendor library, libftdi.
#pragma once

#include <string>

#include "device/d2xx_binding.h"

// Binds a backend and installs it for the device operations. The returned binding's problem is
// empty when a backend is in place; otherwise it says why no device can be reached.
D2xxBinding UseDeviceBackend(const std::string& libraryFile = {});

// Advice for the user that a backend gathered while a call failed (for example how to get access
// to a device); each piece of advice is handed out once, then the result is empty.
std::string TakeDeviceAdvice();

// Advice handed out before may be handed out again: for a program that says each device's reason
// on its own line (watch), however often the same problem comes back.
void ForgetGivenDeviceAdvice();
