// Setting and clearing environment variables in tests, the same way on Linux and Windows.
#pragma once

#include <cstdlib>
#include <string>

// An empty value removes the variable.
inline void SetEnvironment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
#endif
}
