#include "emulator/emulation_config.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

namespace emulator {
namespace {

constexpr std::array<std::pair<std::string_view, Entry>, 11> kEntries{{
    {"FT_ListDevices", Entry::ListDevices},
    {"FT_Open", Entry::Open},
    {"FT_Close", Entry::Close},
    {"FT_EE_Read", Entry::EeRead},
    {"FT_EE_Program", Entry::EeProgram},
    {"FT_ReadEE", Entry::ReadEe},
    {"FT_WriteEE", Entry::WriteEe},
    {"FT_CyclePort", Entry::CyclePort},
    {"FT_CreateDeviceInfoList", Entry::CreateDeviceInfoList},
    {"FT_GetDeviceInfoDetail", Entry::GetDeviceInfoDetail},
    {"FT_OpenEx", Entry::OpenEx},
}};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Splits a line into words; a word may be double-quoted to hold spaces; '#' at the start of a
// word begins a comment.
bool SplitWords(std::string_view line, std::vector<std::string>& words, std::string& problem) {
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    if (at == line.size() || line[at] == '#') return true;
    if (line[at] == '"') {
      const std::size_t close = line.find('"', at + 1);
      if (close == std::string_view::npos) {
        problem = "unterminated quoted word";
        return false;
      }
      words.emplace_back(line.substr(at + 1, close - at - 1));
      at = close + 1;
      if (at < line.size() && !IsSpace(line[at])) {
        problem = "a quoted word must be followed by a space";
        return false;
      }
      continue;
    }
    const std::size_t start = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    words.emplace_back(line.substr(start, at - start));
  }
}

bool NamesAFile(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

bool ParseNumber(const std::string& text, std::uint32_t& value, int base = 10) {
  std::string_view digits = text;
  if (base == 0) {
    base = digits.starts_with("0x") || digits.starts_with("0X") ? 16 : 10;
    if (base == 16) digits.remove_prefix(2);
  }
  const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  return !digits.empty() && failure == std::errc{} && end == digits.data() + digits.size();
}

// "chip-id blank", "chip-id wraps" or "chip-id <word 0x43> <word 0x44>" from words[at].
bool ParseChipId(const std::vector<std::string>& words, std::size_t& at, DeviceLine& device, std::string& problem) {
  const std::string next = at + 1 < words.size() ? words[at + 1] : "";
  if (next == "blank" || next == "wraps") {
    device.chipId = next == "blank" ? ChipId::Blank : ChipId::Wraps;
    ++at;
    return true;
  }
  std::uint32_t high = 0;
  std::uint32_t low = 0;
  if (at + 2 >= words.size() || !ParseNumber(words[at + 1], high, 0) || !ParseNumber(words[at + 2], low, 0) ||
      high > 0xFFFF || low > 0xFFFF) {
    problem = "'chip-id' needs 'blank', 'wraps' or two 16-bit words";
    return false;
  }
  device.chipId = ChipId::Words;
  device.chipIdWords = {static_cast<std::uint16_t>(high), static_cast<std::uint16_t>(low)};
  at += 2;
  return true;
}

// The options after the image file: "clone", or a word and its number.
bool ParseDeviceOptions(const std::vector<std::string>& words, DeviceLine& device, std::string& problem) {
  bool chipIdGiven = false;
  for (std::size_t at = 2; at < words.size(); ++at) {
    const std::string& option = words[at];
    if (option == "clone") {
      device.clone = true;
      if (!chipIdGiven) device.chipId = ChipId::Wraps;
      continue;
    }
    if (option == "chip-id") {
      if (!ParseChipId(words, at, device, problem)) return false;
      chipIdGiven = true;
      continue;
    }
    if (option == "in-use") {
      device.inUse = true;
      continue;
    }
    if (option == "no-opened-flag") {
      device.noOpenedFlag = true;
      continue;
    }
    if (option == "cycle-away" && at + 1 < words.size() && words[at + 1] == "never") {
      device.cycleAway = kNeverBack;
      ++at;
      continue;
    }
    if (option == "flaky-word") {
      std::uint32_t word = 0;
      if (at + 1 == words.size() || !ParseNumber(words[at + 1], word, 0) || word >= 0x80) {
        problem = "'flaky-word' needs a word offset below 0x80";
        return false;
      }
      device.flakyWord = word;
      ++at;
      continue;
    }
    if (option == "present-while") {
      if (at + 1 == words.size() || words[at + 1].empty()) {
        problem = "'present-while' needs a file name";
        return false;
      }
      device.presentWhile = words[++at];
      continue;
    }
    std::uint32_t* value = option == "location"              ? &device.location
                           : option == "plug-at"             ? &device.plugAt
                           : option == "unplug-at"           ? &device.unplugAt
                           : option == "unplug-after-writes" ? &device.unplugAfterWrites
                           : option == "unplug-at-open"      ? &device.unplugAtOpen
                           : option == "cycle-away"          ? &device.cycleAway
                                                             : nullptr;
    if (!value) {
      problem = "unknown device option '" + option + "'";
      return false;
    }
    if (at + 1 == words.size() || !ParseNumber(words[at + 1], *value, option == "location" ? 0 : 10)) {
      problem = "'" + option + "' needs a number";
      return false;
    }
    ++at;
  }
  if (!device.presentWhile.empty() && (device.plugAt != 0 || device.unplugAt != 0)) {
    problem = "'present-while' takes the place of 'plug-at' and 'unplug-at'";
    return false;
  }
  if (device.unplugAt != 0 && device.unplugAt <= device.plugAt) {
    problem = "'unplug-at' must come after 'plug-at'";
    return false;
  }
  return true;
}

bool ParseDevice(const std::vector<std::string>& words, const std::filesystem::path& folder, int line, Config& config,
                 std::string& problem) {
  if (words.size() < 2) {
    problem = "expected 'device <image file> [options]'";
    return false;
  }
  if (words[1].empty()) {
    problem = "the image file name is empty";
    return false;
  }
  if (words[1].find('\0') != std::string::npos) {
    problem = "the image file name holds a NUL byte";
    return false;
  }
  if (!NamesAFile(words[1])) {
    problem = "'" + words[1] + "' names a folder, not an image file";
    return false;
  }
  DeviceLine device;
  device.image = folder / std::filesystem::path(words[1]);
  device.line = line;
  device.location = kFirstLocation + static_cast<std::uint32_t>(config.devices.size());
  device.chipIdWords = {kFirstChipIdWords[0], static_cast<std::uint16_t>(kFirstChipIdWords[1] + config.devices.size())};
  if (!ParseDeviceOptions(words, device, problem)) return false;
  if (!device.presentWhile.empty()) device.presentWhile = folder / device.presentWhile;
  config.devices.push_back(device);
  return true;
}

// Trailing "after N" (the fault is due from the call after the first N) and, for FT_EE_Program,
// "words N" (the words written before the call fails), in this order.
bool ParseCount(const std::string& keyword, const std::string& count, unsigned& value, std::string& problem) {
  const auto [end, failure] = std::from_chars(count.data(), count.data() + count.size(), value);
  if (failure != std::errc{} || end != count.data() + count.size()) {
    const char* what = keyword == "after"   ? " <number of calls>"
                       : keyword == "words" ? " <number of words>"
                                            : " <number>";
    problem = "expected '" + keyword + what + "', not '" + keyword + " " + count + "'";
    return false;
  }
  return true;
}

bool ParseTrailing(const std::vector<std::string>& words, Fault& fault, std::string& problem) {
  std::size_t at = 4;
  if (at + 1 < words.size() && words[at] == "after") {
    if (!ParseCount("after", words[at + 1], fault.after, problem)) return false;
    at += 2;
  }
  if (at + 1 < words.size() && words[at] == "words") {
    if (fault.entry != Entry::EeProgram) {
      problem = "'words' is for FT_EE_Program only";
      return false;
    }
    if (!ParseCount("words", words[at + 1], fault.words, problem)) return false;
    if (fault.words > 64) {
      problem = "an FT232R EEPROM has 64 words, not " + words[at + 1];
      return false;
    }
    at += 2;
  }
  if (at + 1 < words.size() && words[at] == "signal") {
    unsigned signal = 0;
    if (!ParseCount("signal", words[at + 1], signal, problem)) return false;
    if (signal == 0 || signal > 64) {
      problem = "no such signal: " + words[at + 1];
      return false;
    }
    fault.signal = static_cast<int>(signal);
    at += 2;
  }
  if (at != words.size()) {
    problem = "expected 'after <number of calls>' or 'words <number of words>', not '" + words[at] + " " +
              words[at + 1] + "'";
    return false;
  }
  return true;
}

bool ParseFault(const std::vector<std::string>& words, Config& config, std::string& problem) {
  if (words.size() < 4 || words.size() % 2 != 0 || words.size() > 10) {
    problem = "expected 'fail <entry point> <status> once|always [after <calls>] [words <words>] [signal <number>]'";
    return false;
  }
  Fault fault;
  const auto entry = EntryNamed(words[1]);
  if (!entry) {
    problem = "unknown entry point '" + words[1] + "'";
    return false;
  }
  const auto status = StatusNamed(words[2]);
  if (!status) {
    problem = "unknown status '" + words[2] + "'";
    return false;
  }
  if (words[3] != "once" && words[3] != "always") {
    problem = "expected 'once' or 'always', not '" + words[3] + "'";
    return false;
  }
  fault.entry = *entry;
  fault.status = *status;
  fault.always = words[3] == "always";
  if (!ParseTrailing(words, fault, problem)) return false;
  config.faults.push_back(fault);
  return true;
}

bool ParseLine(std::string_view text, const std::filesystem::path& folder, int line, Config& config,
               std::string& problem) {
  std::vector<std::string> words;
  if (!SplitWords(text, words, problem)) return false;
  if (words.empty()) return true;
  if (words[0] == "device") return ParseDevice(words, folder, line, config, problem);
  if (words[0] == "fail") return ParseFault(words, config, problem);
  if (words[0] == "open-index-reversed") {
    if (words.size() != 1) {
      problem = "'open-index-reversed' takes no value";
      return false;
    }
    config.openIndexReversed = true;
    return true;
  }
  if (words[0] == "call-log") {
    if (words.size() != 2) {
      problem = "'call-log' needs one file name";
      return false;
    }
    config.callLog = folder / std::filesystem::path(words[1]);
    return true;
  }
  if (words[0] == "reenumerate-after-program") {
    if (words.size() != 1) {
      problem = "'reenumerate-after-program' takes no value";
      return false;
    }
    config.reenumerateAfterProgram = true;
    return true;
  }
  problem = "unknown word '" + words[0] + "'";
  return false;
}

}  // namespace

std::optional<Entry> EntryNamed(std::string_view name) {
  for (const auto& [entryName, entry] : kEntries) {
    if (entryName == name) return entry;
  }
  return std::nullopt;
}

std::string_view EntryName(Entry entry) {
  for (const auto& [entryName, named] : kEntries) {
    if (named == entry) return entryName;
  }
  return "?";
}

std::optional<FT_STATUS> StatusNamed(std::string_view text) {
  for (std::size_t status = 0; status < kFtStatusNames.size(); ++status) {
    if (kFtStatusNames[status] == text) return static_cast<FT_STATUS>(status);
  }
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || failure != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool ParseConfig(std::string_view text, const std::string& fileName, const std::filesystem::path& folder,
                 Config& config, std::string& error) {
  config = Config{};
  int line = 0;
  while (!text.empty()) {
    ++line;
    const std::size_t end = text.find('\n');
    const std::string_view current = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    std::string problem;
    if (!ParseLine(current, folder, line, config, problem)) {
      error = fileName + ":" + std::to_string(line) + ": " + problem;
      config = Config{};
      return false;
    }
  }
  return true;
}

}  // namespace emulator
