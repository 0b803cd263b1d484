#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "updater/attached_units.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"
#include "updater/outcome_codes.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

// A device that could not be opened is in the JSON too, with why.
int ShowUnopened(const Output& output, std::uint32_t device, FT_STATUS opened, CollectedReports& reports) {
  const OutcomeReason reason = ReasonOfFailedOpen(opened);
  std::string said;
  for (const std::string& text : TakeSaid(reports)) said += (said.empty() ? "" : " ") + text;
  if (const std::string advice = TakeDeviceAdvice(); !advice.empty()) {
    output.err << advice << "\n";
    said += (said.empty() ? "" : " ") + advice;
  }
  Json shown = Document();
  shown["index"] = device;
  shown["reason"] = ReasonCode(reason);
  shown["problem"] = said.empty() ? std::string(ReasonMessage(reason)) : said;
  shown["image"] = nullptr;
  shown["raw"] = nullptr;
  if (output.json) PrintJson(output.out, shown);
  return kExitDeviceFailure;
}

// The attached devices listed while the shown device is still open; nothing where it has no chip
// ID to compare (or the listing fails).
std::optional<std::vector<DeviceInfo>> ListingWhileOpen(const Json& chipId) {
  if (chipId.is_null()) return std::nullopt;
  return QuietDeviceListing();
}

// The shown device's entry in a listing made while it was open: the one holding this process's
// handle, as a device that left the bus ahead of it moves it to another index; its own index where
// the library lists no handles.
std::size_t OwnEntry(const std::vector<DeviceInfo>& listing, std::uint32_t device) {
  const auto ours = std::find_if(listing.begin(), listing.end(),
                                 [](const DeviceInfo& entry) { return entry.handle && entry.handle == FT_HANDLE; });
  return ours == listing.end() ? device : static_cast<std::size_t>(ours - listing.begin());
}

// The other attached devices that answer the device's chip ID (clone chips may share one), each
// read where the listing placed it: a device plugged in or unplugged since is named by no other
// device's number.
std::vector<std::uint32_t> SharingChipId(const std::vector<DeviceInfo>& listing, std::size_t own,
                                         const std::string& chipId) {
  std::vector<std::uint32_t> sharing;
  const std::vector<AttachedUnit> others = ReadAttachedUnits(listing, LibraryHasDeviceInfoList(), own);
  for (std::uint32_t index = 0; index < others.size(); ++index) {
    const std::optional<std::uint32_t> other = others[index].chipId;
    if (index != own && other && ChipIdText(*other) == chipId) sharing.push_back(index);
  }
  return sharing;
}

}  // namespace

int Show(const Output& output, std::uint32_t device) {
  CollectedReports reports(CollectedReports::Passing::kPassOn);  // said of the device, when it cannot be opened
  if (const FT_STATUS opened = OpenDeviceAt(output, device); opened != FT_OK) {
    return ShowUnopened(output, device, opened, reports);
  }
  const FT_STATUS read = USB_FT_EE_Read();
  Json shown = Document();
  shown["index"] = device;
  shown["chipId"] = ChipIdJson(ReadChipId());
  shown["image"] = read == FT_OK ? ImageJson(EEDataBuffer, ft232r::StringsOfRecord(EEDataBuffer)) : Json(nullptr);
  if (read == FT_OK) shown["image"]["serialNumber"] = utf8::FromUtf16(HeldSerialNumber());
  ft232r::Image raw{};
  const bool rawRead = LibraryHasEepromWords() && ReadEepromWords(raw) == FT_OK;
  const ReadProblem problem =
      read == FT_OK ? ReadProblem{} : ProblemOfFailedRead(read, rawRead ? std::optional(raw) : std::nullopt);
  shown["reason"] = read == FT_OK         ? Json(nullptr)
                    : problem.undecodable ? Json(ReasonCode(OutcomeReason::kEepromDoesNotDecode))
                                          : Json(ReasonCode(OutcomeReason::kReadFailed));
  shown["problem"] = problem.text.empty() ? Json(nullptr) : Json(problem.text);
  shown["raw"] = rawRead ? Json(ft232r::HexLines(raw)) : Json(nullptr);
  const std::optional<std::vector<DeviceInfo>> listing = ListingWhileOpen(shown["chipId"]);
  const std::size_t own = listing ? OwnEntry(*listing, device) : device;
  Close_USB_Device();
  const std::vector<std::uint32_t> sharedWith =
      listing ? SharingChipId(*listing, own, shown["chipId"].get<std::string>()) : std::vector<std::uint32_t>{};
  shown["chipIdSharedWith"] = sharedWith;
  if (output.json) {
    PrintJson(output.out, shown);
  } else {
    output.out << "device " << device
               << ":\n  chipId: " << (shown["chipId"].is_null() ? "none" : shown["chipId"].get<std::string>());
    for (std::size_t at = 0; at < sharedWith.size(); ++at) {
      output.out << (at == 0 ? " (shared with device " : ", ") << sharedWith[at];
    }
    output.out << (sharedWith.empty() ? "" : ": it tells them not apart)") << "\n";
    if (!shown["image"].is_null()) PrintImage(output.out, shown["image"]);
    if (!problem.text.empty()) output.out << "  image: none, " << problem.text << "\n";
    if (rawRead) output.out << "  raw:\n" << ft232r::HexLines(raw);
    if (!LibraryHasEepromWords()) output.out << "  raw: not available (the device library has no FT_ReadEE)\n";
  }
  if (problem.undecodable)
    output.err << UndecodableEepromAdvice(problem, BackupFolder(), TargetOf(output, std::nullopt)) << "\n";
  const bool ok = read == FT_OK && (rawRead || !LibraryHasEepromWords());
  return ok ? kExitSuccess : kExitDeviceFailure;
}

}  // namespace kesto_usb
