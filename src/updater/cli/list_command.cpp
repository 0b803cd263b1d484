#include <optional>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/utf8_text.h"
#include "updater/attached_units.h"
#include "updater/batch_rule.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_list.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"
#include "updater/model_rule.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

struct ListedDevice {
  std::uint32_t index = 0;
  std::optional<std::string> description;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::optional<std::uint32_t> chipId;
  std::vector<std::uint32_t> chipIdSharedWith;     // the other devices that answer the same chip ID
  std::optional<std::u16string> heldSerialNumber;  // what the EEPROM holds, where it was read whole
  bool serialNumberEnabled = true;
  bool updated = false;          // by what the EEPROM holds where it was read whole
  bool replugToShow = false;     // the listing still shows what it enumerated with before
  Skip batchSkip = Skip::kNone;  // why update --all and watch leave it alone
  ReadProblem problem;           // why the device could not be read whole; no text when it was
};

// The texts the listing gave the device (as FT_ListDevices gives them by index).
std::u16string ListedBytes(const std::string& bytes) {
  std::u16string text;
  for (const char byte : bytes) text.push_back(static_cast<unsigned char>(byte));
  return text;
}

// As the window lists device 0: the image is read for the identity and the manufacturer, the
// description and serial number come from the library's listing. A device the listing places
// (`entry`) is opened at its location and known by that listing's texts, so that a device plugged
// in or unplugged since shows no other device's EEPROM or texts under its number.
ListedDevice ListDevice(std::uint32_t index, const std::optional<DeviceInfo>& entry) {
  ListedDevice device;
  device.index = index;
  const FT_STATUS opened = entry ? OpenWhereListed(index, entry->locationId) : Open_USB_Device_At(index);
  if (opened != FT_OK) {
    device.problem.text = "FT_Open failed (" + StatusName(opened) + ")";
  } else {
    if (const FT_STATUS read = USB_FT_EE_Read(); read == FT_OK) {
      device.manufacturer = utf8::FromUtf16(PChar_D7_to_XE7(Manufacturer));
      device.vendorId = EEDataBuffer.VendorID;
      device.productId = EEDataBuffer.ProductID;
      device.heldSerialNumber = HeldSerialNumber();
      device.serialNumberEnabled = EEDataBuffer.SerNumEnableR != 0;
      device.batchSkip = BatchSkip(HeldIdentityAsRead(), BatchChoices{});
    } else {
      device.problem = ProblemOfFailedRead(read);
    }
    device.chipId = ReadChipId();
    Close_USB_Device();
  }
  const FT_STATUS described = entry ? FT_OK : GetFTDeviceDescription(index);
  if (described == FT_OK) device.description = utf8::FromUtf16(entry ? ListedBytes(entry->description) : ListedText());
  const FT_STATUS serialListed = entry ? FT_OK : GetFTDeviceSerialNo(index);
  if (serialListed == FT_OK) {
    const std::u16string serial = entry ? ListedBytes(entry->serialNumber) : ListedText();
    // The device enumerated with the whole serial number; only the listing's buffer cuts it.
    const bool cut = device.heldSerialNumber && ListedCut(serial, *device.heldSerialNumber);
    device.serialNumber = utf8::FromUtf16(cut ? *device.heldSerialNumber : serial);
    device.replugToShow =
        device.heldSerialNumber && !cut && !ListedAsHeld(serial, *device.heldSerialNumber, device.serialNumberEnabled);
  }
  device.updated = device.productId && IsUpdated(*device.productId, *device.heldSerialNumber);
  const FT_STATUS listed = described != FT_OK ? described : serialListed;
  if (device.problem.text.empty() && listed != FT_OK) {
    device.problem.text = "FT_ListDevices failed (" + StatusName(listed) + ")";
  }
  return device;
}

// An updated device carries its model name in its serial number; any other is the model of its
// product id, as the update would name it.
std::string ModelOf(const ListedDevice& device) {
  if (device.updated) {
    for (const DeviceModel& model : kDeviceModels) {
      if (SameIgnoringAsciiCase(model.name, *device.heldSerialNumber)) return utf8::FromUtf16(model.name);
    }
  }
  return device.productId ? utf8::FromUtf16(ModelNameFor(*device.productId)) : std::string();
}

Json ListedJson(const ListedDevice& device) {
  const std::string model = ModelOf(device);
  return Json{{"index", device.index},
              {"description", OrNull(device.description)},
              {"serialNumber", OrNull(device.serialNumber)},
              {"manufacturer", OrNull(device.manufacturer)},
              {"vendorId", device.vendorId ? Json(*device.vendorId) : Json(nullptr)},
              {"vendorIdHex", device.vendorId ? IdText(*device.vendorId) : Json(nullptr)},
              {"productId", device.productId ? Json(*device.productId) : Json(nullptr)},
              {"productIdHex", device.productId ? IdText(*device.productId) : Json(nullptr)},
              {"model", model.empty() ? Json(nullptr) : Json(model)},
              {"chipId", ChipIdJson(device.chipId)},
              {"chipIdSharedWith", device.chipIdSharedWith},
              {"status", utf8::FromUtf16(device.updated ? kStatusUpdated : kStatusNotUpdated)},
              {"updated", device.updated},
              {"replugToShow", device.replugToShow},
              {"batchSkip", device.batchSkip == Skip::kNone || device.updated
                                ? Json(nullptr)
                                : Json{{"code", SkipCode(device.batchSkip)}, {"reason", SkipReason(device.batchSkip)}}},
              {"problem", device.problem.text.empty() ? Json(nullptr) : Json(device.problem.text)}};
}

// A device of a model that update --all and watch leave alone all the same (one that is not a
// model says so already).
std::string GenericPart(const ListedDevice& device) {
  if (device.batchSkip != Skip::kGenericFt232r || device.updated) return "";
  return "; update --all and watch skip it: " + std::string(SkipReason(device.batchSkip));
}

// Clone chips may answer one chip ID: then it tells no unit apart.
std::string SharedPart(const ListedDevice& device) {
  if (device.chipIdSharedWith.empty()) return "";
  std::string others;
  for (std::size_t at = 0; at < device.chipIdSharedWith.size(); ++at) {
    others += (at == 0 ? "" : ", ") + std::to_string(device.chipIdSharedWith[at]);
  }
  return " (shared with device" + std::string(device.chipIdSharedWith.size() == 1 ? " " : "s ") + others +
         ": it tells them not apart)";
}

// What the EEPROM holds, or why it is not known.
std::string HeldPart(const ListedDevice& device) {
  const std::string chip = device.chipId ? ", chip ID " + ChipIdText(*device.chipId) + SharedPart(device) : "";
  if (!device.productId) return "manufacturer, ids, model and status unknown" + chip + ": " + device.problem.text;
  const std::string model = ModelOf(device);
  std::u16string status = device.updated ? kStatusUpdated : kStatusNotUpdated;
  if (device.replugToShow) status += kStatusReplugToShow;
  return "manufacturer " + QuotedOr(device.manufacturer) + ", " + Hex4(*device.vendorId) + ":" +
         Hex4(*device.productId).substr(2) + ", " + (model.empty() ? "not a model" : "model " + model) + chip + ": " +
         utf8::FromUtf16(status) + GenericPart(device) +
         (device.problem.text.empty() ? "" : "; " + device.problem.text);
}

void PrintListed(std::ostream& out, const ListedDevice& device) {
  out << device.index << ": " << QuotedOr(device.description, "description not listed") << ", serial number "
      << QuotedOr(device.serialNumber, "not listed") << ", " << HeldPart(device) << "\n";
}

}  // namespace

int List(const Output& output) {
  const std::optional<std::uint32_t> count = DeviceCount();
  if (!count) return kExitDeviceFailure;
  Json devices = Json::array();
  std::string advice;  // for the first device whose EEPROM does not decode
  // Where the library lists locations, the rows are those of its listing, each device read there.
  const std::optional<std::vector<DeviceInfo>> listing =
      LibraryHasDeviceInfoList() ? QuietDeviceListing() : std::nullopt;
  const std::uint32_t rows = listing ? static_cast<std::uint32_t>(listing->size()) : *count;
  std::vector<ListedDevice> listed;
  for (std::uint32_t index = 0; index < rows; ++index) {
    listed.push_back(ListDevice(index, listing ? std::optional((*listing)[index]) : std::nullopt));
  }
  for (ListedDevice& device : listed) {
    for (const ListedDevice& other : listed) {
      if (&other != &device && device.chipId && other.chipId == device.chipId) {
        device.chipIdSharedWith.push_back(other.index);
      }
    }
  }
  for (const ListedDevice& device : listed) {
    if (device.problem.undecodable && advice.empty())
      advice = UndecodableEepromAdvice(device.problem, BackupFolder(), TargetOf(output, std::nullopt));
    if (output.json) {
      devices.push_back(ListedJson(device));
    } else {
      PrintListed(output.out, device);
    }
  }
  if (output.json) {
    Json document = Document();
    document["devices"] = devices;
    PrintJson(output.out, document);
  }
  if (!output.json && rows == 0) output.out << "No device attached.\n";
  if (!advice.empty()) output.err << advice << "\n";
  return kExitSuccess;
}

}  // namespace kesto_usb
