/*
 * Converts packed device text, where each 16-bit unit holds two 8-bit characters with the earlier
 * in the low byte, into one character per unit and back. It also turns UTF-8 from a command line
 * into the bytes the device stores, and those bytes back into UTF-8. Nothing here touches the
 * device: callers pass the record's buffers in and out.
 */
#include "updater/device_text.h"

#include "device/hex_text.h"
#include "device/utf8_text.h"

namespace {
char16_t LowByte(char16_t unit) { return unit & 0xFF; }
char16_t HighByte(char16_t unit) { return unit >> 8; }

constexpr char32_t kFirstStored = 0x20;
constexpr char32_t kLastStored = 0xFF;

// Covers C0 (below U+0020), DEL and C1 (U+0080..U+009F), so characters below U+0020 always get the
// control message of RefusalOf and never the range one.
bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string CodePoint(char32_t c) { return "U+" + HexDigits(c, 4, true); }

// What keeps one character from being stored, or nothing.
std::string RefusalOf(char32_t c) {
  if (IsControl(c)) return "holds the control character " + CodePoint(c) + "; device texts take none";
  if (c < kFirstStored || c > kLastStored) {
    return "holds the character " + CodePoint(c) + ", which the device cannot store: only " + CodePoint(kFirstStored) +
           " to " + CodePoint(kLastStored) + " fit";
  }
  return {};
}
}  // namespace

std::u16string Str_D7_to_XE7(const std::u16string& S) {
  std::u16string result;
  for (char16_t unit : S) {
    result.push_back(LowByte(unit));
    // A zero high byte ends the string after its low byte is kept. A zero low byte is kept as a
    // character, unlike in PChar_D7_to_XE7. For example, {0x4241, 0x0043} gives "ABC".
    if (HighByte(unit) == 0) break;
    result.push_back(HighByte(unit));
  }
  return result;
}

std::u16string PChar_D7_to_XE7(std::span<const char16_t> S) {
  std::u16string result;
  for (char16_t unit : S) {
    // A zero low byte ends the text before anything of that unit is kept. Only the span's units
    // are read, so a buffer with no zero ends at its capacity.
    if (LowByte(unit) == 0) break;
    result.push_back(LowByte(unit));
    if (HighByte(unit) == 0) break;
    result.push_back(HighByte(unit));
  }
  return result;
}

void Str_XE7_to_PChar_D7(const std::u16string& S, std::span<char16_t> pS) {
  // ceil(n / 2) units, e.g. "ABC" (3) needs 2: 0x4241 and 0x0043.
  const std::size_t units = (S.size() + 1) / 2;
  for (std::size_t k = 0; k < units && k < pS.size(); ++k) {
    const char16_t low = LowByte(S[2 * k]);
    // An odd length leaves no partner for the last character, so its high byte is 0. Only low
    // bytes are taken, so a unit above 0xFF loses its high bits.
    const char16_t high = 2 * k + 1 < S.size() ? LowByte(S[2 * k + 1]) : 0;
    pS[k] = static_cast<char16_t>(low | (high << 8));
  }
}

std::string DeviceTextOfUtf8(std::string_view utf8, std::string_view what, std::size_t maxCharacters,
                             std::string& bytes) {
  const std::string named = std::string(what) + " " + utf8::Quoted(utf8) + " ";
  std::string stored;
  for (std::size_t at = 0; at < utf8.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::DecodeAt(utf8, at, c);
    // DecodeAt returns 0 for bytes that do not form a character. `bytes` is left as it was on this
    // and every other refusal.
    if (length == 0) return named + "is not UTF-8 text";
    if (std::string refusal = RefusalOf(c); !refusal.empty()) return named + refusal;
    stored.push_back(static_cast<char>(c));
    at += length;
  }
  // Counts stored bytes, one per character: "Café" is 5 UTF-8 bytes but 4 characters.
  if (stored.size() > maxCharacters) {
    return named + "has " + std::to_string(stored.size()) + " characters; at most " + std::to_string(maxCharacters) +
           " fit";
  }
  bytes = stored;
  return {};
}

std::string QuotedDeviceText(std::string_view bytes) {
  constexpr std::size_t kLongestDeviceText = 64;
  return utf8::Quoted(Utf8OfDeviceText(bytes), kLongestDeviceText);
}

std::string Utf8OfDeviceText(std::string_view bytes) {
  std::string text;
  // The cast keeps bytes 0x80..0xFF as U+0080..U+00FF instead of negative values; 0xE9 becomes the
  // two UTF-8 bytes C3 A9.
  for (char byte : bytes) text += utf8::Encode(static_cast<unsigned char>(byte));
  return text;
}
