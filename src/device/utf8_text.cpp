#include "device/utf8_text.h"

#include "device/hex_text.h"

namespace utf8 {
namespace {

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The lead byte of a sequence of 2, 3 or 4 bytes, and the smallest character it may carry (a
// smaller one would be an overlong form).
struct LeadByte {
  unsigned char mask;
  unsigned char bits;
  std::size_t length;
  char32_t smallest;
};

constexpr LeadByte kLeadBytes[] = {{0xE0, 0xC0, 2, 0x80}, {0xF0, 0xE0, 3, 0x800}, {0xF8, 0xF0, 4, 0x10000}};

std::string Escaped(const char* prefix, unsigned value, std::size_t digits) {
  return prefix + HexDigits(value, digits);
}

}  // namespace

std::size_t DecodeAt(std::string_view text, std::size_t at, char32_t& character) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) {
    character = lead;
    return 1;
  }
  for (const LeadByte& form : kLeadBytes) {
    if ((lead & form.mask) != form.bits) continue;
    if (text.size() - at < form.length) return 0;
    char32_t value = lead & ~form.mask & 0xFF;
    for (std::size_t k = 1; k < form.length; ++k) {
      const auto byte = static_cast<unsigned char>(text[at + k]);
      if (!IsContinuation(byte)) return 0;
      value = (value << 6) | (byte & 0x3F);
    }
    if (value < form.smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    character = value;
    return form.length;
  }
  return 0;
}

std::string Encode(char32_t c) {
  std::string bytes;
  if (c < 0x80) {
    bytes += static_cast<char>(c);
  } else if (c < 0x800) {
    bytes += static_cast<char>(0xC0 | (c >> 6));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    bytes += static_cast<char>(0xE0 | (c >> 12));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    bytes += static_cast<char>(0xF0 | (c >> 18));
    bytes += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    bytes += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    bytes += static_cast<char>(0x80 | (c & 0x3F));
  }
  return bytes;
}

std::string Quoted(std::string_view text, std::size_t maxCharacters) {
  std::string quoted = "\"";
  std::size_t at = 0;
  for (std::size_t shown = 0; at < text.size() && shown < maxCharacters; ++shown) {
    char32_t c = 0;
    const std::size_t length = DecodeAt(text, at, c);
    if (length == 0) {
      quoted += Escaped("\\x", static_cast<unsigned char>(text[at]), 2);
      at += 1;
      continue;
    }
    if (c < 0x20 || c == 0x7F) {
      quoted += Escaped("\\x", static_cast<unsigned>(c), 2);
    } else if (c >= 0x80 && c <= 0x9F) {
      quoted += Escaped("\\u", static_cast<unsigned>(c), 4);
    } else if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else {
      quoted.append(text.substr(at, length));
    }
    at += length;
  }
  quoted += '"';
  if (at < text.size()) quoted += "... (" + std::to_string(text.size()) + " bytes)";
  return quoted;
}

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsHighSurrogate(char32_t c) { return c >= 0xD800 && c < 0xDC00; }
bool IsLowSurrogate(char32_t c) { return c >= 0xDC00 && c < 0xE000; }

}  // namespace

std::string FromUtf16(std::u16string_view text) {
  std::string bytes;
  for (std::size_t at = 0; at < text.size(); ++at) {
    char32_t c = text[at];
    if (IsHighSurrogate(c) && at + 1 < text.size() && IsLowSurrogate(text[at + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++at] - 0xDC00);
    } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
      c = kReplacement;
    }
    bytes += Encode(c);
  }
  return bytes;
}

std::u16string ToUtf16(std::string_view text) {
  std::u16string units;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = kReplacement;
    const std::size_t length = DecodeAt(text, at, c);
    at += length == 0 ? 1 : length;
    if (length == 0) c = kReplacement;
    if (c < 0x10000) {
      units += static_cast<char16_t>(c);
    } else {
      units += static_cast<char16_t>(0xD800 | ((c - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 | ((c - 0x10000) & 0x3FF));
    }
  }
  return units;
}

}  // namespace utf8
