#include "device/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace files {
namespace {

std::filesystem::path TemporaryBeside(const std::filesystem::path& target) {
  std::random_device random;
  std::filesystem::path temporary = target;
  temporary += ".tmp-" + std::to_string(random() % 1000000000u);
  return temporary;
}

std::string Failure(const std::filesystem::path& target, const std::string& reason) {
  return target.string() + ": cannot be written: " + reason;
}

#ifdef _WIN32

std::string SystemReason(DWORD code) {
  char* text = nullptr;
  const DWORD length =
      FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string reason = length ? std::string(text, length) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

// Empty on success, otherwise the system's reason.
std::string WriteFlushed(const std::filesystem::path& file, std::string_view content, const std::filesystem::path&) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemReason(GetLastError());
  std::string reason;
  std::size_t written = 0;
  while (reason.empty() && written < content.size()) {
    DWORD step = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size() - written, 1u << 20));
    if (!WriteFile(handle, content.data() + written, chunk, &step, nullptr)) reason = SystemReason(GetLastError());
    written += step;
  }
  if (reason.empty() && !FlushFileBuffers(handle)) reason = SystemReason(GetLastError());
  if (!CloseHandle(handle) && reason.empty()) reason = SystemReason(GetLastError());
  return reason;
}

std::string MoveOnto(const std::filesystem::path& from, const std::filesystem::path& to, Existing existing) {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (existing == Existing::kReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (MoveFileExW(from.c_str(), to.c_str(), flags)) return {};
  return SystemReason(GetLastError());
}

#else

std::string SystemReason(int code) { return std::strerror(code); }

// A replaced file keeps its permissions; a new one gets the usual ones.
std::string KeepMode(int fd, const std::filesystem::path& target) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return {};
  if (::fchmod(fd, existing.st_mode & 07777) != 0) return SystemReason(errno);
  return {};
}

std::string WriteFlushed(const std::filesystem::path& file, std::string_view content,
                         const std::filesystem::path& target) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SystemReason(errno);
  std::string reason = KeepMode(fd, target);
  std::size_t written = 0;
  while (reason.empty() && written < content.size()) {
    const ssize_t step = ::write(fd, content.data() + written, content.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) reason = SystemReason(errno);
    if (step == 0) reason = "nothing could be written";
    if (step > 0) written += static_cast<std::size_t>(step);
  }
  if (reason.empty() && ::fsync(fd) != 0) reason = SystemReason(errno);
  if (::close(fd) != 0 && reason.empty()) reason = SystemReason(errno);
  return reason;
}

// The new name is only on the disk once the folder holding it is flushed too.
void FlushFolderOf(const std::filesystem::path& file) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// link() fails when the target exists, which rename() would silently replace.
std::string MoveOnto(const std::filesystem::path& from, const std::filesystem::path& to, Existing existing) {
  if (existing == Existing::kKeep) {
    if (::link(from.c_str(), to.c_str()) != 0) return SystemReason(errno);
    ::unlink(from.c_str());
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    return SystemReason(errno);
  }
  FlushFolderOf(to);
  return {};
}

#endif

}  // namespace

std::string WriteFileAtomically(const std::filesystem::path& target, std::string_view content, Existing existing) {
  if (target.empty() || !target.has_filename()) return Failure(target, "no file name");
  const std::filesystem::path temporary = TemporaryBeside(target);
  std::string reason = WriteFlushed(temporary, content, target);
  if (reason.empty()) reason = MoveOnto(temporary, target, existing);
  if (reason.empty()) return {};
  std::error_code ignored;
  std::filesystem::remove(temporary, ignored);
  return Failure(target, reason);
}

}  // namespace files
