// kesto-usb: the command-line companion of KESTO USB Update. On Windows the arguments are taken as
// UTF-16 (wmain) and handed on as UTF-8, so that a path in any script reaches the commands whole.
#include <iostream>
#include <string>
#include <vector>

#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_command.h"

#ifdef _WIN32
int wmain(int argc, wchar_t* argv[]) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) {
    const std::wstring_view argument(argv[index]);
    arguments.push_back(utf8::FromUtf16(std::u16string(argument.begin(), argument.end())));
  }
  return RunKestoUsb(arguments, std::cout, std::cerr);
}
#else
int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunKestoUsb(arguments, std::cout, std::cerr);
}
#endif
