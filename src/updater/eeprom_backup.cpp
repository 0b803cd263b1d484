#include "updater/eeprom_backup.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/hex_text.h"
#include "device/image_file.h"
#include "updater/device_text.h"

namespace {

constexpr int kMostNamesTried = 100;

#ifdef _WIN32
// "C:\..." or "\\server\share\...": a folder that does not depend on the working folder or drive.
bool IsAbsolute(std::wstring_view folder) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (folder.size() >= 3 && folder[1] == L':' && separator(folder[2])) return true;
  return folder.size() >= 2 && separator(folder[0]) && separator(folder[1]);
}

files::Path EnvironmentFolder(const wchar_t* name) {
  const wchar_t* value = _wgetenv(name);
  return value && IsAbsolute(value) ? files::Path(value) : files::Path();
}
#else
files::Path EnvironmentFolder(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? files::Path(value) : files::Path();
}
#endif

std::tm UtcTime(std::chrono::system_clock::time_point time) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &seconds);
#else
  gmtime_r(&seconds, &utc);
#endif
  return utc;
}

bool BelongsInFileName(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// Windows opens a device, not a file, for a name whose part before the first dot is one of these
// (in any case): NUL.A_7100_....hex would be the null device.
bool IsReservedWindowsName(const std::string& stem) {
  std::string upper;
  for (char c : stem) upper.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
  for (const char* name : {"CON", "PRN", "AUX", "NUL"}) {
    if (upper == name) return true;
  }
  const bool numbered = upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"));
  return numbered && upper[3] >= '1' && upper[3] <= '9';
}

std::string Numbered(const std::string& name, int number) {
  if (number == 1) return name;
  const std::string stem = name.substr(0, name.size() - 4);  // without ".hex"
  return stem + "-" + std::to_string(number) + ".hex";
}

constexpr char kChipIdLine[] = "# Chip ID ";
constexpr char kLocationLine[] = "# Location ";

// The first word after the comment line's start, as a number "0x...".
std::optional<std::uint32_t> NumberOnLine(const std::string& comment, std::string_view start) {
  for (std::size_t at = 0; at < comment.size();) {
    const std::size_t end = std::min(comment.find('\n', at), comment.size());
    const std::string_view line = std::string_view(comment).substr(at, end - at);
    if (line.starts_with(start)) {
      const std::string_view rest = line.substr(start.size());
      return D2XXUnit::ChipIdOfText(rest.substr(0, rest.find_first_of(" \r")));
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::string Comment(const std::string& serialNumber, std::uint16_t productId, const BackupUnit& unit,
                    std::chrono::system_clock::time_point time) {
  const std::string id = "0x" + HexDigits(productId, 4);
  return "# FT232R EEPROM, words 0x00-0x3f, as read by KESTO USB Update before it wrote to the device.\n"
         "# Serial number " +
         QuotedDeviceText(serialNumber) + ", product id " + id + ", read " + UtcText(time, "%Y-%m-%d %H:%M:%S") +
         " UTC.\n" + UnitComment(unit) + "# Restore with: kesto-usb restore <this file>\n";
}

}  // namespace

std::string UtcText(std::chrono::system_clock::time_point time, const char* format) {
  const std::tm utc = UtcTime(time);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, format, &utc);
  return std::string(text, length);
}

files::Path StateFolder() {
#ifdef _WIN32
  const files::Path local = EnvironmentFolder(L"LOCALAPPDATA");
  return local.empty() ? files::Path() : local + L"\\KESTO USB Update";
#else
  files::Path state = EnvironmentFolder("XDG_STATE_HOME");
  if (state.empty() || state.is_relative()) {  // relative values are to be ignored
    const files::Path home = EnvironmentFolder("HOME");
    if (home.empty()) return {};
    state = home / ".local" / "state";
  }
  return state / "kesto-usb-update";
#endif
}

files::Path BackupFolder() {
  const files::Path state = StateFolder();
  return state.empty() ? files::Path() : files::Joined(state, "backups");
}

std::string BackupFileName(const std::string& serialNumber, std::uint16_t productId,
                           std::chrono::system_clock::time_point time) {
  std::string serial = serialNumber.empty() ? "no-serial" : serialNumber;
  for (char& c : serial) {
    if (!BelongsInFileName(c)) c = '_';
  }
  if (serial.front() == '.') serial.front() = '_';
  if (const std::size_t dot = serial.find('.');
      dot != std::string::npos && IsReservedWindowsName(serial.substr(0, dot))) {
    serial[dot] = '_';
  }
  const std::string id = HexDigits(productId, 4);
  return serial + "_" + id + "_" + UtcText(time, "%Y%m%dT%H%M%SZ") + ".hex";
}

std::string UnitComment(const BackupUnit& unit) {
  const std::string chip =
      unit.chipId ? D2XXUnit::ChipIdText(*unit.chipId) + " (restore finds this chip and writes the file only to it)"
                  : "none (the chip gave none: restore goes by the location and the identities)";
  std::string comment = kChipIdLine + chip + "\n";
  if (unit.location) {
    comment += kLocationLine + ("0x" + HexDigits(*unit.location, 4)) +
               " (the USB port the device was listed at, for a chip without a chip ID)\n";
  }
  return comment;
}

std::optional<std::uint32_t> BackupChipId(const std::string& comment) { return NumberOnLine(comment, kChipIdLine); }

std::optional<std::uint32_t> BackupLocation(const std::string& comment) { return NumberOnLine(comment, kLocationLine); }

BackupResult WriteBackup(const files::Path& folder, const ft232r::Image& image, const std::string& serialNumber,
                         std::uint16_t productId, const BackupUnit& unit, std::chrono::system_clock::time_point time) {
  BackupResult result;
  if (folder.empty()) {
#ifdef _WIN32
    result.problem = "LOCALAPPDATA is not set, so there is no folder for backups";
#else
    result.problem = "neither XDG_STATE_HOME nor HOME is set, so there is no folder for backups";
#endif
    return result;
  }
  if (std::string reason = files::MakeFolders(folder); !reason.empty()) {
    result.problem = "the folder cannot be created: " + reason;
    return result;
  }
  const std::string name = BackupFileName(serialNumber, productId, time);
  const std::string content = ft232r::HexImageText(image, Comment(serialNumber, productId, unit, time));
  for (int number = 1; number <= kMostNamesTried; ++number) {
    const files::Path file = files::Joined(folder, Numbered(name, number));
    if (files::Exists(file)) continue;
    const std::string problem = files::WriteFileAtomically(file, content, files::Existing::kKeep);
    if (problem.empty()) {
      result.file = file;
      return result;
    }
    if (!files::Exists(file)) {  // not taken meanwhile: the system's reason
      result.problem = problem;
      return result;
    }
  }
  result.problem = "every name up to " + Numbered(name, kMostNamesTried) + " is taken";
  return result;
}
