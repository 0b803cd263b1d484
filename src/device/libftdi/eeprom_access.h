// The EEPROM of an FT232R / FT245R on an open session: its 64-word user area read whole, written
// where it differs from what the chip holds and read back whole, and single words.
#pragma once

#include "device/ftd2xx.h"

namespace libftdi_backend {

FT_STATUS ReadRecord(FtHandle handle, TFT_Program_Data* data);
// Writes the pairs of words in which the record's image differs from the image read or verified on
// this handle, the one it is encoded into; without one (none read on this handle, or a word written
// since) nothing is written.
FT_STATUS ProgramRecord(FtHandle handle, TFT_Program_Data* data);
// A word of the image read whole or verified on this handle is answered from it: nothing but this
// handle wrote the EEPROM since. The chip's factory words beyond (its chip ID) come from the chip.
FT_STATUS ReadOneWord(FtHandle handle, DWORD wordOffset, WORD* value);
FT_STATUS WriteOneWord(FtHandle handle, DWORD wordOffset, WORD value);

}  // namespace libftdi_backend
