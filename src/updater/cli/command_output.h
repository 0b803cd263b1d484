// What the device commands of kesto-usb share: where they print, how they quote device texts
// and print JSON, and how they open a device by index.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "device/ft232r_image.h"
#include "device/ftd2xx.h"
#include "updater/batch_rule.h"

namespace kesto_usb {

struct Output {
  std::ostream& out;
  std::ostream& err;
  bool json = false;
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

bool ReadImageFile(const Output& output, const std::filesystem::path& file, ft232r::Image& image);
// After a signal that was held: said once the outcome is printed. A signal that came while the
// device was opened or read, before anything was written, stops the command with nothing written.
int Interrupted(const Output& output, int signal, bool beforeWrite);

// A listed text ends at its zero byte: the buffer it was written into may still hold bytes of a
// longer text that another device listed before.
std::u16string ListedText();
std::optional<std::uint32_t> DeviceCount();
// Opens device index; when the library found no device there (its box said so), says how many
// devices are attached.
bool OpenAt(const Output& output, std::uint32_t index);

// What the record read last (USB_FT_EE_Read) holds, for the batch rule.
HeldIdentity HeldIdentityAsRead();

}  // namespace kesto_usb
