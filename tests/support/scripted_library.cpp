#include "support/scripted_library.h"

#include <cstring>

#include "device/d2xx_unit.h"

namespace {

ScriptedLibrary* current = nullptr;

FT_STATUS Next(const std::string& entry) {
  auto& queue = current->statuses[entry];
  if (queue.empty()) return FT_OK;
  const FT_STATUS status = queue.front();
  queue.pop_front();
  return status;
}

void WriteText(char* destination, const std::string& text, bool terminate = true) {
  std::memcpy(destination, text.c_str(), text.size() + (terminate ? 1 : 0));
}

FT_STATUS Answer(const char* entry, LibraryCall call) {
  call.entry = entry;
  current->calls.push_back(call);
  if (current->onCall) current->onCall(call.entry);
  return Next(entry);
}

// A call on a device handle: with checksHandles, one that is not the handle of the open device
// (never opened, closed already, or null) is refused as the vendor library refuses it.
FT_STATUS AnswerOnHandle(const char* entry, const LibraryCall& call) {
  const bool invalid = current->checksHandles && (call.handle != current->handle || !current->open);
  if (!invalid) return Answer(entry, call);
  LibraryCall recorded = call;
  recorded.entry = entry;
  current->calls.push_back(recorded);
  return FT_INVALID_HANDLE;
}

extern "C" {

FT_STATUS FTD2XX_API ScriptedListDevices(void* arg1, void* arg2, DWORD flags) {
  LibraryCall call;
  call.arg1 = reinterpret_cast<std::uintptr_t>(arg1);
  call.arg2IsNull = arg2 == nullptr;
  call.flags = flags;
  const FT_STATUS status = Answer("FT_ListDevices", call);
  if (status != FT_OK) return status;
  if (flags == FT_LIST_NUMBER_ONLY) {
    *static_cast<DWORD*>(arg1) = current->deviceCount;
  } else if (flags == (FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER)) {
    WriteText(static_cast<char*>(arg2), current->serialNumber, current->terminateListedText);
  } else if (flags == (FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION)) {
    WriteText(static_cast<char*>(arg2), current->description, current->terminateListedText);
  }
  return FT_OK;
}

FT_STATUS FTD2XX_API ScriptedOpen(int index, FtHandle* handle) {
  LibraryCall call;
  call.arg1 = static_cast<std::uintptr_t>(index);
  const FT_STATUS status = Answer("FT_Open", call);
  if (status == FT_OK) {
    *handle = current->handle;
    current->open = true;
  }
  return status;
}

FT_STATUS FTD2XX_API ScriptedOpenEx(void* arg1, DWORD flags, FtHandle* handle) {
  LibraryCall call;
  call.arg1 = reinterpret_cast<std::uintptr_t>(arg1);
  call.flags = flags;
  const FT_STATUS status = Answer("FT_OpenEx", call);
  if (status == FT_OK) {
    *handle = current->handle;
    current->open = true;
  }
  return status;
}

FT_STATUS FTD2XX_API ScriptedClose(FtHandle handle) {
  LibraryCall call;
  call.handle = handle;
  const FT_STATUS status = AnswerOnHandle("FT_Close", call);
  if (status == FT_OK) current->open = false;
  return status;
}

FT_STATUS FTD2XX_API ScriptedRead(FtHandle handle, TFT_Program_Data* record) {
  LibraryCall call;
  call.handle = handle;
  call.record = *record;
  const FT_STATUS status = AnswerOnHandle("FT_EE_Read", call);
  if (status != FT_OK) return status;
  TFT_Program_Data filled = current->eeprom;
  filled.Signature1 = record->Signature1;
  filled.Signature2 = record->Signature2;
  filled.Version = record->Version;
  filled.Manufacturer = record->Manufacturer;
  filled.ManufacturerID = record->ManufacturerID;
  filled.Description = record->Description;
  filled.SerialNumber = record->SerialNumber;
  *record = filled;
  WriteText(record->Manufacturer, current->eeManufacturer);
  WriteText(record->ManufacturerID, current->eeManufacturerId);
  WriteText(record->Description, current->eeDescription);
  WriteText(record->SerialNumber, current->eeSerialNumber);
  return FT_OK;
}

// A kept write: what the next FT_EE_Read gives.
void Keep(const TFT_Program_Data& record) {
  current->eeprom = record;
  const auto text = [](const char* buffer, std::size_t capacity) {
    return buffer ? std::string(buffer, strnlen(buffer, capacity)) : std::string();
  };
  current->eeManufacturer = text(record.Manufacturer, 128);
  current->eeManufacturerId = text(record.ManufacturerID, 32);
  current->eeDescription = text(record.Description, 128);
  current->eeSerialNumber = text(record.SerialNumber, 32);
}

FT_STATUS FTD2XX_API ScriptedProgram(FtHandle handle, TFT_Program_Data* record) {
  LibraryCall call;
  call.handle = handle;
  call.record = *record;
  call.serialNumber = record->SerialNumber ? std::string(record->SerialNumber, strnlen(record->SerialNumber, 16)) : "";
  const FT_STATUS status = AnswerOnHandle("FT_EE_Program", call);
  if (status == FT_OK && current->keepsWrites) Keep(*record);
  if (current->afterProgram) current->afterProgram(*current);
  return status;
}

FT_STATUS FTD2XX_API ScriptedReadEe(FtHandle handle, DWORD offset, WORD* value) {
  LibraryCall call;
  call.handle = handle;
  call.arg1 = offset;
  const FT_STATUS status = AnswerOnHandle("FT_ReadEE", call);
  if (status != FT_OK) return status;
  if (offset >= current->words.size()) return FT_INVALID_PARAMETER;
  *value = current->words[offset];
  return FT_OK;
}

FT_STATUS FTD2XX_API ScriptedWriteEe(FtHandle handle, DWORD offset, WORD value) {
  LibraryCall call;
  call.handle = handle;
  call.arg1 = offset;
  call.word = value;
  const FT_STATUS status = AnswerOnHandle("FT_WriteEE", call);
  if (status != FT_OK) return status;
  if (offset >= current->words.size()) return FT_INVALID_PARAMETER;
  current->words[offset] = value;
  return FT_OK;
}

FT_STATUS FTD2XX_API ScriptedCyclePort(FtHandle handle) {
  LibraryCall call;
  call.handle = handle;
  return AnswerOnHandle("FT_CyclePort", call);
}
}

}  // namespace

void ScriptedLibrary::Install() {
  current = this;
  FtEntryPoints entry;
  entry.FT_ListDevices = ScriptedListDevices;
  entry.FT_GetNumDevices = ScriptedListDevices;
  entry.FT_Open = ScriptedOpen;
  entry.FT_Close = ScriptedClose;
  entry.FT_EE_Read = ScriptedRead;
  entry.FT_EE_Program = ScriptedProgram;
  if (hasOptionalEntries) {
    entry.FT_ReadEE = ScriptedReadEe;
    entry.FT_WriteEE = ScriptedWriteEe;
    entry.FT_CyclePort = ScriptedCyclePort;
    entry.FT_OpenEx = ScriptedOpenEx;
  }
  D2XXUnit::UseEntryPoints(entry);
}

ScriptedLibrary* ScriptedLibrary::Current() { return current; }
