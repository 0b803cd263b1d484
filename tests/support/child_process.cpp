#include "support/child_process.h"

#include <fstream>
#include <sstream>

#include "device/utf8_text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

// The output as text: a Windows program's text streams end lines with \r\n.
std::string Contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  std::string text = content.str();
#ifdef _WIN32
  for (std::size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at)) text.erase(at, 1);
#endif
  return text;
}

#ifdef _WIN32
// Quotes each argument as the C runtime splits a command line: backslashes are doubled only
// before a quote.
std::wstring CommandLine(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  std::wstring line = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments) {
    const std::u16string wide = utf8::ToUtf16(argument);
    line += L" \"";
    std::size_t backslashes = 0;
    for (char16_t unit : wide) {
      if (unit == u'\\') {
        ++backslashes;
        continue;
      }
      line.append(unit == u'"' ? 2 * backslashes + 1 : backslashes, L'\\');
      backslashes = 0;
      line += static_cast<wchar_t>(unit);
    }
    line.append(2 * backslashes, L'\\');
    line += L"\"";
  }
  return line;
}

HANDLE Inheritable(const std::filesystem::path& file) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}
#endif

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& scratch, const std::string& name)
    : outFile_(scratch / (name + ".out")), errFile_(scratch / (name + ".err")) {
#ifdef _WIN32
  HANDLE out = Inheritable(outFile_);
  HANDLE err = Inheritable(errFile_);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out;
  startup.hStdError = err;
  std::wstring line = CommandLine(program, arguments);
  PROCESS_INFORMATION started{};
  if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &started)) {
    CloseHandle(started.hThread);
    process_ = started.hProcess;
  }
  CloseHandle(out);
  CloseHandle(err);
#else
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 1, outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> words{program.string()};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&files);
#endif
}

ChildProcess::~ChildProcess() {
#ifdef _WIN32
  if (process_) {
    TerminateProcess(process_, 2);
    CloseHandle(process_);
  }
#else
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
#endif
}

ChildRun ChildProcess::Wait() {
  ChildRun run;
#ifdef _WIN32
  if (!process_) return run;
  if (WaitForSingleObject(process_, 60000) == WAIT_OBJECT_0) {
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    run.status = static_cast<int>(code);
  }
  TerminateProcess(process_, 2);
  CloseHandle(process_);
  process_ = nullptr;
#else
  if (pid_ <= 0) return run;
  int status = 0;
  for (int tenth = 0; tenth < 600; ++tenth) {
    const pid_t ended = waitpid(pid_, &status, WNOHANG);
    if (ended == pid_) {
      pid_ = -1;
      if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
      break;
    }
    const timespec pause{0, 100'000'000};
    nanosleep(&pause, nullptr);
  }
#endif
  run.out = Contents(outFile_);
  run.err = Contents(errFile_);
  return run;
}

ChildRun RunChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& scratch) {
  return ChildProcess(program, arguments, scratch, "child").Wait();
}
