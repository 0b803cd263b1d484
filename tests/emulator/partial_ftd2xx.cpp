// A device library that lacks FT_EE_Read and FT_EE_Program: binding to it must fail as a whole.

#include "device/ftd2xx.h"

#ifdef _WIN32
#define KESTO_PARTIAL_EXPORT __declspec(dllexport)
#else
#define KESTO_PARTIAL_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {

KESTO_PARTIAL_EXPORT FT_STATUS FTD2XX_API FT_ListDevices(void* pArg1, void*, DWORD Flags) {
  if (Flags == FT_LIST_NUMBER_ONLY && pArg1) *static_cast<DWORD*>(pArg1) = 1;
  return FT_OK;
}

KESTO_PARTIAL_EXPORT FT_STATUS FTD2XX_API FT_Open(int, FtHandle* pHandle) {
  static int device = 0;
  if (pHandle) *pHandle = &device;
  return FT_OK;
}

KESTO_PARTIAL_EXPORT FT_STATUS FTD2XX_API FT_Close(FtHandle) { return FT_OK; }
}
