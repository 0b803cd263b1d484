#include "app/windows/startup.h"

#include <windows.h>

#include "device/utf8_text.h"
#include "kesto_version.h"

namespace {

constexpr wchar_t kProgramFile[] = L"KESTO_USB_Update_for_WIN8_1.exe";
constexpr wchar_t kVersionLine[] = L"" KESTO_VERSION_LINE("KESTO_USB_Update_for_WIN8_1");

std::wstring HelpText() {
  return std::wstring(L"Usage: ") + kProgramFile +
         L" [options]\n"
         L"Shows the first attached KESTO device and rewrites its USB identity: the model name goes into the "
         L"serial number and the product id becomes 0x6001.\n\n"
         L"Options:\n"
         L"-?, -h, --help\n"
         L"      Displays help on commandline options.\n"
         L"-v, --version\n"
         L"      Displays version information.\n"
         L"--library <file>\n"
         L"      Use this device library file instead of FTDI's D2XX library (for example the emulated device).\n\n"
         L"Exit status:\n"
         L"  0    success: the window was closed, or --help or --version answered\n"
         L"  1    failure: the window could not be shown\n"
         L"  2    wrong usage: an unknown option or argument\n"
         L"  130  interrupted: Ctrl-C ended it (as a shell reports it); during an Update only once the write\n"
         L"       and its read-back compare had ended";
}

CommandLineRequest Refused(const std::wstring& why) {
  return {CommandLineRequest::Action::Refuse, {}, why + L"\n\n" + HelpText()};
}

std::wstring FromCodePage(UINT codePage, const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(codePage, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

// The binding takes file names as UTF-8 and opens them through the system's wide calls.
std::string ToUtf8(const std::wstring& text) { return utf8::FromUtf16(std::u16string(text.begin(), text.end())); }

}  // namespace

std::vector<std::wstring> CommandLineArguments(int count, wchar_t** values) {
  std::vector<std::wstring> arguments;
  for (int index = 1; index < count && values; ++index) arguments.emplace_back(values[index]);
  return arguments;
}

CommandLineRequest ReadCommandLine(const std::vector<std::wstring>& arguments) {
  CommandLineRequest request;
  constexpr std::wstring_view kLibraryIs = L"--library=";
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::wstring& argument = arguments[index];
    if (argument == L"--help" || argument == L"-h" || argument == L"-?" || argument == L"/?") {
      return {CommandLineRequest::Action::ShowHelp, {}, HelpText()};
    }
    if (argument == L"--version" || argument == L"-v") {
      return {CommandLineRequest::Action::ShowVersion, {}, kVersionLine};
    }
    if (argument == L"--library") {
      if (index + 1 == arguments.size()) return Refused(L"Missing value after '--library'.");
      request.libraryFile = arguments[++index];
    } else if (argument.starts_with(kLibraryIs)) {
      request.libraryFile = argument.substr(kLibraryIs.size());
    } else if (argument.starts_with(L"-")) {
      return Refused(L"Unknown option '" + argument + L"'.");
    } else {
      return Refused(L"Unexpected argument '" + argument + L"'.");
    }
  }
  return request;
}

std::string LibraryFileForBinding(const std::wstring& libraryFile) {
  if (libraryFile.empty() || GetFileAttributesW(libraryFile.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return ToUtf8(libraryFile);
  }
  wchar_t full[MAX_PATH];
  const DWORD length = GetFullPathNameW(libraryFile.c_str(), MAX_PATH, full, nullptr);
  return ToUtf8(length > 0 && length < MAX_PATH ? std::wstring(full, length) : libraryFile);
}

std::wstring DeviceLibraryProblemText(const D2xxBinding& binding) {
  return L"No KESTO device can be reached: the device library " + FromCodePage(CP_UTF8, binding.libraryFile) +
         L" is not available.\n\n" + FromCodePage(CP_UTF8, binding.problem) +
         L"\n\nInstall FTDI's D2XX driver package (from the D2XX drivers page on ftdichip.com); it puts "
         L"FTD2XX.DLL into the Windows system folder. Then start this program again.";
}
