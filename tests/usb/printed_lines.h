// What a program running on another thread prints, line by line, for a test or benchmark to wait
// on: an ostream over it is the program's output.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace usbtest {

class PrintedLines : public std::streambuf {
 public:
  // The complete lines printed so far, once there are at least `count` of them or after `limit`
  // (the caller then fails on what it got).
  std::vector<std::string> WaitFor(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
    return lines_;
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard lock(mutex_);
    if (c == '\n') {
      lines_.push_back(std::exchange(partial_, {}));
      changed_.notify_all();
    } else {
      partial_.push_back(static_cast<char>(c));
    }
    return c;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string partial_;
  std::vector<std::string> lines_;
};

}  // namespace usbtest
