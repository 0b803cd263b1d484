#include "updater/signal_hold.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#endif

namespace {

// Set by the handler: on Windows the console's handler runs on a thread of its own, which a
// volatile flag does not synchronise with; a lock-free atomic is also safe in a POSIX signal handler.
std::atomic<int> received{0};
static_assert(std::atomic<int>::is_always_lock_free);
int depth = 0;

#ifdef _WIN32

HANDLE released = nullptr;  // set when the outermost hold ends

// Runs on a thread of its own. Ctrl-C and Ctrl-Break are only recorded. Closing the console (or
// logging off) ends the process as soon as this returns, so it waits for the write to end first;
// Windows gives it a few seconds.
BOOL WINAPI Record(DWORD event) {
  const bool closing = event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT;
  received = closing ? SIGTERM : SIGINT;
  if (closing && released) WaitForSingleObject(released, INFINITE);
  return TRUE;
}

void Install() {
  if (!released) released = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (released) ResetEvent(released);
  SetConsoleCtrlHandler(Record, TRUE);
}

void Remove() {
  SetConsoleCtrlHandler(Record, FALSE);
  if (released) SetEvent(released);
}

#else

constexpr int kHeld[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// A file-size limit reached or an output whose reader is gone would end the process in the middle
// of the write or its record; ignored, they make that one write fail, and the failure is reported.
constexpr int kIgnored[] = {SIGXFSZ, SIGPIPE};
struct sigaction previous[std::size(kHeld)];
bool installed[std::size(kHeld)];
struct sigaction previousIgnored[std::size(kIgnored)];
bool ignoredInstalled[std::size(kIgnored)];

int wakePipe[2] = {-1, -1};  // the handler writes a byte into it: the one wake-up poll() can't miss

extern "C" void Record(int signal) {
  received = signal;
  if (wakePipe[1] >= 0) {
    const int saved = errno;
    [[maybe_unused]] const ssize_t written = write(wakePipe[1], "", 1);
    errno = saved;
  }
}

void OpenWakePipe() {
  if (wakePipe[0] < 0 && pipe2(wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe[0] = wakePipe[1] = -1;
  char drained[64];
  while (wakePipe[0] >= 0 && read(wakePipe[0], drained, sizeof drained) > 0) {
  }
}

void Install() {
  OpenWakePipe();
  for (std::size_t i = 0; i < std::size(kHeld); ++i) {
    installed[i] = false;
    if (sigaction(kHeld[i], nullptr, &previous[i]) != 0 || previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction hold {};
    hold.sa_handler = Record;
    sigemptyset(&hold.sa_mask);
    hold.sa_flags = SA_RESTART;  // a USB transfer or file write under way is not cut short
    installed[i] = sigaction(kHeld[i], &hold, nullptr) == 0;
  }
  for (std::size_t i = 0; i < std::size(kIgnored); ++i) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ignoredInstalled[i] = sigaction(kIgnored[i], &ignore, &previousIgnored[i]) == 0;
  }
}

void Remove() {
  for (std::size_t i = 0; i < std::size(kHeld); ++i) {
    if (installed[i]) sigaction(kHeld[i], &previous[i], nullptr);
  }
  for (std::size_t i = 0; i < std::size(kIgnored); ++i) {
    if (ignoredInstalled[i]) sigaction(kIgnored[i], &previousIgnored[i], nullptr);
  }
}

#endif

}  // namespace

SignalHold::SignalHold() {
  if (depth++ > 0) return;
  received = 0;
  Install();
}

SignalHold::~SignalHold() {
  if (--depth == 0) Remove();
}

int SignalHold::Received() const { return received; }

#ifdef _WIN32
int SignalHold::WakeFd() const { return -1; }

// The console's events come on a thread of their own, which records them: looked at every 50 ms.
void SignalHold::Wait(std::chrono::milliseconds most) const {
  const auto end = std::chrono::steady_clock::now() + most;
  for (auto now = std::chrono::steady_clock::now(); received == 0 && now < end;
       now = std::chrono::steady_clock::now()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    Sleep(static_cast<DWORD>(std::min<long long>(left, 50)));
  }
}
#else
int SignalHold::WakeFd() const { return wakePipe[0]; }

void SignalHold::Wait(std::chrono::milliseconds most) const {
  const auto end = std::chrono::steady_clock::now() + most;
  for (auto now = std::chrono::steady_clock::now(); received == 0 && now < end;
       now = std::chrono::steady_clock::now()) {
    pollfd wake{wakePipe[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
    ::poll(&wake, wakePipe[0] >= 0 ? 1 : 0, static_cast<int>(std::max<long long>(left, 1)));
  }
}
#endif

void ActOnSignal(int signal) {
  if (signal == 0) return;
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}
