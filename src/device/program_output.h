// What every program does as its last step: a printed answer that did not reach its file, pipe
// or terminal (a full disk, /dev/full) is a failure, said on stderr, not a success.
#pragma once

#include <iosfwd>
#include <string_view>

inline constexpr int kExitOutputFailure = 1;

// Flushes stdout, and before it `out` where the program printed through a C++ stream (std::cout);
// when either could not be written (now or earlier) says so on stderr, "<program>: the output
// could not be written: <reason>" (the reason where it is known), and gives kExitOutputFailure in
// place of a success. Any other status stays as it is: it says more. The window passes no stream:
// it prints with stdio alone and so starts without constructing the C++ standard streams.
int StatusAfterOutput(int status, std::string_view program, std::ostream* out = nullptr);
