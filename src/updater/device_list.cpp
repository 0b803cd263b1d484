#include "updater/device_list.h"

#include <optional>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/utf8_text.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"
#include "updater/model_rule.h"
#include "updater/signal_hold.h"
#include "updater/unit_identity.h"

namespace {

// The unit the list's row shows, as Refresh read it: Update writes only this unit. Nothing before
// the first Refresh, when the window keeps Update disabled (the steps' tests update without one).
std::optional<KnownUnit>& Shown() {
  static std::optional<KnownUnit> shown;
  return shown;
}

// Device 0's location in a listing made now, without a box; nothing where the library gives none.
std::optional<DWORD> LocationOfDevice0() {
  using namespace D2XXUnit;
  if (!LibraryHasDeviceInfoList()) return std::nullopt;
  const ErrorReportsOff quiet;
  std::vector<DeviceInfo> listing;
  const bool listed = GetFTDeviceInfoList(listing) == FT_OK && !listing.empty();
  return listed ? std::optional(listing.front().locationId) : std::nullopt;
}

// The identity the record read last holds (8-bit serial number).
HeldName HeldNameAsRead() {
  using namespace D2XXUnit;
  std::string serial;
  for (char16_t c : PChar_D7_to_XE7(SerialNumber)) serial.push_back(static_cast<char>(c));
  return HeldName{serial, EEDataBuffer.ProductID};
}

// Whether the open device, whose record was just read whole and whose chip ID was read, is still
// the unit the row shows (updater/unit_identity.h): its chip ID where it gives one, else its
// location and identity. Otherwise says so in a box.
bool StillTheUnitShown(std::optional<DWORD> location, std::optional<std::uint32_t> chipId) {
  const AttachedUnit device{chipId, location, std::nullopt, HeldNameAsRead()};
  const UnitVerdict verdict = JudgeUnit(*Shown(), {device}, 0);
  if (verdict.answer == UnitAnswer::kThisUnit) return true;
  D2XXUnit::ReportProblem(utf8::ToUtf16("The device shown is no longer the first attached device (" + verdict.reason +
                                        "). Nothing was written. Press Refresh to show the device attached now."));
  return false;
}

void ShowDeviceAdvice(DeviceListView& view) {
  const std::string advice = TakeDeviceAdvice();
  if (!advice.empty()) view.ShowAdvice(advice);
}

// After a read of the open device failed because its EEPROM does not decode: what is wrong and how
// to restore a backup. Empty after any other failure.
std::string AdviceAfterFailedRead(FT_STATUS read) {
  if (read == FT_OK) return {};
  const ReadProblem problem = ProblemOfFailedRead(read);
  return problem.undecodable ? UndecodableEepromAdvice(problem, BackupFolder(), WindowRestoreTarget()) : std::string();
}

struct Status {
  std::u16string text;
  bool updated = false;
};

// Device 0's status: what its EEPROM holds where it was read whole (held: its serial number),
// saying when the listing still shows what it enumerated with before; otherwise by its listing.
Status StatusOfDevice0(const std::optional<std::u16string>& held) {
  using namespace D2XXUnit;
  // Without a serial number the text left over from another query must not count as one.
  const bool serialRead = GetFTDeviceSerialNo(0) == FT_OK;
  const std::u16string listed = PChar_D7_to_XE7(FT_Device_String);
  Status status;
  status.updated =
      held ? IsUpdated(EEDataBuffer.ProductID, *held) : serialRead && IsUpdated(EEDataBuffer.ProductID, listed);
  status.text = status.updated ? kStatusUpdated : kStatusNotUpdated;
  if (held && serialRead && !ListedAsHeld(listed, *held, EEDataBuffer.SerNumEnableR != 0)) {
    status.text += kStatusReplugToShow;
  }
  return status;
}

// Returns the advice for an EEPROM that does not decode, shown after every box of the step.
std::string ListFirstDevice(DeviceListView& view) {
  using namespace D2XXUnit;
  view.SetUpdateEnabled(false);
  view.ClearRows();
  Shown() = KnownUnit{};
  GetFTDeviceCount();
  GetFTDeviceCount();  // asked twice: the second answer is the one used
  if (FT_Device_Count == 0) return {};

  const FT_STATUS opened = Open_USB_Device();
  const FT_STATUS read = USB_FT_EE_Read();
  const std::string advice = opened == FT_OK ? AdviceAfterFailedRead(read) : std::string();
  // Taken before the listing's queries, which use the text buffers.
  const bool readWhole = opened == FT_OK && read == FT_OK;
  const std::u16string held = PChar_D7_to_XE7(SerialNumber);
  if (opened == FT_OK) Shown()->chipId = ReadChipId();
  if (readWhole) Shown()->identity = HeldNameAsRead();
  Close_USB_Device();
  Shown()->location = LocationOfDevice0();

  GetFTDeviceDescription(0);
  view.AddRow(Str_D7_to_XE7(FT_Device_String));
  view.AddSubItem(PChar_D7_to_XE7(Manufacturer));

  const Status status = StatusOfDevice0(readWhole ? std::optional(held) : std::nullopt);
  view.SetUpdateEnabled(true);
  if (status.updated) view.SetUpdateEnabled(false);
  view.AddSubItem(status.text);
  return advice;
}

// The update of the open device, whose record was just read whole, where it is still the unit
// the row shows (serialRead: the serial number it held). The chip ID the check of the unit reads
// is the one the write's journal line names: words 0x43-0x44 are read once.
UpdateReport UpdateIfStillTheUnitShown(std::optional<DWORD> location, std::u16string& serialRead) {
  using namespace D2XXUnit;
  std::optional<std::optional<std::uint32_t>> chipId;  // where the check read it
  if (Shown()) {
    chipId = ReadChipId();
    if (!StillTheUnitShown(location, *chipId)) return {};
  }
  serialRead = PChar_D7_to_XE7(SerialNumber);
  RestoreTarget target = WindowRestoreTarget();
  target.location = location;
  return chipId ? UpdateOpenDevice(BackupFolder(), target, *chipId) : UpdateOpenDevice(BackupFolder(), target);
}

}  // namespace

void RefreshDeviceList(DeviceListView& view) {
  const std::string advice = ListFirstDevice(view);
  ShowDeviceAdvice(view);
  if (!advice.empty()) view.ShowAdvice(advice);
}

void UpdateListedDevice(DeviceListView& view) {
  using namespace D2XXUnit;
  view.SetRefreshEnabled(false);
  view.SetUpdateEnabled(false);
  int signal = 0;
  {
    // Held from before the device is opened until what became of it has been shown: a signal
    // during the open or the read means nothing is written.
    const SignalHold hold;
    UpdateReport report;
    std::u16string serialRead;
    const std::optional<DWORD> location = LocationOfDevice0();
    if (Open_USB_Device() == FT_OK) {
      if (USB_FT_EE_Read() == FT_OK) report = UpdateIfStillTheUnitShown(location, serialRead);
      Close_USB_Device();
    }
    view.SetRefreshEnabled(true);
    ShowDeviceAdvice(view);
    if (report.alreadyUpdated) view.ShowAdvice(AlreadyUpdatedAdvice(serialRead));
    if (report.outcome == UpdateOutcome::kUpdatedReplug) view.ShowAdvice(kReplugAdvice);
    signal = hold.Received();
  }
  ActOnSignal(signal);
}

void ForgetShownDevice() { Shown().reset(); }
