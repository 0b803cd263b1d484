#include "device/device_backend.h"

#include "device/d2xx_unit.h"

D2xxBinding UseDeviceBackend(const std::string& libraryFile) {
  D2xxBinding binding = BindD2xxLibrary(libraryFile);
  D2XXUnit::UseEntryPoints(binding.entryPoints);
  return binding;
}

std::string TakeDeviceAdvice() { return {}; }
