// The C++ runtime's default terminate handler writes the type of an uncaught exception to the
// console, demangled, and with it links the runtime's whole name demangler into every program. The
// window program has no console, and the command-line programs catch what they report, so this
// one replaces it at link time: an uncaught exception ends the program as std::abort does.
#include <cstdlib>
#include <exception>

namespace __gnu_cxx {

void __verbose_terminate_handler() { std::abort(); }

}  // namespace __gnu_cxx
