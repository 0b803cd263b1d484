// The device library's entry points on libusb-1.0 and libftdi1, for Linux without the vendor library.
//
// Lists every attached device of FTDI's vendor id whatever its product id, in a stable order
// (bus, then port path, then address). Opening claims the serial interface and detaches the
// kernel's serial driver only while the handle is open; closing gives it back. The EEPROM of an
// FT232R / FT245R is read as its 64-word user area and written whole, then read back and compared.
// Single words are read and written too. FT_EE_Read and FT_ReadEE answer from the image this
// handle last read whole or verified, when there is one. FT_CyclePort is a USB port reset.
#pragma once

#include <string>

#include "device/ftd2xx.h"

FtEntryPoints LibftdiEntryPoints();

// Empty when libusb can be started; otherwise what it said.
std::string LibftdiBackendProblem();

// The name the backend goes by in the program's texts.
std::string LibftdiBackendName();

// Advice gathered by failed calls (how to get access to a device, what holds it); every piece is
// handed out once per process. Empty when there is none.
std::string TakeLibftdiAdvice();
// Advice already handed out may be handed out again.
void ForgetGivenLibftdiAdvice();

// What the last failed call found in detail (the libusb or libftdi error, the word concerned).
std::string LibftdiLastProblem();

// The udev rule that gives the logged-in user access to the maker's devices.
inline constexpr const char* kUdevRuleName = "60-kesto-usb-update.rules";
