// kesto-usb: the command-line companion of KESTO USB Update. On Windows the arguments are taken as
// UTF-16 (wmain) and handed on as UTF-8, so that a path in any script reaches the commands whole.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "device/program_output.h"
#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_command.h"

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) {
    const std::wstring_view argument(argv[index]);
    arguments.push_back(utf8::FromUtf16(std::u16string(argument.begin(), argument.end())));
  }
  return StatusAfterOutput(RunKestoUsb(arguments, std::cout, std::cerr), "kesto-usb", &std::cout);
}
#else
int main(int argc, char* argv[]) {
  // A file-size limit fails the write (a backup, a file saved, the journal line), which then says
  // so and leaves no part of it behind, rather than ending the program in the middle of it.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return StatusAfterOutput(RunKestoUsb(arguments, std::cout, std::cerr), "kesto-usb", &std::cout);
}
#endif
