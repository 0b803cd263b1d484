// kesto-usb, the command-line companion of the window: lists, shows, updates, backs up and
// restores the attached devices. Free of any toolkit; the program's main only calls RunKestoUsb.
#pragma once

#include <ostream>
#include <string>
#include <vector>

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitDeviceFailure = 1;  // a library call, a file or a device failed
inline constexpr int kExitUsage = 2;

// Runs one command line (arguments without the program name, UTF-8 on every system). Output goes
// to out, messages (the error box texts, advice) to err, both UTF-8. Binds the device library itself.
int RunKestoUsb(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);
