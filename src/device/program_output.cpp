#include "device/program_output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

int StatusAfterOutput(int status, std::string_view program, std::ostream* out) {
  errno = 0;
  if (out) out->flush();
  int error = errno;
  if (std::fflush(stdout) != 0) error = errno;
  if ((!out || out->good()) && !std::ferror(stdout)) return status;
  // The reason is known only where the failing write was the last one: an earlier flush (such as
  // std::endl's) that met the failure leaves no trace but the stream's state.
  std::fprintf(stderr, "%.*s: the output could not be written%s%s\n", static_cast<int>(program.size()), program.data(),
               error != 0 ? ": " : "", error != 0 ? std::strerror(error) : "");
  std::fflush(stderr);
  return status == 0 ? kExitOutputFailure : status;
}
