// Chooses the backend behind the five entry points: the vendor library where it can be loaded
// (or the library file the user named); on Linux without the vendor library, libftdi, which is a
// module of its own (kesto-usb-libftdi.so) loaded now or on the first device operation.
#pragma once

#include <functional>
#include <string>

#include "device/d2xx_binding.h"

enum class BackendLoading {
  Now,         // the binding says at once whether a device can be reached
  OnFirstUse,  // a process that never reaches a device never maps the libftdi backend
};

// Binds a backend and installs it for the device operations. The returned binding's problem is
// empty when a backend is in place (or will be loaded on first use); otherwise it says why no
// device can be reached.
D2xxBinding UseDeviceBackend(const std::string& libraryFile = {}, BackendLoading loading = BackendLoading::Now);

// Where a backend loaded on first use reports that it cannot be used: with the binding that
// UseDeviceBackend would have returned, once, before the operation that tried fails with
// FT_OTHER_ERROR like every later one.
using BackendProblemReport = std::function<void(const D2xxBinding& binding)>;
void SetBackendProblemReport(BackendProblemReport report);

// Advice for the user that a backend gathered while a call failed (for example how to get access
// to a device); each piece of advice is handed out once, then the result is empty.
std::string TakeDeviceAdvice();

// Advice handed out before may be handed out again: for a program that says each device's reason
// on its own line (watch), however often the same problem comes back.
void ForgetGivenDeviceAdvice();
