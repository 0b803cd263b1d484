// The EEPROM of an FT232R / FT245R on an open session: its 64-word user area read whole, written
// whole and read back, and single words.
#pragma once

#include "device/ftd2xx.h"

namespace libftdi_backend {

FT_STATUS ReadRecord(FtHandle handle, TFT_Program_Data* data);
FT_STATUS ProgramRecord(FtHandle handle, TFT_Program_Data* data);
// A word of the image read whole or verified on this handle is answered from it: nothing but this
// handle wrote the EEPROM since. The chip's factory words beyond (its chip ID) come from the chip.
FT_STATUS ReadOneWord(FtHandle handle, DWORD wordOffset, WORD* value);
FT_STATUS WriteOneWord(FtHandle handle, DWORD wordOffset, WORD value);

}  // namespace libftdi_backend
