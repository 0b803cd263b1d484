// The pieces of the Windows program's start-up that wWinMain runs in order: the command line and
// the report when the device library cannot be used. A program with a window has no console, so
// what the Linux program prints is shown in a box here.
#pragma once

#include <string>
#include <vector>

#include "device/d2xx_binding.h"

inline constexpr wchar_t kApplicationName[] = L"KESTO USB Update";

struct CommandLineRequest {
  enum class Action { Run, ShowHelp, ShowVersion, Refuse };
  Action action = Action::Run;
  std::wstring libraryFile;  // --library <file>; empty: the vendor library
  std::wstring text;         // what to show for help, version or a refused command line
};

// The arguments after the program's name, as the C runtime split the command line (argc, argv).
std::vector<std::wstring> CommandLineArguments(int count, wchar_t** values);

// --help (-h, -?), --version (-v) and --library <file> (--library=<file>); anything else is refused.
CommandLineRequest ReadCommandLine(const std::vector<std::wstring>& arguments);

// The file name handed to the binding: an existing file is made absolute (a bare name would be
// looked up in the program's folder instead), anything else is passed on as given.
std::string LibraryFileForBinding(const std::wstring& libraryFile);

// What the user reads when no device library could be bound: which library, why, and how to get it.
std::wstring DeviceLibraryProblemText(const D2xxBinding& binding);
