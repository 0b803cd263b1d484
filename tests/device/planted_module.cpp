// A file planted where the programs must not take their libftdi module from: loading it leaves a
// mark (the file KESTO_PLANTED_MARK names), before any check on its symbols could refuse it. Built
// with KESTO_STALE_TABLE it is a module of this version whose entry-point table has one entry
// fewer, as a module built before an entry point was added.
#include <cstdio>
#include <cstdlib>

#ifdef KESTO_STALE_TABLE
#include "device/libftdi/libftdi_module.h"
#endif

namespace {

__attribute__((constructor)) void LeaveMark() {
  if (const char* mark = std::getenv("KESTO_PLANTED_MARK")) {
    if (std::FILE* file = std::fopen(mark, "a")) {
      std::fputs("planted code ran\n", file);
      std::fclose(file);
    }
  }
}

}  // namespace

#ifdef KESTO_STALE_TABLE
extern "C" __attribute__((visibility("default"))) const LibftdiModule* KestoLibftdiModule() {
  // Every function null: a loader that used this table would crash.
  static const LibftdiModule module{.entryPointsSize = sizeof(FtEntryPoints) - sizeof(void*),
                                    .version = KESTO_VERSION,
                                    .entryPoints = nullptr,
                                    .problem = nullptr,
                                    .name = nullptr};
  return &module;
}
#endif
