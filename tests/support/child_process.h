// Runs a program as a child process, the way a user starts it from a shell: its arguments as UTF-8
// (on Windows handed over as UTF-16), the test's environment, stdout and stderr caught in files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct ChildRun {
  int status = -1;  // exit status; -1 when it could not be started or did not end by itself
  std::string out;
  std::string err;
};

class ChildProcess {
 public:
  // Starts program with the arguments; output goes to files in `scratch`, named after `name`.
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& scratch, const std::string& name);
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // Waits for its end (at most a minute) and gives its status and output.
  ChildRun Wait();

 private:
  std::filesystem::path outFile_;
  std::filesystem::path errFile_;
#ifdef _WIN32
  void* process_ = nullptr;
#else
  int pid_ = -1;
#endif
};

// Starts the program and waits for it.
ChildRun RunChild(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                  const std::filesystem::path& scratch);
