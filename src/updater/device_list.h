// Refresh and Update as the window runs them, free of any toolkit: the steps over the device state
// and what they show through the window's controls. Each window implements DeviceListView over its
// own controls and calls these from its two click handlers.
#pragma once

#include <string>

inline constexpr char16_t kStatusUpdated[] = u"Updated";
inline constexpr char16_t kStatusNotUpdated[] = u"Not updated";
// After either status when the device is still listed with what it enumerated with before.
inline constexpr char16_t kStatusReplugToShow[] = u" (unplug and replug to show it)";

// The controls the two steps drive: the two buttons and the one-row list.
class DeviceListView {
 public:
  virtual ~DeviceListView() = default;
  virtual void SetRefreshEnabled(bool enabled) = 0;
  virtual void SetUpdateEnabled(bool enabled) = 0;
  virtual void ClearRows() = 0;
  // Adds a row with this caption (the "Device" column) and no sub-items.
  virtual void AddRow(const std::u16string& caption) = 0;
  // Adds the next sub-item to the last row: first "Manufacturer", then "Status".
  virtual void AddSubItem(const std::u16string& text) = 0;
  // Advice a backend gathered while a call failed (UTF-8), shown after the steps' error boxes.
  virtual void ShowAdvice(const std::string& advice) = 0;
};

// Refresh: lists device 0 with its description, manufacturer and status, and enables Update when
// the device still needs it. Where its EEPROM was read whole the status is what the EEPROM holds,
// saying when the device must be replugged to be listed with it. Failing calls have shown their
// own boxes; listing carries on.
void RefreshDeviceList(DeviceListView& view);

// Update writes only the unit the row shows: when device 0 is no longer that unit (its chip ID
// where it gives one, else its location and the identity Refresh read; updater/unit_identity.h), a
// box says so and to press Refresh, and nothing is written.
// Update: rewrites device 0's identity (model name into the serial number, product id 0x6001)
// through UpdateOpenDevice (updater/device_update.h): only a record that was read whole and does
// not hold the new identity already, and only after its image was backed up; then the device
// enumerates again. An image updated already, or a device that cannot enumerate again, gets one
// information box saying to replug it. A signal held during the write takes effect afterwards.
void UpdateListedDevice(DeviceListView& view);

// Forgets the unit Refresh showed, as at the start of the program (for tests).
void ForgetShownDevice();
