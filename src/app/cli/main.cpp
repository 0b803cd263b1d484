// kesto-usb: the command-line companion of KESTO USB Update.
#include <iostream>
#include <string>
#include <vector>

#include "updater/cli/kesto_usb_command.h"

int main(int argc, char* argv[]) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunKestoUsb(arguments, std::cout, std::cerr);
}
