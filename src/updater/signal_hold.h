// Holds the signals that end a program (SIGINT, SIGTERM, SIGHUP, SIGQUIT; on Windows the console's
// Ctrl-C, Ctrl-Break and close events) while an EEPROM is written, so that a write is never cut off
// half-way by the user: a signal that arrives is only recorded, and the code that holds it acts on
// it once the write and its read-back compare have ended. SIGXFSZ (a file-size limit reached) and
// SIGPIPE (an output whose reader is gone) are ignored meanwhile: the file or output write they
// would end the process in fails instead, and is reported, so the record of the write is kept. The window's Update,
// kesto-usb's update and restore and anything else that writes a device share it.
#pragma once

#include <chrono>

inline constexpr int kExitInterrupted = 130;  // 128 + SIGINT, as a shell reports Ctrl-C

class SignalHold {
 public:
  // From here on the signals are recorded, not acted on. A signal that is ignored already (nohup)
  // stays ignored. Holds may nest; the outermost one installs and removes the handlers.
  SignalHold();
  // The earlier handling comes back; a signal received meanwhile is not acted on here.
  ~SignalHold();
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  // The signal that arrived while held (SIGINT, SIGTERM, SIGHUP or SIGQUIT; Windows: SIGINT for Ctrl-C and
  // Ctrl-Break, SIGTERM for closing the console), 0 for none.
  int Received() const;

  // A descriptor that becomes readable once a signal arrived while held, for a wait in poll() to
  // end at once; -1 where there is none (Windows).
  int WakeFd() const;

  // Sleeps for `most`, or less: it ends at once when a signal arrives (or has arrived) while held.
  void Wait(std::chrono::milliseconds most) const;
};

// What the program does once a held signal may take effect and it has nothing to print: the
// signal's own default action (the process ends as if the signal had come then).
void ActOnSignal(int signal);
