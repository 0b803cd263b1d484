// What the device commands of kesto-usb share: where they print, how they quote device texts
// and print JSON, and how they open a device by index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/ftd2xx.h"
#include "updater/batch_rule.h"
#include "updater/device_update.h"
#include "updater/outcome_codes.h"

namespace kesto_usb {

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
  std::string library;  // the device library named by --library (UTF-8, as given), for restore commands
};

using Json = nlohmann::ordered_json;

// Device texts hold one 8-bit character per byte.
std::string Utf8OfBytes(const std::string& bytes);
// At least four hex digits, as in 0x6001.
std::string Hex4(std::uint32_t value);
// A text in double quotes, its control characters, quotes and stray bytes escaped, so that no
// device text can move the terminal's cursor or span lines.
std::string Quoted(const std::string& text);
std::string QuotedOr(const std::optional<std::string>& text, const char* missing = "unknown");
Json OrNull(const std::optional<std::string>& text);
// The one way JSON is printed: bytes that are not UTF-8 (a path, a text) become U+FFFD instead of
// making the JSON library throw, which after a write would lose its outcome.
void PrintJson(std::ostream& out, const Json& json);
std::string StatusName(FT_STATUS status);

// An id as the text output writes it, for JSON beside the number: "0x7100".
Json IdText(std::uint32_t id);
// A JSON document's first field: {"schemaVersion": 1}.
Json Document();
// A command that failed before it reached what its document tells of: {"schemaVersion", "error"}.
void PrintJsonFailure(std::ostream& out, const std::string& message);

// The failure reports a step's collector gathered since its last take (UTF-8): what was said of a
// device, its "message".
std::vector<std::string> TakeSaid(D2XXUnit::CollectedReports& reports);
// A device's outcome in JSON: "outcome" and "reason" codes and the "message" for people (what was
// said about the device, else the words of its reason or outcome).
void PutOutcome(Json& entry, DeviceOutcome outcome, OutcomeReason reason, const std::vector<std::string>& said);

// comment, when given, receives the file's comment lines.
bool ReadImageFile(const Output& output, const std::filesystem::path& file, ft232r::Image& image,
                   std::string* comment = nullptr);
// After a signal that was held: said once the outcome is printed. A signal that came while the
// device was opened or read, before anything was written, stops the command with nothing written.
int Interrupted(const Output& output, int signal, bool beforeWrite);

// A listed text ends at its zero byte: the buffer it was written into may still hold bytes of a
// longer text that another device listed before.
std::u16string ListedText();
// The listing holds the first 15 characters of a longer serial number (its buffer's size): the
// device enumerated with the whole text, and the listing shows what its EEPROM holds.
bool ListedCut(std::u16string_view listedSerialNumber, std::u16string_view heldSerialNumber);
std::optional<std::uint32_t> DeviceCount();
// Opens device index; when the library found no device there (its box said so), says how many
// devices are attached.
bool OpenAt(const Output& output, std::uint32_t index);
FT_STATUS OpenDeviceAt(const Output& output, std::uint32_t index);

// What a restore command printed for a device names, and the location its backup records.
RestoreTarget TargetOf(const Output& output, std::optional<std::uint32_t> location);
// The chip ID as output shows it, or "none".
std::string ChipIdShown(const std::optional<std::uint32_t>& chipId);
Json ChipIdJson(const std::optional<std::uint32_t>& chipId);

// A decoded image as show --json gives it, and as show prints it (its texts quoted).
Json ImageJson(const TFT_Program_Data& data, const ft232r::Strings& strings);
void PrintImage(std::ostream& out, const Json& image);

// What the record read last (USB_FT_EE_Read) holds, for the batch rule.
HeldIdentity HeldIdentityAsRead();

}  // namespace kesto_usb
