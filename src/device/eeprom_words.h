// The open device's whole EEPROM user area word by word, through FT_ReadEE and FT_WriteEE.
#pragma once

#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"

namespace D2XXUnit {

inline constexpr DWORD kEepromWords = ft232r::kImageBytes / 2;

// Reads the 64 words of the open device into image (low byte first). Stops at the first failure,
// which its operation has reported, and returns its status.
FT_STATUS ReadEepromWords(ft232r::Image& image);

// Writes the 64 words of image to the open device, in order. Stops at the first failure, which
// its operation has reported; the words before it are written.
FT_STATUS WriteEepromWords(const ft232r::Image& image);

// Writes only the pairs of words (0-1, 2-3, ...) in which wanted differs from held (what the device
// holds now), in the order of ft232r::WordsToWrite. Stops at the first failure, as
// WriteEepromWords does.
FT_STATUS WriteChangedEepromWords(const ft232r::Image& wanted, const ft232r::Image& held);

}  // namespace D2XXUnit
