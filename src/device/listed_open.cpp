#include "device/listed_open.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace D2XXUnit {

namespace {

// Calls `call` without a box for its failures.
template <typename Call>
auto Quietly(Call call) {
  const ErrorReportsOff quiet;
  return call();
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

// The index of the entry that shows this process's handle at the location, in a listing made now;
// nothing where the listing shows it elsewhere or not at all, or fails. A library that lists no
// handle at all is taken at its word only where it was asked for the location itself
// (`openedAtLocation`): an entry there flagged opened will then do.
struct HandleShown {
  std::vector<DeviceInfo> listing;
  std::size_t ours = 0;
};
std::optional<HandleShown> HandleShownAt(DWORD locationId, bool openedAtLocation) {
  std::optional<std::vector<DeviceInfo>> listing = ListingNow();
  if (!listing) return std::nullopt;
  std::optional<std::size_t> ours = IndexOfOurHandle(*listing);
  const bool noHandles =
      std::none_of(listing->begin(), listing->end(), [](const DeviceInfo& device) { return device.handle != nullptr; });
  if (!ours && openedAtLocation && noHandles) {
    const auto there = std::find_if(listing->begin(), listing->end(), [&](const DeviceInfo& device) {
      return device.locationId == locationId && device.opened();
    });
    if (there != listing->end()) ours = static_cast<std::size_t>(there - listing->begin());
  }
  if (!ours || (*listing)[*ours].locationId != locationId) return std::nullopt;
  return HandleShown{std::move(*listing), *ours};
}

ListedOpen ClosedAsMoved() {
  Quietly([] { return Close_USB_Device(); });
  return {FT_DEVICE_NOT_FOUND, true};
}

// A device the listing showed, gone from its index or location by the time it is opened, has
// moved; any other failure is reported.
std::optional<ListedOpen> FailedOpen(const char16_t* label, FT_STATUS opened) {
  if (opened == FT_OK) return std::nullopt;
  if (opened == FT_DEVICE_NOT_FOUND) return ListedOpen{opened, true};
  FT_Error_Report(label, opened);
  return ListedOpen{opened, false};
}

// Whether a listing made now still has a device of the location at the index (a listing that
// fails cannot tell otherwise).
bool StillAt(DWORD index, DWORD locationId) {
  const std::optional<std::vector<DeviceInfo>> listing = ListingNow();
  return !listing || (index < listing->size() && (*listing)[index].locationId == locationId);
}

ListedOpen OpenByIndex(DWORD index, DWORD locationId) {
  const FT_STATUS opened = Quietly([&] { return Open_USB_Device_At(index); });
  // An open that failed on whatever device has taken the index by now is no failure of this one.
  if (opened != FT_OK && opened != FT_DEVICE_NOT_FOUND && !StillAt(index, locationId)) {
    return {FT_DEVICE_NOT_FOUND, true};
  }
  if (const std::optional<ListedOpen> failed = FailedOpen(kOpenLabel, opened)) return *failed;
  if (!HandleShownAt(locationId, false)) return ClosedAsMoved();
  return {FT_OK, false};
}

// What opening by location came to; nothing where the device is to be opened by index instead.
std::optional<ListedOpen> OpenByLocation(DWORD index, DWORD locationId) {
  const FT_STATUS opened = Quietly([&] { return Open_USB_Device_At_Location(locationId); });
  // A library whose FT_OpenEx does not take the request (no open by location) is asked by index.
  if (opened == FT_INVALID_PARAMETER || opened == FT_INVALID_ARGS) return std::nullopt;
  if (const std::optional<ListedOpen> failed = FailedOpen(kOpenAtLocationLabel, opened)) return failed;
  const std::optional<HandleShown> shown = HandleShownAt(locationId, true);
  if (!shown) return ClosedAsMoved();
  // Several devices at one location (a library that cannot tell their ports apart): the library
  // chose one of them, the listing named another.
  const std::vector<DeviceInfo>& listing = shown->listing;
  if (shown->ours == index || index >= listing.size() || listing[index].locationId != locationId) {
    return ListedOpen{FT_OK, false};
  }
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
