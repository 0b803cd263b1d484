// A Windows program that does nothing: it reports at once and waits to be ended. What wine itself
// costs to start a program, which bench/startup-windows.sh takes off every other figure.
#include <windows.h>

#include "app/windows/first_frame_report.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  if (const char* file = std::getenv("KESTO_REPORT_FIRST_FRAME")) FirstFrameReport::Write(file);
  Sleep(INFINITE);
  return 0;
}
