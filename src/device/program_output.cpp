#include "device/program_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

int StatusAfterOutput(int status, std::string_view program) {
  errno = 0;
  std::cout.flush();
  int error = errno;
  if (std::fflush(stdout) != 0) error = errno;
  if (std::cout.good() && !std::ferror(stdout)) return status;
  // The reason is known only where the failing write was the last one: an earlier flush (such as
  // std::endl's) that met the failure leaves no trace but the stream's state.
  std::cerr << program << ": the output could not be written" << (error != 0 ? ": " : "")
            << (error != 0 ? std::strerror(error) : "") << "\n";
  std::cerr.flush();
  return status == 0 ? kExitOutputFailure : status;
}
