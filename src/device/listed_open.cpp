#include "device/listed_open.h"

#include <algorithm>
#include <vector>

namespace D2XXUnit {

namespace {

// Whether a listing made now shows a device at the location opened; a listing that fails does not.
bool ListedOpenedAt(DWORD locationId) {
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  std::vector<DeviceInfo> listing;
  const bool listed = GetFTDeviceInfoList(listing) == FT_OK;
  FT_Enable_Error_Report = reporting;
  return listed && std::any_of(listing.begin(), listing.end(), [&](const DeviceInfo& device) {
           return device.locationId == locationId && device.opened();
         });
}

}  // namespace

ListedOpen OpenListedDevice(DWORD index, DWORD locationId) {
  const FT_STATUS opened = Open_USB_Device_At(index);
  if (opened != FT_OK || !LibraryHasDeviceInfoList() || ListedOpenedAt(locationId)) return {opened, false};
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  Close_USB_Device();
  FT_Enable_Error_Report = reporting;
  return {FT_DEVICE_NOT_FOUND, true};
}

}  // namespace D2XXUnit
