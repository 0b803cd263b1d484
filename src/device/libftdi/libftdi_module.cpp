// The one symbol the module exports: its table of the backend's functions.
#include "device/libftdi/libftdi_module.h"

#include "device/libftdi/libftdi_backend.h"
#include "kesto_version.h"

extern "C" __attribute__((visibility("default"))) const LibftdiModule* KestoLibftdiModule() {
  static const LibftdiModule module{.version = KESTO_VERSION,
                                    .entryPoints = LibftdiEntryPoints,
                                    .problem = LibftdiBackendProblem,
                                    .name = LibftdiBackendName};
  return &module;
}
