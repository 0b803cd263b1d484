#include "device/image_file.h"

#include <cerrno>
#include <fstream>
#include <string_view>
#include <system_error>

#include "device/atomic_file.h"
#include "device/utf8_text.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ft232r {

namespace {

constexpr std::size_t kBytesPerLine = 16;
constexpr std::size_t kDataLines = kImageBytes / kBytesPerLine;
constexpr std::size_t kExcerptCharacters = 24;

bool IsBlankLine(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses one data line of 16 two-digit hex bytes; returns what is wrong, or nothing.
std::string ParseDataLine(std::string_view line, std::uint8_t* bytes) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::size_t count = 0;
  for (std::size_t at = line.find_first_not_of(kSpace); at != std::string_view::npos;
       at = line.find_first_not_of(kSpace, at)) {
    const std::string_view word = line.substr(at, line.find_first_of(kSpace, at) - at);
    at += word.size();
    if (word.size() != 2 || HexDigit(word[0]) < 0 || HexDigit(word[1]) < 0) {
      return utf8::Quoted(word, kExcerptCharacters) + " is not a two-digit hex byte";
    }
    if (count < kBytesPerLine) bytes[count] = static_cast<std::uint8_t>(HexDigit(word[0]) * 16 + HexDigit(word[1]));
    ++count;
  }
  if (count != kBytesPerLine) {
    return std::to_string(count) + " bytes on the line, expected " + std::to_string(kBytesPerLine);
  }
  return {};
}

// What a file that is not a regular one is, for the message; empty for a regular file.
std::string NotAFile(std::filesystem::file_type type) {
  using std::filesystem::file_type;
  switch (type) {
    case file_type::regular:
      return {};
    case file_type::directory:
      return "is a directory, not an image file";
    case file_type::fifo:
      return "is a FIFO (named pipe), not an image file; only a regular file is read";
    case file_type::socket:
      return "is a socket, not an image file; only a regular file is read";
    case file_type::character:
    case file_type::block:
      return "is a device, not an image file; only a regular file is read";
    default:
      return "is not a regular file; only a regular file is read";
  }
}

#ifdef _WIN32
std::string ReadOpened(const std::filesystem::path& file, std::string& content) {
  std::error_code failure;
  const std::filesystem::file_status status = std::filesystem::status(file, failure);
  if (failure) return "cannot be opened: " + failure.message();
  if (std::string what = NotAFile(status.type()); !what.empty()) return what;
  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    const std::string reason = errno ? std::generic_category().message(errno) : "reason unknown";
    return "cannot be opened: " + reason;
  }
  content.resize(kMaxHexFileBytes + 1);
  in.read(content.data(), static_cast<std::streamsize>(content.size()));
  if (in.bad()) return "cannot be read";
  content.resize(static_cast<std::size_t>(in.gcount()));
  return {};
}
#else
// Opened without waiting (a FIFO would wait for a writer) and read only once the descriptor is
// seen to be a regular file, so that nothing swapped in after a look by name can hang the read.
std::string ReadOpened(const std::filesystem::path& file, std::string& content) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return "cannot be opened: " + std::generic_category().message(errno);
  struct stat status {};
  std::string problem;
  if (::fstat(fd, &status) != 0) problem = "cannot be opened: " + std::generic_category().message(errno);
  const std::filesystem::file_type type = S_ISREG(status.st_mode)    ? std::filesystem::file_type::regular
                                          : S_ISDIR(status.st_mode)  ? std::filesystem::file_type::directory
                                          : S_ISFIFO(status.st_mode) ? std::filesystem::file_type::fifo
                                          : S_ISSOCK(status.st_mode) ? std::filesystem::file_type::socket
                                          : S_ISCHR(status.st_mode)  ? std::filesystem::file_type::character
                                          : S_ISBLK(status.st_mode)  ? std::filesystem::file_type::block
                                                                     : std::filesystem::file_type::unknown;
  if (problem.empty()) problem = NotAFile(type);
  content.resize(kMaxHexFileBytes + 1);
  std::size_t got = 0;
  while (problem.empty() && got < content.size()) {
    const ssize_t step = ::read(fd, content.data() + got, content.size() - got);
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) problem = "cannot be read: " + std::generic_category().message(errno);
    if (step <= 0) break;
    got += static_cast<std::size_t>(step);
  }
  ::close(fd);
  content.resize(got);
  return problem;
}
#endif

// Reads the whole file, or says why not: a file longer than an image file can be is not read on.
std::string ReadBounded(const std::filesystem::path& file, std::string& content) {
  if (std::string problem = ReadOpened(file, content); !problem.empty()) return problem;
  if (content.size() > kMaxHexFileBytes) {
    return "is longer than " + std::to_string(kMaxHexFileBytes) + " bytes: too long for an image file";
  }
  return {};
}

// A UTF-8 byte-order mark, which some editors put at the start of a text file, is the start of the
// file, so a file of nothing else is empty; a UTF-16 one means text that is not in the format's
// 8-bit characters.
std::string TakeByteOrderMark(std::string& content) {
  constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
  if (content.starts_with(kUtf8Mark)) content.erase(0, kUtf8Mark.size());
  if (content.empty()) return "is empty, not an image file";
  if (content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF")) {
    return "is UTF-16 text (it begins with a UTF-16 byte-order mark); an image file is ASCII or UTF-8 text";
  }
  return {};
}

// The image and comment lines of a file's text, or what is wrong and on which line.
struct HexText {
  Image image{};
  std::string comments;
  std::size_t dataLines = 0;
  std::size_t lineNumber = 0;
  std::string problem;
};

std::string ParseHexLine(std::string_view raw, HexText& parsed) {
  if (raw.size() > kMaxHexLineBytes) {
    return "the line is longer than " + std::to_string(kMaxHexLineBytes) + " characters: not an image file";
  }
  std::string_view line = raw;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (IsBlankLine(line)) return {};
  if (line.front() == '#') {
    if (parsed.dataLines > 0) return "comment line among the data lines";
    parsed.comments.append(raw).push_back('\n');  // as read, a carriage return too
    return {};
  }
  static_assert(kDataLines == 8, "the message below names the count");
  // A literal: the 32-bit compiler warns wrongly (-Wrestrict) about the concatenated text here.
  if (parsed.dataLines == kDataLines) return "more than 8 data lines";
  std::uint8_t* bytes = parsed.image.data() + parsed.dataLines * kBytesPerLine;
  if (std::string what = ParseDataLine(line, bytes); !what.empty()) return what;
  ++parsed.dataLines;
  return {};
}

HexText ParseHexText(std::string_view text) {
  HexText parsed;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++parsed.lineNumber;
    parsed.problem = ParseHexLine(raw, parsed);
    if (!parsed.problem.empty()) return parsed;
  }
  if (parsed.dataLines != kDataLines) {
    parsed.problem = "the file ends after " + std::to_string(parsed.dataLines) + " data lines, expected " +
                     std::to_string(kDataLines);
  }
  return parsed;
}

}  // namespace

bool ReadHexImage(const std::filesystem::path& file, Image& image, std::string& error, std::string* comment) {
  std::string content;
  std::string problem = ReadBounded(file, content);
  if (problem.empty()) problem = TakeByteOrderMark(content);
  if (!problem.empty()) {
    error = file.string() + ": " + problem;
    return false;
  }
  const HexText parsed = ParseHexText(content);
  if (!parsed.problem.empty()) {
    error = file.string() + ":" + std::to_string(parsed.lineNumber) + ": " + parsed.problem;
    return false;
  }
  image = parsed.image;
  if (comment != nullptr) *comment = parsed.comments;
  error.clear();
  return true;
}

bool WriteHexImage(const std::filesystem::path& file, const Image& image, const std::string& comment,
                   std::string& error) {
  error = files::WriteFileAtomically(file, HexImageText(image, comment));
  return error.empty();
}

}  // namespace ft232r
