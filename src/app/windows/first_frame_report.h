// Start-up measurement: when KESTO_REPORT_FIRST_FRAME names a file, the window writes
// "first-frame <nanoseconds since the Unix epoch> <peak working set in bytes>" into it once its
// first paint and its controls' are done. A program with a window has no console to print to. Used
// by bench/startup-windows.sh for the program and the comparison windows alike.
#pragma once

#include <windows.h>
// The headers below need windows.h first.
#include <commctrl.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace FirstFrameReport {

inline void Write(const char* file) {
  FILETIME now;
  GetSystemTimePreciseAsFileTime(&now);
  // FILETIME counts 100 ns from 1601; the Unix epoch is 11644473600 s later.
  const unsigned long long ticks = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const unsigned long long unixNanoseconds = (ticks - 116444736000000000ull) * 100ull;
  PROCESS_MEMORY_COUNTERS memory{};
  memory.cb = sizeof memory;
  K32GetProcessMemoryInfo(GetCurrentProcess(), &memory, sizeof memory);
  // Digits from std::to_string: the window program links no printf code.
  const std::string line = "first-frame " + std::to_string(unixNanoseconds) + " " +
                           std::to_string(static_cast<unsigned long long>(memory.PeakWorkingSetSize)) + "\n";
  if (FILE* out = std::fopen(file, "w")) {
    std::fputs(line.c_str(), out);
    std::fclose(out);
  }
}

inline LRESULT CALLBACK AfterFirstPaint(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR id,
                                        DWORD_PTR file) {
  const LRESULT result = DefSubclassProc(window, message, wParam, lParam);
  if (message == WM_PAINT) {
    // The controls paint after the window, each from its own WM_PAINT: they paint here and now, so
    // that the report comes when the whole window is on screen.
    RedrawWindow(window, nullptr, nullptr, RDW_UPDATENOW | RDW_ALLCHILDREN);
    GdiFlush();
    RemoveWindowSubclass(window, AfterFirstPaint, id);
    Write(reinterpret_cast<const char*>(file));
  }
  return result;
}

inline void InstallWhenAsked(HWND window) {
  if (const char* file = std::getenv("KESTO_REPORT_FIRST_FRAME")) {
    SetWindowSubclass(window, AfterFirstPaint, 1, reinterpret_cast<DWORD_PTR>(file));
  }
}

}  // namespace FirstFrameReport
