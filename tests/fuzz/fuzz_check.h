// What the fuzz targets share: a broken promise stops the run with the promise that broke.
#pragma once

#include <cstdio>
#include <cstdlib>

#define KESTO_FUZZ_CHECK(condition)                                                \
  do {                                                                             \
    if (!(condition)) {                                                            \
      std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                \
    }                                                                              \
  } while (false)
