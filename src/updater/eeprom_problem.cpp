#include "updater/eeprom_problem.h"

#include <cctype>

#include "device/atomic_file.h"
#include "device/eeprom_words.h"
#include "device/utf8_text.h"
#include "updater/device_update.h"

namespace {

constexpr char kUndecodable[] = "the EEPROM does not decode: ";

std::string StatusName(FT_STATUS status) {
  return status < kFtStatusNames.size() ? std::string(kFtStatusNames[status]) : "status " + std::to_string(status);
}

bool SpeaksOfContents(FT_STATUS status) {
  return status == FT_EEPROM_READ_FAILED || status == FT_EEPROM_NOT_PROGRAMMED;
}

std::optional<ft232r::Image> DeviceWords() {
  if (!D2XXUnit::LibraryHasEepromWords()) return std::nullopt;
  ft232r::Image words{};
  if (D2XXUnit::ReadEepromWords(words) != FT_OK) return std::nullopt;
  return words;
}

}  // namespace

ReadProblem ProblemOfFailedRead(FT_STATUS status, const std::optional<ft232r::Image>& words) {
  const std::string failedCall = "FT_EE_Read failed (" + StatusName(status) + ")";
  if (!SpeaksOfContents(status)) return {false, failedCall};
  const std::optional<ft232r::Image> image = words ? words : DeviceWords();
  if (!image) {
    // Without the words only the library's word is there to go by.
    if (status == FT_EEPROM_NOT_PROGRAMMED) return {true, kUndecodable + std::string("the EEPROM is blank")};
    return {true, kUndecodable + std::string("the device library read no valid image (FT_EEPROM_READ_FAILED)")};
  }
  const ft232r::DecodeResult decoded = ft232r::Decode(*image);
  if (decoded.status == FT_OK) return {false, failedCall};
  return {true, kUndecodable + decoded.problem};
}

std::string UndecodableEepromAdvice(const ReadProblem& problem, const files::Path& backupFolder,
                                    const RestoreTarget& target) {
  std::string what = problem.text;
  if (!what.empty()) what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
  const std::string restore = utf8::FromUtf16(RestoreCommandStart(target));
  const std::string folder =
      backupFolder.empty() ? "the backup folder (kesto-usb --help names it)" : files::NameForMessage(backupFolder);
  return what +
         ". The device's identity cannot be read or updated until its EEPROM holds a valid image again. If a write "
         "to it was cut off, write its last good image back with " +
         restore + "FILE, taking the newest backup of this device from " + folder + " (" + restore +
         "--dry-run FILE first shows how many words differ).";
}
