#include "device/eeprom_words.h"

namespace D2XXUnit {

FT_STATUS ReadEepromWords(ft232r::Image& image) {
  for (DWORD word = 0; word < kEepromWords; ++word) {
    WORD value = 0;
    if (const FT_STATUS status = USB_FT_ReadEE(word, value); status != FT_OK) return status;
    image[2 * word] = static_cast<std::uint8_t>(value & 0xFF);
    image[2 * word + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return FT_OK;
}

namespace {

WORD WordOf(const ft232r::Image& image, DWORD word) {
  return static_cast<WORD>(image[2 * word] | (image[2 * word + 1] << 8));
}

}  // namespace

FT_STATUS WriteEepromWords(const ft232r::Image& image) {
  for (DWORD word = 0; word < kEepromWords; ++word) {
    if (const FT_STATUS status = USB_FT_WriteEE(word, WordOf(image, word)); status != FT_OK) return status;
  }
  return FT_OK;
}

// An FT232R stores its EEPROM in pairs of words: it keeps an even word until the odd one after it
// is written, so a pair with either word changed is written whole, even word first.
FT_STATUS WriteChangedEepromWords(const ft232r::Image& wanted, const ft232r::Image& held) {
  for (DWORD even = 0; even < kEepromWords; even += 2) {
    if (WordOf(wanted, even) == WordOf(held, even) && WordOf(wanted, even + 1) == WordOf(held, even + 1)) continue;
    for (DWORD word : {even, even + 1}) {
      if (const FT_STATUS status = USB_FT_WriteEE(word, WordOf(wanted, word)); status != FT_OK) return status;
    }
  }
  return FT_OK;
}

}  // namespace D2XXUnit
