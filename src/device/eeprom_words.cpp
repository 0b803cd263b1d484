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

FT_STATUS WriteChangedEepromWords(const ft232r::Image& wanted, const ft232r::Image& held) {
  for (const DWORD word : ft232r::WordsToWrite(held, wanted)) {
    if (const FT_STATUS status = USB_FT_WriteEE(word, WordOf(wanted, word)); status != FT_OK) return status;
  }
  return FT_OK;
}

}  // namespace D2XXUnit
