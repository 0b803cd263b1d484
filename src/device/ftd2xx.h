// Declarations of the FTDI D2XX library interface this program uses, written from the
// vendor's published programmer's guide. Only the five entry points, the optional EEPROM word,
// port-cycle, device information list and open-by-location calls, and the EEPROM program-data record in the extent
// that ends with the FT232R option fields.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#if defined(_WIN32) && !defined(_WIN64)
#define FTD2XX_API __stdcall
#else
#define FTD2XX_API
#endif

using FT_STATUS = std::uint32_t;
#ifdef _WIN32
using DWORD = unsigned long;  // <windows.h>'s own DWORD (32 bits there), so both headers can meet
#else
using DWORD = std::uint32_t;
#endif
using WORD = std::uint16_t;
using FtHandle = void*;  // the library's handle type; a pointer at the platform's full width

enum : FT_STATUS {
  FT_OK = 0,
  FT_SUCCESS = FT_OK,
  FT_INVALID_HANDLE = 1,
  FT_DEVICE_NOT_FOUND = 2,
  FT_DEVICE_NOT_OPENED = 3,
  FT_IO_ERROR = 4,
  FT_INSUFFICIENT_RESOURCES = 5,
  FT_INVALID_PARAMETER = 6,
  FT_INVALID_BAUD_RATE = 7,
  FT_DEVICE_NOT_OPENED_FOR_ERASE = 8,
  FT_DEVICE_NOT_OPENED_FOR_WRITE = 9,
  FT_FAILED_TO_WRITE_DEVICE = 10,
  FT_EEPROM_READ_FAILED = 11,
  FT_EEPROM_WRITE_FAILED = 12,
  FT_EEPROM_ERASE_FAILED = 13,
  FT_EEPROM_NOT_PRESENT = 14,
  FT_EEPROM_NOT_PROGRAMMED = 15,
  FT_INVALID_ARGS = 16,
  FT_OTHER_ERROR = 17,
};

// The statuses' names, indexed by value (for messages and configuration files).
inline constexpr std::array<std::string_view, 18> kFtStatusNames{
    "FT_OK",
    "FT_INVALID_HANDLE",
    "FT_DEVICE_NOT_FOUND",
    "FT_DEVICE_NOT_OPENED",
    "FT_IO_ERROR",
    "FT_INSUFFICIENT_RESOURCES",
    "FT_INVALID_PARAMETER",
    "FT_INVALID_BAUD_RATE",
    "FT_DEVICE_NOT_OPENED_FOR_ERASE",
    "FT_DEVICE_NOT_OPENED_FOR_WRITE",
    "FT_FAILED_TO_WRITE_DEVICE",
    "FT_EEPROM_READ_FAILED",
    "FT_EEPROM_WRITE_FAILED",
    "FT_EEPROM_ERASE_FAILED",
    "FT_EEPROM_NOT_PRESENT",
    "FT_EEPROM_NOT_PROGRAMMED",
    "FT_INVALID_ARGS",
    "FT_OTHER_ERROR",
};

enum : DWORD {
  FT_OPEN_BY_SERIAL_NUMBER = 1,
  FT_OPEN_BY_DESCRIPTION = 2,
  FT_OPEN_BY_LOCATION = 4,
  FT_LIST_NUMBER_ONLY = 0x80000000u,
  FT_LIST_BY_INDEX = 0x40000000u,
  FT_LIST_ALL = 0x20000000u,
};

// Bits of the flags FT_GetDeviceInfoDetail gives a device.
enum : DWORD {
  FT_FLAGS_OPENED = 1,  // opened by a process (this one or another)
  FT_FLAGS_HISPEED = 2,
};
// The device type FT_GetDeviceInfoDetail gives an FT232R.
inline constexpr DWORD FT_DEVICE_232R = 5;

// The record's Version: 0 ends with the FT232B group, 1 with the FT2232 group, 2 with the FT232R
// group (the extent declared here).
inline constexpr DWORD kProgramDataVersionFt232b = 0;
inline constexpr DWORD kProgramDataVersionFt2232 = 1;
inline constexpr DWORD kProgramDataVersionFt232r = 2;

// FT_PROGRAM_DATA of the vendor library, in its field order and natural C layout.
struct TFT_Program_Data {
  DWORD Signature1;
  DWORD Signature2;
  DWORD Version;
  std::uint16_t VendorID;
  std::uint16_t ProductID;
  char* Manufacturer;
  char* ManufacturerID;
  char* Description;
  char* SerialNumber;
  std::uint16_t MaxPower;
  std::uint16_t PnP;
  std::uint16_t SelfPowered;
  std::uint16_t RemoteWakeup;
  // FT232B
  std::uint8_t Rev4;
  std::uint8_t IsoIn;
  std::uint8_t IsoOut;
  std::uint8_t PullDownEnable;
  std::uint8_t SerNumEnable;
  std::uint8_t USBVersionEnable;
  std::uint16_t USBVersion;
  // FT2232
  std::uint8_t Rev5;
  std::uint8_t IsoInA;
  std::uint8_t IsoInB;
  std::uint8_t IsoOutA;
  std::uint8_t IsoOutB;
  std::uint8_t PullDownEnable5;
  std::uint8_t SerNumEnable5;
  std::uint8_t USBVersionEnable5;
  std::uint16_t USBVersion5;
  std::uint8_t AIsHighCurrent;
  std::uint8_t BIsHighCurrent;
  std::uint8_t IFAIsFifo;
  std::uint8_t IFAIsFifoTar;
  std::uint8_t IFAIsFastSer;
  std::uint8_t AIsVCP;
  std::uint8_t IFBIsFifo;
  std::uint8_t IFBIsFifoTar;
  std::uint8_t IFBIsFastSer;
  std::uint8_t BIsVCP;
  // FT232R
  std::uint8_t UseExtOsc;
  std::uint8_t HighDriveIOs;
  std::uint8_t EndpointSize;
  std::uint8_t PullDownEnableR;
  std::uint8_t SerNumEnableR;
  std::uint8_t InvertTXD;
  std::uint8_t InvertRXD;
  std::uint8_t InvertRTS;
  std::uint8_t InvertCTS;
  std::uint8_t InvertDTR;
  std::uint8_t InvertDSR;
  std::uint8_t InvertDCD;
  std::uint8_t InvertRI;
  std::uint8_t Cbus0;
  std::uint8_t Cbus1;
  std::uint8_t Cbus2;
  std::uint8_t Cbus3;
  std::uint8_t Cbus4;
  std::uint8_t RIsVCP;  // the vendor calls it RIsD2XX: non-zero when the chip uses the D2XX driver
};

static_assert(sizeof(void*) == 8 ? sizeof(TFT_Program_Data) == 104 : sizeof(TFT_Program_Data) == 88,
              "TFT_Program_Data must match the vendor library's layout");

extern "C" {
using FT_ListDevices_t = FT_STATUS(FTD2XX_API*)(void* pArg1, void* pArg2, DWORD Flags);
using FT_Open_t = FT_STATUS(FTD2XX_API*)(int deviceNumber, FtHandle* pHandle);
// Opens the device that pArg1 names, as Flags says: FT_OPEN_BY_LOCATION (pArg1 is the location id
// itself, passed as a pointer-sized value), FT_OPEN_BY_SERIAL_NUMBER or FT_OPEN_BY_DESCRIPTION (pArg1
// points to a zero-terminated 8-bit text).
using FT_OpenEx_t = FT_STATUS(FTD2XX_API*)(void* pArg1, DWORD Flags, FtHandle* pHandle);
using FT_Close_t = FT_STATUS(FTD2XX_API*)(FtHandle ftHandle);
using FT_EE_Read_t = FT_STATUS(FTD2XX_API*)(FtHandle ftHandle, TFT_Program_Data* pData);
using FT_EE_Program_t = FT_STATUS(FTD2XX_API*)(FtHandle ftHandle, TFT_Program_Data* pData);
using FT_ReadEE_t = FT_STATUS(FTD2XX_API*)(FtHandle ftHandle, DWORD dwWordOffset, WORD* lpwValue);
using FT_WriteEE_t = FT_STATUS(FTD2XX_API*)(FtHandle ftHandle, DWORD dwWordOffset, WORD wValue);
using FT_CyclePort_t = FT_STATUS(FTD2XX_API*)(FtHandle ftHandle);
// Builds the library's list of attached devices and says how many it holds.
using FT_CreateDeviceInfoList_t = FT_STATUS(FTD2XX_API*)(DWORD* lpdwNumDevs);
// One entry of that list: flags, type, id ((vendor id << 16) | product id), location id, the
// serial number (16 bytes) and description (64 bytes), zero-terminated, and this process's handle
// of the device where it has it open (null otherwise; the opened flag is set for a device open in
// any process). Reads the list, never the device.
using FT_GetDeviceInfoDetail_t = FT_STATUS(FTD2XX_API*)(DWORD dwIndex, DWORD* lpdwFlags, DWORD* lpdwType, DWORD* lpdwID,
                                                        DWORD* lpdwLocId, void* lpSerialNumber, void* lpDescription,
                                                        FtHandle* pftHandle);
}

// Not calls of the vendor library: a backend that hears of devices arriving and leaving (libusb's
// hotplug events) lets a watch wait for the next device of FTDI's vendor id to come or go, so
// that it does nothing while none does. Start begins listening; Wait returns once a device arrived
// or left since Start or the last Wait, once timeoutMs passed (kWaitWithoutLimit: never) or once
// wakeFd (-1: none) became readable, with *arrivals: how many arrived, and the location ids of
// those that left, in the order they left, in departedLocations (room for `room`; the rest wait
// for the next call), *departed: how many it holds; Stop ends listening.
inline constexpr DWORD kWaitWithoutLimit = 0xFFFFFFFF;
using StartPlugEvents_t = FT_STATUS (*)();
using WaitForPlugEvents_t = FT_STATUS (*)(DWORD timeoutMs, int wakeFd, DWORD* arrivals, DWORD* departedLocations,
                                          DWORD room, DWORD* departed);
using StopPlugEvents_t = void (*)();
// Advice a backend gathered while calls failed (how to get access to a device), each piece handed
// out once; empty when there is none.
using TakeAdvice_t = std::string (*)();
// Advice handed out before may be handed out again.
using ForgetGivenAdvice_t = void (*)();

// The narrow seam to the hardware: one table of entry points per backend. FT_GetNumDevices is a
// second binding of the library's FT_ListDevices symbol. The rest are optional: null when the
// backend lacks them, and the five calls work without them.
struct FtEntryPoints {
  FT_ListDevices_t FT_ListDevices = nullptr;
  FT_ListDevices_t FT_GetNumDevices = nullptr;
  FT_Open_t FT_Open = nullptr;
  FT_Close_t FT_Close = nullptr;
  FT_EE_Read_t FT_EE_Read = nullptr;
  FT_EE_Program_t FT_EE_Program = nullptr;
  FT_ReadEE_t FT_ReadEE = nullptr;  // one 16-bit word of the EEPROM
  FT_WriteEE_t FT_WriteEE = nullptr;
  FT_CyclePort_t FT_CyclePort = nullptr;  // the device leaves the bus and enumerates again
  FT_CreateDeviceInfoList_t FT_CreateDeviceInfoList = nullptr;
  FT_GetDeviceInfoDetail_t FT_GetDeviceInfoDetail = nullptr;
  FT_OpenEx_t FT_OpenEx = nullptr;  // a device opened by its location (or serial number, description)
  // Never bound from a vendor library file.
  StartPlugEvents_t StartPlugEvents = nullptr;
  WaitForPlugEvents_t WaitForPlugEvents = nullptr;
  StopPlugEvents_t StopPlugEvents = nullptr;
#ifdef __linux__
  // Only the libftdi backend (Linux) gathers advice; the Windows programs carry no room for it.
  TakeAdvice_t TakeAdvice = nullptr;
  ForgetGivenAdvice_t ForgetGivenAdvice = nullptr;
#endif
};
