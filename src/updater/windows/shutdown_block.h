// While an EEPROM and the record of its write are being written, Windows is told that the session
// must not end yet, and why: the shutdown or sign-out screen shows the reason beside the window's
// name instead of offering to end the program in the middle of the write.
#pragma once

#include <windows.h>

inline constexpr wchar_t kWritingShutdownReason[] =
    L"Writing a KESTO device's EEPROM and the record of the write. Wait until Update has finished.";

// Registers the reason for the window (ShutdownBlockReasonCreate) and removes it again when it
// ends (ShutdownBlockReasonDestroy). Made and ended on the thread that created the window.
class ShutdownBlock {
 public:
  ShutdownBlock(HWND window, const wchar_t* reason);
  ~ShutdownBlock();
  ShutdownBlock(const ShutdownBlock&) = delete;
  ShutdownBlock& operator=(const ShutdownBlock&) = delete;

 private:
  HWND window_;
  bool registered_;
};

// The two calls of user32 that register and remove a reason. A test puts its own in their place
// where user32's cannot be read back (wine has both as stubs that fail, and no
// ShutdownBlockReasonQuery); nullptr puts user32's back.
using CreateShutdownReason = BOOL(WINAPI*)(HWND, LPCWSTR);
using DestroyShutdownReason = BOOL(WINAPI*)(HWND);
void UseShutdownReasonCalls(CreateShutdownReason create, DestroyShutdownReason destroy);
