#include "device/atomic_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#endif

#include "device/utf8_text.h"

namespace files {
namespace {

std::string Failure(const Path& target, const std::string& reason) {
  return NameForMessage(target) + ": cannot be written: " + reason;
}

#ifdef _WIN32

bool HasFileName(const Path& target) {
  return !target.empty() && std::wstring_view(L"\\/:").find(target.back()) == std::wstring_view::npos;
}

// CREATE_NEW refuses a name in use, so the name only needs to differ between writers.
Path TemporaryBeside(const Path& target) {
  LARGE_INTEGER ticks{};
  QueryPerformanceCounter(&ticks);
  const auto mixed = static_cast<unsigned long long>(ticks.QuadPart) * 2654435761u ^ GetCurrentProcessId();
  // Digits from std::to_string: std::to_wstring would print them with swprintf.
  const std::string digits = std::to_string(mixed % 1000000000u);
  return target + L".tmp-" + Path(digits.begin(), digits.end());
}

std::string SystemReason(DWORD code) {
  wchar_t* text = nullptr;
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason = length ? NameForMessage(std::wstring(text, length)) : "error " + std::to_string(code);
  if (text) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == '.')) {
    reason.pop_back();
  }
  return reason;
}

// Empty on success, otherwise the system's reason.
std::string WriteFlushed(const Path& file, std::string_view content, const Path&, bool& created) {
  HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return SystemReason(GetLastError());
  created = true;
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

std::string MoveOnto(const Path& from, const Path& to, Existing existing, bool& fromLeft) {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (existing == Existing::kReplace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExW(from.c_str(), to.c_str(), flags)) return SystemReason(GetLastError());
  fromLeft = false;
  return {};
}

void Remove(const Path& file) { DeleteFileW(file.c_str()); }

#else

bool HasFileName(const Path& target) { return !target.empty() && target.has_filename(); }

Path TemporaryBeside(const Path& target) {
  std::random_device random;
  Path temporary = target;
  temporary += ".tmp-" + std::to_string(random() % 1000000000u);
  return temporary;
}

std::string SystemReason(int code) { return std::strerror(code); }

// A replaced file keeps its permissions; a new one gets the usual ones.
// Writes all of text, counting in written what reached the file; the system's reason when not.
std::string WriteAll(int fd, std::string_view text, std::size_t& written) {
  while (written < text.size()) {
    const ssize_t step = ::write(fd, text.data() + written, text.size() - written);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) return SystemReason(errno);
    if (step == 0) return "nothing could be written";
    written += static_cast<std::size_t>(step);
  }
  return {};
}

std::string KeepMode(int fd, const Path& target) {
  struct stat existing {};
  if (::stat(target.c_str(), &existing) != 0 || !S_ISREG(existing.st_mode)) return {};
  if (::fchmod(fd, existing.st_mode & 07777) != 0) return SystemReason(errno);
  return {};
}

std::string WriteFlushed(const Path& file, std::string_view content, const Path& target, bool& created) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SystemReason(errno);
  created = true;
  std::string reason = KeepMode(fd, target);
  std::size_t written = 0;
  if (reason.empty()) reason = WriteAll(fd, content, written);
  if (reason.empty() && ::fsync(fd) != 0) reason = SystemReason(errno);
  if (::close(fd) != 0 && reason.empty()) reason = SystemReason(errno);
  return reason;
}

// A new name is only on the disk once the folder holding it is flushed too. A folder this process
// may not read cannot be flushed by it, and is left to the system.
std::string FlushFolder(const Path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno == EACCES ? std::string()
                           : "the folder " + folder.native() + " cannot be flushed to the disk: " + SystemReason(errno);
  std::string reason;
  if (::fsync(fd) != 0)
    reason = "the folder " + folder.native() + " cannot be flushed to the disk: " + SystemReason(errno);
  ::close(fd);
  return reason;
}

Path FolderOf(const Path& file) { return file.has_parent_path() ? file.parent_path() : Path("."); }

// Takes the name `to` for the file `from` only while nothing has it: renameat2 with
// RENAME_NOREPLACE where the system and the file system have it, else a hard link; where neither
// is there (FAT, exFAT and SMB shares have no hard links) the name is first taken by a file of
// this process made with O_EXCL, which the rename then replaces.
std::string PlaceNew(const Path& from, const Path& to) {
#ifdef RENAME_NOREPLACE
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno == EEXIST) return SystemReason(errno);
#endif
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return {};
  }
  if (errno == EEXIST) return SystemReason(errno);
  const int taken = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (taken < 0) return SystemReason(errno);
  ::close(taken);
  if (::rename(from.c_str(), to.c_str()) != 0) {
    const int error = errno;
    ::unlink(to.c_str());
    return SystemReason(error);
  }
  return {};
}

// fromLeft tells whether the file `from` is still there under its name (and still this process's).
std::string MoveOnto(const Path& from, const Path& to, Existing existing, bool& fromLeft) {
  if (existing == Existing::kKeep) {
    if (std::string reason = PlaceNew(from, to); !reason.empty()) return reason;
  } else if (::rename(from.c_str(), to.c_str()) != 0) {
    return SystemReason(errno);
  }
  fromLeft = false;
  return FlushFolder(FolderOf(to));
}

void Remove(const Path& file) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

#endif

}  // namespace

#ifdef _WIN32

std::string NameForMessage(const Path& path) { return utf8::FromUtf16(Utf16NameForMessage(path)); }
std::u16string Utf16NameForMessage(const Path& path) { return std::u16string(path.begin(), path.end()); }

Path PathOf(std::string_view utf8Text) {
  const std::u16string wide = utf8::ToUtf16(utf8Text);
  return Path(wide.begin(), wide.end());
}

Path ParentOf(const Path& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == Path::npos ? Path() : path.substr(0, separator);
}

Path Joined(const Path& folder, std::string_view name) {
  const std::u16string wide = utf8::ToUtf16(name);
  return folder + L"\\" + Path(wide.begin(), wide.end());
}

bool Exists(const Path& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string NotARegularFile(const Path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "a folder" : "";
}

// CreateDirectoryW makes one folder; the ones above it are made first when it says they are missing.
std::string MakeFolders(const Path& folder) {
  const std::size_t end = folder.find_last_not_of(L"\\/");
  const Path wanted = folder.substr(0, end == Path::npos ? 0 : end + 1);
  if (CreateDirectoryW(wanted.c_str(), nullptr)) return {};
  DWORD error = GetLastError();
  if (error == ERROR_ALREADY_EXISTS) {
    const DWORD attributes = GetFileAttributesW(wanted.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)
               ? std::string()
               : NameForMessage(wanted) + " is not a folder";
  }
  const std::size_t parentEnd = wanted.find_last_of(L"\\/");
  if (error != ERROR_PATH_NOT_FOUND || parentEnd == Path::npos || parentEnd == 0) return SystemReason(error);
  if (std::string above = MakeFolders(wanted.substr(0, parentEnd)); !above.empty()) return above;
  return CreateDirectoryW(wanted.c_str(), nullptr) ? std::string() : SystemReason(GetLastError());
}

// Whether the file's last byte is a line end (an empty file counts as one).
bool EndsWithLineEnd(HANDLE reader) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(reader, &size) || size.QuadPart == 0) return true;
  OVERLAPPED at{};
  const ULONGLONG last = static_cast<ULONGLONG>(size.QuadPart) - 1;
  at.Offset = static_cast<DWORD>(last & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(last >> 32);
  char byte = '\n';
  DWORD got = 0;
  return !ReadFile(reader, &byte, 1, &got, &at) || got != 1 || byte == '\n';
}

// Appenders take turns by a lock on one byte far past any content (Windows' locks keep others
// from the bytes they cover), so that the look at the last byte and the write belong together, and
// so that an append stays whole where the system's own append is not (wine writes at the size it
// found). The write itself goes through a handle opened for appending only (FILE_APPEND_DATA
// without FILE_WRITE_DATA), which Windows writes at the end of the file as it is then.
std::string AppendLine(const Path& file, std::string_view line, std::string_view lineEnd) {
  HANDLE reader = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (reader == INVALID_HANDLE_VALUE) return SystemReason(GetLastError());
  OVERLAPPED turn{};
  turn.OffsetHigh = 0x7FFFFFFFu;
  const bool locked = LockFileEx(reader, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &turn);
  std::string text(line);
  if (!EndsWithLineEnd(reader)) text.insert(0, lineEnd);
  std::string reason;
  HANDLE handle =
      CreateFileW(file.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (handle == INVALID_HANDLE_VALUE) {
    reason = SystemReason(GetLastError());
  } else if (!WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
    reason = SystemReason(GetLastError());
  } else if (written != text.size()) {
    reason = "only " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes could be written";
  }
  if (handle != INVALID_HANDLE_VALUE) {
    if (reason.empty() && !FlushFileBuffers(handle)) reason = SystemReason(GetLastError());
    CloseHandle(handle);
  }
  if (locked) UnlockFileEx(reader, 0, 1, 0, &turn);
  CloseHandle(reader);
  return reason;
}

#else

std::string NameForMessage(const Path& path) { return path.native(); }
std::u16string Utf16NameForMessage(const Path& path) { return utf8::ToUtf16(path.native()); }

Path PathOf(std::string_view utf8Text) { return Path(std::string(utf8Text)); }

Path ParentOf(const Path& path) { return path.parent_path(); }

Path Joined(const Path& folder, std::string_view name) { return folder / name; }

bool Exists(const Path& path) {
  std::error_code error;
  return std::filesystem::exists(path, error);
}

// Each folder made is flushed into the folder above it, so that a file flushed into it later is
// not lost with the folder.
std::string MakeFolders(const Path& folder) {
  std::error_code error;
  if (folder.empty() || std::filesystem::is_directory(folder, error)) return {};
  const Path parent = folder.parent_path();
  if (parent != folder) {
    if (std::string reason = MakeFolders(parent); !reason.empty()) return reason;
  }
  if (::mkdir(folder.c_str(), 0777) != 0) {
    const int made = errno;
    return made == EEXIST && std::filesystem::is_directory(folder, error) ? std::string() : SystemReason(made);
  }
  return FlushFolder(parent.empty() ? Path(".") : parent);
}

namespace {

std::string KindOf(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO (named pipe)";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  return "not a regular file";
}

}  // namespace

std::string NotARegularFile(const Path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) == 0) return KindOf(status.st_mode);
  if (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
    return "a symbolic link to a file that does not exist";
  }
  return {};
}

namespace {

bool EndsWithLineEnd(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0 || status.st_size == 0) return true;
  char last = 0;
  return ::pread(fd, &last, 1, status.st_size - 1) != 1 || last == '\n';
}

// A line cut short is taken off again: the writer has its turn, so the end is still its own.
void TakeOffPart(int fd, std::size_t written) {
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  if (written == 0 || end < 0) return;
  [[maybe_unused]] const int ignored = ::ftruncate(fd, end - static_cast<off_t>(written));
}

// Every appender of the file takes its turn, from the look at the last byte to the cut-back.
bool TakeTurn(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

}  // namespace

// O_APPEND: each write goes to the end of the file as it is then, in one piece. Opened without
// waiting (a FIFO would wait for a reader), and written only once it is seen to be a regular file.
std::string AppendLine(const Path& file, std::string_view line, std::string_view lineEnd) {
  const int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return SystemReason(errno);
  struct stat status {};
  std::string reason = ::fstat(fd, &status) != 0 ? SystemReason(errno) : std::string();
  if (const std::string kind = reason.empty() ? KindOf(status.st_mode) : ""; !kind.empty()) {
    reason = "it is " + kind + ", not a regular file";
  }
  if (reason.empty()) {
    // Without a turn (a file system without locks) a part is left: the next append ends it first.
    const bool turn = TakeTurn(fd);
    std::string text(line);
    if (!EndsWithLineEnd(fd)) text.insert(0, lineEnd);
    std::size_t written = 0;
    reason = WriteAll(fd, text, written);
    if (!reason.empty() && turn) TakeOffPart(fd, written);
    if (reason.empty() && ::fsync(fd) != 0) reason = SystemReason(errno);
  }
  if (::close(fd) != 0 && reason.empty()) reason = SystemReason(errno);  // closing gives up the turn
  return reason;
}

#endif

std::string WriteFileAtomically(const Path& target, std::string_view content, Existing existing) {
  if (!HasFileName(target)) return Failure(target, "no file name");
  const Path temporary = TemporaryBeside(target);
  bool ours = false;  // whether the temporary name holds a file of this write
  std::string reason = WriteFlushed(temporary, content, target, ours);
  if (reason.empty()) reason = MoveOnto(temporary, target, existing, ours);
  if (reason.empty()) return {};
  if (ours) Remove(temporary);  // another writer's file by that name is left alone
  return Failure(target, reason);
}

}  // namespace files
