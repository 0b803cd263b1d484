#include "updater/cli/command_output.h"

#include <cstdio>
#include <utility>

#include "device/d2xx_unit.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_text.h"
#include "updater/signal_hold.h"

namespace kesto_usb {

using namespace D2XXUnit;

std::string Utf8OfBytes(const std::string& bytes) {
  std::u16string wide;
  for (char c : bytes) wide.push_back(static_cast<unsigned char>(c));
  return utf8::FromUtf16(wide);
}

std::string Hex4(std::uint32_t value) {
  char text[12];
  std::snprintf(text, sizeof text, "0x%04x", static_cast<unsigned>(value));
  return text;
}

// The longest device text (a description of 63 characters) is shown whole.
constexpr std::size_t kShownCharacters = 64;

std::string Quoted(const std::string& text) { return utf8::Quoted(text, kShownCharacters); }

std::string QuotedOr(const std::optional<std::string>& text, const char* missing) {
  return text ? Quoted(*text) : missing;
}

Json OrNull(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

void PrintJson(std::ostream& out, const Json& json) {
  out << json.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

std::string StatusName(FT_STATUS status) {
  return status < kFtStatusNames.size() ? std::string(kFtStatusNames[status]) : "status " + std::to_string(status);
}

Json IdText(std::uint32_t id) { return Hex4(id); }

Json Document() { return Json{{"schemaVersion", kJsonSchemaVersion}}; }

void PrintJsonFailure(std::ostream& out, const std::string& message) {
  Json document = Document();
  document["error"] = message;
  PrintJson(out, document);
}

std::vector<std::string> TakeSaid(D2XXUnit::CollectedReports& reports) {
  std::vector<std::string> said;
  for (const std::u16string& report : reports.Take()) said.push_back(utf8::FromUtf16(report));
  return said;
}

void PutOutcome(Json& entry, DeviceOutcome outcome, OutcomeReason reason, const std::vector<std::string>& said) {
  entry["outcome"] = OutcomeCode(outcome);
  entry["reason"] = reason == OutcomeReason::kNone ? Json(nullptr) : Json(ReasonCode(reason));
  std::string message;
  for (const std::string& text : said) message += (message.empty() ? "" : " ") + text;
  if (message.empty()) message = reason == OutcomeReason::kNone ? OutcomeMessage(outcome) : ReasonMessage(reason);
  entry["message"] = message;
}

bool ReadImageFile(const Output& output, const std::filesystem::path& file, ft232r::Image& image,
                   std::string* comment) {
  std::string error;
  if (ft232r::ReadHexImage(file, image, error, comment)) return true;
  output.err << "kesto-usb: " << error << "\n";
  return false;
}

int Interrupted(const Output& output, int signal, bool beforeWrite) {
  output.err << "kesto-usb: interrupted (signal " << signal << "); "
             << (beforeWrite ? "it came before the write began, so nothing was written to the device.\n"
                             : "the write under way was finished and checked first.\n");
  return kExitInterrupted;
}

Json ImageJson(const TFT_Program_Data& data, const ft232r::Strings& strings) {
  const auto flag = [](std::uint8_t value) { return value != 0; };
  return Json{{"vendorId", data.VendorID},
              {"vendorIdHex", IdText(data.VendorID)},
              {"productId", data.ProductID},
              {"productIdHex", IdText(data.ProductID)},
              {"manufacturer", Utf8OfBytes(strings.manufacturer)},
              {"manufacturerId", Utf8OfBytes(strings.manufacturerId)},
              {"description", Utf8OfBytes(strings.description)},
              {"serialNumber", Utf8OfBytes(strings.serialNumber)},
              {"maxPowerMilliamperes", data.MaxPower},
              {"selfPowered", data.SelfPowered != 0},
              {"remoteWakeup", data.RemoteWakeup != 0},
              {"pullDownEnable", flag(data.PullDownEnableR)},
              {"serialNumberEnable", flag(data.SerNumEnableR)},
              {"externalOscillator", flag(data.UseExtOsc)},
              {"highDriveIOs", flag(data.HighDriveIOs)},
              {"d2xxDriver", flag(data.RIsVCP)},
              {"cbus", {data.Cbus0, data.Cbus1, data.Cbus2, data.Cbus3, data.Cbus4}},
              {"invert",
               {{"TXD", flag(data.InvertTXD)},
                {"RXD", flag(data.InvertRXD)},
                {"RTS", flag(data.InvertRTS)},
                {"CTS", flag(data.InvertCTS)},
                {"DTR", flag(data.InvertDTR)},
                {"DSR", flag(data.InvertDSR)},
                {"DCD", flag(data.InvertDCD)},
                {"RI", flag(data.InvertRI)}}}};
}

void PrintImage(std::ostream& out, const Json& image) {
  for (const char* key : {"manufacturer", "manufacturerId", "description", "serialNumber"}) {
    out << "  " << key << ": " << Quoted(image[key].get<std::string>()) << "\n";
  }
  out << "  vendorId: " << Hex4(image["vendorId"].get<std::uint16_t>())
      << "\n  productId: " << Hex4(image["productId"].get<std::uint16_t>()) << "\n";
  for (const auto& [key, value] : image.items()) {
    if (value.is_boolean() || key == "maxPowerMilliamperes") out << "  " << key << ": " << value.dump() << "\n";
  }
  std::string inverted;
  for (const auto& [line, isInverted] : image["invert"].items()) {
    if (isInverted.get<bool>()) inverted += " " + line;
  }
  out << "  cbus: " << image["cbus"].dump() << "\n  invert:" << (inverted.empty() ? " none" : inverted) << "\n";
}

RestoreTarget TargetOf(const Output& output, std::optional<std::uint32_t> location) {
  return {output.library, location};
}

std::string ChipIdShown(const std::optional<std::uint32_t>& chipId) {
  return chipId ? D2XXUnit::ChipIdText(*chipId) : "none";
}

Json ChipIdJson(const std::optional<std::uint32_t>& chipId) {
  return chipId ? Json(D2XXUnit::ChipIdText(*chipId)) : Json(nullptr);
}

std::u16string ListedText() { return PChar_D7_to_XE7(FT_Device_String); }

std::optional<std::uint32_t> DeviceCount() {
  if (GetFTDeviceCount() != FT_OK) return std::nullopt;
  return FT_Device_Count;
}

namespace {

// After the library found no device at the index (its box said so): how many there are.
void SayHowManyAreAttached(const Output& output, std::uint32_t index) {
  const D2XXUnit::ErrorReportsOff quiet;
  const bool counted = GetFTDeviceCount() == FT_OK;
  if (!counted || index < FT_Device_Count) return;
  output.err << "kesto-usb: there is no device " << index << ": ";
  if (FT_Device_Count == 0) {
    output.err << "no device is attached.\n";
  } else if (FT_Device_Count == 1) {
    output.err << "1 device is attached, device 0.\n";
  } else {
    output.err << FT_Device_Count << " devices are attached, devices 0 to " << FT_Device_Count - 1 << ".\n";
  }
}

}  // namespace

bool ListedCut(std::u16string_view listedSerialNumber, std::u16string_view heldSerialNumber) {
  return listedSerialNumber.size() == D2XXUnit::kListedSerialBytes - 1 &&
         heldSerialNumber.size() > listedSerialNumber.size() && heldSerialNumber.starts_with(listedSerialNumber);
}

bool OpenAt(const Output& output, std::uint32_t index) { return OpenDeviceAt(output, index) == FT_OK; }

FT_STATUS OpenDeviceAt(const Output& output, std::uint32_t index) {
  const FT_STATUS opened = Open_USB_Device_At(index);
  if (opened == FT_DEVICE_NOT_FOUND) SayHowManyAreAttached(output, index);
  return opened;
}

HeldIdentity HeldIdentityAsRead() {
  return HeldIdentity{EEDataBuffer.ProductID, PChar_D7_to_XE7(Manufacturer), PChar_D7_to_XE7(Description)};
}

}  // namespace kesto_usb
