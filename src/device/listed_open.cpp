#include "device/listed_open.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace D2XXUnit {

namespace {

// Calls `call` without a box for its failures.
template <typename Call>
auto Quietly(Call call) {
  const bool reporting = FT_Enable_Error_Report;
  FT_Enable_Error_Report = false;
  const auto result = call();
  FT_Enable_Error_Report = reporting;
  return result;
}

std::optional<std::vector<DeviceInfo>> ListingNow() {
  std::vector<DeviceInfo> listing;
  if (Quietly([&] { return GetFTDeviceInfoList(listing); }) != FT_OK) return std::nullopt;
  return listing;
}

// Where a listing made now shows the device this process just opened: the index of the entry that
// holds its handle. The opened flag would not do: it is set for a device open in any process, so
// the unit asked for, held by another program, would vouch for a neighbour opened in its place.
std::optional<std::size_t> IndexOfOurHandle(const std::vector<DeviceInfo>& listing) {
  const auto ours =
      std::find_if(listing.begin(), listing.end(), [](const DeviceInfo& device) { return device.handle == FT_HANDLE; });
  if (FT_HANDLE == nullptr || ours == listing.end()) return std::nullopt;
  return static_cast<std::size_t>(ours - listing.begin());
}

ListedOpen ClosedAsMoved() {
  Quietly([] { return Close_USB_Device(); });
  return {FT_DEVICE_NOT_FOUND, true};
}

ListedOpen OpenByIndex(DWORD index, DWORD locationId) {
  const FT_STATUS opened = Open_USB_Device_At(index);
  if (opened != FT_OK) return {opened, false};
  const std::optional<std::vector<DeviceInfo>> listing = ListingNow();
  const std::optional<std::size_t> ours = listing ? IndexOfOurHandle(*listing) : std::nullopt;
  if (!ours || (*listing)[*ours].locationId != locationId) return ClosedAsMoved();
  return {FT_OK, false};
}

// What opening by location came to; nothing where the device is to be opened by index instead.
std::optional<ListedOpen> OpenByLocation(DWORD index, DWORD locationId) {
  const FT_STATUS opened = Quietly([&] { return Open_USB_Device_At_Location(locationId); });
  if (opened == FT_DEVICE_NOT_FOUND) return ListedOpen{opened, true};
  // A library whose FT_OpenEx does not take the request (no open by location) is asked by index.
  if (opened == FT_INVALID_PARAMETER || opened == FT_INVALID_ARGS) return std::nullopt;
  if (opened != FT_OK) {
    FT_Error_Report(kOpenAtLocationLabel, opened);
    return ListedOpen{opened, false};
  }
  const std::optional<std::vector<DeviceInfo>> listing = ListingNow();
  const std::optional<std::size_t> ours = listing ? IndexOfOurHandle(*listing) : std::nullopt;
  if (!ours || (*listing)[*ours].locationId != locationId) return ClosedAsMoved();
  // Several devices at one location (a library that cannot tell their ports apart): the library
  // chose one of them, the listing named another.
  const bool otherOfTheLocation =
      *ours != index && index < listing->size() && (*listing)[index].locationId == locationId;
  if (!otherOfTheLocation) return ListedOpen{FT_OK, false};
  Quietly([] { return Close_USB_Device(); });
  return std::nullopt;
}

}  // namespace

ListedOpen OpenListedDevice(DWORD index, DWORD locationId) {
  if (!LibraryHasDeviceInfoList()) return {Open_USB_Device_At(index), false};
  if (LibraryHasOpenByLocation()) {
    if (const std::optional<ListedOpen> opened = OpenByLocation(index, locationId)) return *opened;
  }
  return OpenByIndex(index, locationId);
}

}  // namespace D2XXUnit
