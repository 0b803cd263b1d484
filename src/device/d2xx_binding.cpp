#include "device/d2xx_binding.h"

#include "device/atomic_file.h"
#include "device/utf8_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

extern "C" {
FT_STATUS FTD2XX_API UnavailableListDevices(void*, void*, DWORD) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableOpen(int, FtHandle*) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableOpenEx(void*, DWORD, FtHandle*) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableClose(FtHandle) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableEeAccess(FtHandle, TFT_Program_Data*) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableReadEe(FtHandle, DWORD, WORD*) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableWriteEe(FtHandle, DWORD, WORD) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableCyclePort(FtHandle) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableCreateDeviceInfoList(DWORD*) { return FT_OTHER_ERROR; }
FT_STATUS FTD2XX_API UnavailableGetDeviceInfoDetail(DWORD, DWORD*, DWORD*, DWORD*, DWORD*, void*, void*, FtHandle*) {
  return FT_OTHER_ERROR;
}
}

#ifdef _WIN32
using LibraryHandle = HMODULE;

std::string Utf8OfWide(const wchar_t* text) {
  const std::wstring_view wide(text);
  return utf8::FromUtf16(std::u16string(wide.begin(), wide.end()));
}

std::string LastSystemError() {
  const DWORD code = GetLastError();
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? Utf8OfWide(text) : "";
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return message + " (error " + std::to_string(code) + ")";
}

// A file the user named, relative to the current folder (emu.dll, lib\emu.dll), as a full path:
// LOAD_WITH_ALTERED_SEARCH_PATH is defined for full paths only, and a bare name would be looked
// for in the program's folder first.
std::wstring FullPath(const std::wstring& file) {
  const DWORD length = GetFullPathNameW(file.c_str(), 0, nullptr, nullptr);
  if (length == 0) return file;
  std::wstring full(length, L'\0');
  const DWORD written = GetFullPathNameW(file.c_str(), length, full.data(), nullptr);
  if (written == 0 || written >= length) return file;
  full.resize(written);
  return full;
}

LibraryHandle OpenLibrary(const std::string& file, bool restrictedSearch, std::string& problem) {
  // The vendor library is never taken from the current directory or PATH, where anyone could plant one.
  const DWORD flags = restrictedSearch ? (LOAD_LIBRARY_SEARCH_SYSTEM32 | LOAD_LIBRARY_SEARCH_APPLICATION_DIR)
                                       : LOAD_WITH_ALTERED_SEARCH_PATH;
  const std::wstring path = restrictedSearch ? files::PathOf(file) : FullPath(files::PathOf(file));
  LibraryHandle handle = LoadLibraryExW(path.c_str(), nullptr, flags);
  if (!handle) problem = LastSystemError();
  return handle;
}

void* FindSymbol(LibraryHandle library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(library, name));
}
#else
using LibraryHandle = void*;

LibraryHandle OpenLibrary(const std::string& file, bool, std::string& problem) {
  LibraryHandle handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* error = dlerror();
    problem = error ? error : "unknown error";
  }
  return handle;
}

void* FindSymbol(LibraryHandle library, const char* name) { return dlsym(library, name); }
#endif

template <typename Function>
bool Bind(LibraryHandle library, const char* name, Function& target, std::string& missing) {
  void* address = FindSymbol(library, name);
  if (!address) {
    missing += missing.empty() ? name : std::string(", ") + name;
    return false;
  }
  target = reinterpret_cast<Function>(address);
  return true;
}

// Entry points a library may lack: left null, and the five calls work without them.
template <typename Function>
void BindOptional(LibraryHandle library, const char* name, Function& target) {
  target = reinterpret_cast<Function>(FindSymbol(library, name));
}

}  // namespace

std::string DefaultD2xxLibraryName() {
#ifdef _WIN32
  return "FTD2XX.DLL";
#else
  return "libftd2xx.so";
#endif
}

FtEntryPoints UnavailableEntryPoints() {
  FtEntryPoints entry;
  entry.FT_ListDevices = UnavailableListDevices;
  entry.FT_GetNumDevices = UnavailableListDevices;
  entry.FT_Open = UnavailableOpen;
  entry.FT_Close = UnavailableClose;
  entry.FT_EE_Read = UnavailableEeAccess;
  entry.FT_EE_Program = UnavailableEeAccess;
  entry.FT_ReadEE = UnavailableReadEe;
  entry.FT_WriteEE = UnavailableWriteEe;
  entry.FT_CyclePort = UnavailableCyclePort;
  entry.FT_CreateDeviceInfoList = UnavailableCreateDeviceInfoList;
  entry.FT_GetDeviceInfoDetail = UnavailableGetDeviceInfoDetail;
  entry.FT_OpenEx = UnavailableOpenEx;
  return entry;
}

D2xxBinding BindD2xxLibrary(const std::string& libraryFile) {
  D2xxBinding binding;
  binding.entryPoints = UnavailableEntryPoints();
  const bool vendorLibrary = libraryFile.empty();
  binding.libraryFile = vendorLibrary ? DefaultD2xxLibraryName() : libraryFile;

  std::string systemSays;
  LibraryHandle library = OpenLibrary(binding.libraryFile, vendorLibrary, systemSays);
  if (!library) {
    binding.problem = "The device library " + binding.libraryFile + " could not be loaded: " + systemSays;
    return binding;
  }

  FtEntryPoints bound;
  std::string missing;
  Bind(library, "FT_ListDevices", bound.FT_ListDevices, missing);
  Bind(library, "FT_Open", bound.FT_Open, missing);
  Bind(library, "FT_Close", bound.FT_Close, missing);
  Bind(library, "FT_EE_Read", bound.FT_EE_Read, missing);
  Bind(library, "FT_EE_Program", bound.FT_EE_Program, missing);
  if (!missing.empty()) {
    binding.problem = "The device library " + binding.libraryFile + " lacks the entry point(s) " + missing + ".";
    return binding;  // the library stays loaded; nothing of it is called
  }
  bound.FT_GetNumDevices = bound.FT_ListDevices;
  BindOptional(library, "FT_ReadEE", bound.FT_ReadEE);
  BindOptional(library, "FT_WriteEE", bound.FT_WriteEE);
  BindOptional(library, "FT_CyclePort", bound.FT_CyclePort);
  BindOptional(library, "FT_CreateDeviceInfoList", bound.FT_CreateDeviceInfoList);
  BindOptional(library, "FT_GetDeviceInfoDetail", bound.FT_GetDeviceInfoDetail);
  BindOptional(library, "FT_OpenEx", bound.FT_OpenEx);
  binding.entryPoints = bound;
  return binding;
}
