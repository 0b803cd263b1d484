#include "device/device_backend.h"

#include "device/d2xx_unit.h"

#ifdef KESTO_LIBFTDI_BACKEND
#include "device/libftdi/libftdi_backend.h"
#endif

namespace {

#ifdef KESTO_LIBFTDI_BACKEND
// Without the vendor library, libusb and libftdi reach the device.
D2xxBinding LibftdiBinding(const D2xxBinding& vendor) {
  D2xxBinding binding = vendor;
  const std::string problem = LibftdiBackendProblem();
  if (!problem.empty()) {
    binding.problem = vendor.problem + " " + problem;
    return binding;
  }
  binding.entryPoints = LibftdiEntryPoints();
  binding.libraryFile = LibftdiBackendName();
  binding.problem.clear();
  return binding;
}
#endif

}  // namespace

D2xxBinding UseDeviceBackend(const std::string& libraryFile) {
  D2xxBinding binding = BindD2xxLibrary(libraryFile);
#ifdef KESTO_LIBFTDI_BACKEND
  if (!binding.loaded() && libraryFile.empty()) binding = LibftdiBinding(binding);
#endif
  D2XXUnit::UseEntryPoints(binding.entryPoints);
  return binding;
}

std::string TakeDeviceAdvice() {
#ifdef KESTO_LIBFTDI_BACKEND
  return TakeLibftdiAdvice();
#else
  return {};
#endif
}

void ForgetGivenDeviceAdvice() {
#ifdef KESTO_LIBFTDI_BACKEND
  ForgetGivenLibftdiAdvice();
#endif
}
