// The device count, the listed serial numbers and descriptions, and the device information list.
#pragma once

#include "device/ftd2xx.h"

namespace libftdi_backend {

FT_STATUS CountDevices(DWORD* count);
// The serial number or description of the device at index, zero-terminated into buffer.
FT_STATUS ListedString(DWORD index, bool serialNumber, char* buffer);
FT_STATUS CreateInfoList(DWORD* count);
FT_STATUS InfoDetail(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location, void* serialNumber,
                     void* description, FtHandle* handle);

}  // namespace libftdi_backend
