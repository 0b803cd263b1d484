#include "updater/journal.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/d2xx_unit.h"
#include "device/hex_text.h"
#include "device/utf8_text.h"
#include "updater/eeprom_backup.h"

namespace {

constexpr std::size_t kFields = 9;

struct Writer {
  std::string program = "KESTO_USB_Update_for_WIN8_1";
  std::string command = "Update";
};

Writer& CurrentWriter() {
  static Writer writer;
  return writer;
}

std::string CsvField(const std::string& field) {
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

// A spreadsheet takes a cell that begins with = + - @ TAB or CR as a formula, and a serial number is
// whatever a device's EEPROM holds. Such a field gets one leading ', and so does one that begins
// with ' already, so that reading takes exactly one off again.
bool TakenAsFormulaOrEscaped(std::string_view field) {
  return !field.empty() && std::string_view("=+-@\t\r'").find(field.front()) != std::string_view::npos;
}

std::string SpreadsheetSafe(const std::string& field) { return TakenAsFormulaOrEscaped(field) ? "'" + field : field; }

// A ' that no such field follows is the text's own (a journal written by hand or before the escape).
std::string FromSpreadsheetSafe(const std::string& field) {
  const bool escaped = field.starts_with('\'') && TakenAsFormulaOrEscaped(std::string_view(field).substr(1));
  return escaped ? field.substr(1) : field;
}

// mode: "ab" or "rb".
std::FILE* OpenFile(const files::Path& file, const char* mode) {
#ifdef _WIN32
  const wchar_t wideMode[] = {static_cast<wchar_t>(mode[0]), static_cast<wchar_t>(mode[1]), L'\0'};
  return _wfopen(file.c_str(), wideMode);
#else
  return std::fopen(file.c_str(), mode);
#endif
}

// The whole file; false when it cannot be read.
bool ReadWholeFile(const files::Path& file, std::string& text) {
  std::FILE* stream = OpenFile(file, "rb");
  if (!stream) return false;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  const bool read = std::ferror(stream) == 0;
  std::fclose(stream);
  return read;
}

// strerror rather than std::generic_category(): the window program links this unit, and the
// category would bring the C++ runtime's error and locale code with it.
std::string SystemReason(int error) { return std::strerror(error); }

JournalEntry EntryOf(const std::vector<std::string>& fields) {
  JournalEntry entry;
  std::string* targets[kFields] = {&entry.time,           &entry.program,         &entry.command,
                                   &entry.serialBefore,   &entry.productIdBefore, &entry.serialAfter,
                                   &entry.productIdAfter, &entry.outcome,         &entry.backup};
  for (std::size_t field = 0; field < fields.size() && field < kFields; ++field) {
    *targets[field] = FromSpreadsheetSafe(fields[field]);
  }
  return entry;
}

// One field starting at `at`; `at` ends on the comma or line break after it.
bool ParseField(std::string_view text, std::size_t& at, std::string& field, int& line, std::string& problem) {
  field.clear();
  if (at >= text.size() || text[at] != '"') {
    while (at < text.size() && text[at] != ',' && text[at] != '\r' && text[at] != '\n') field += text[at++];
    return true;
  }
  const int opened = line;
  for (++at; at < text.size(); ++at) {
    if (text[at] == '"') {
      if (at + 1 < text.size() && text[at + 1] == '"') {
        field += '"';
        ++at;
        continue;
      }
      ++at;
      if (at < text.size() && text[at] != ',' && text[at] != '\r' && text[at] != '\n') {
        problem = "line " + std::to_string(line) + ": text after a closing quote";
        return false;
      }
      return true;
    }
    if (text[at] == '\n') ++line;
    field += text[at];
  }
  problem = "line " + std::to_string(opened) + ": a quoted field is not closed";
  return false;
}

}  // namespace

std::string ProductIdText(std::uint16_t productId) { return "0x" + HexDigits(productId, 4); }

files::Path JournalFile() {
  const files::Path state = StateFolder();
  return state.empty() ? files::Path() : files::Joined(state, "journal.csv");
}

std::string CsvLine(const std::vector<std::string>& fields) {
  std::string line;
  for (std::size_t field = 0; field < fields.size(); ++field) {
    if (field > 0) line += ',';
    line += CsvField(fields[field]);
  }
  return line + "\r\n";
}

std::string JournalHeader() {
  return CsvLine({"time (UTC)", "program", "command", "serial number before", "product id before",
                  "serial number after", "product id after", "outcome", "backup"});
}

std::string JournalLine(const JournalEntry& entry) {
  std::vector<std::string> fields{entry.time,           entry.program,         entry.command,
                                  entry.serialBefore,   entry.productIdBefore, entry.serialAfter,
                                  entry.productIdAfter, entry.outcome,         entry.backup};
  for (std::string& field : fields) field = SpreadsheetSafe(field);
  return CsvLine(fields);
}

bool ParseCsv(std::string_view text, std::vector<std::vector<std::string>>& records, std::string& problem) {
  records.clear();
  std::size_t at = 0;
  int line = 1;
  while (at < text.size()) {
    std::vector<std::string> record;
    while (true) {
      std::string field;
      if (!ParseField(text, at, field, line, problem)) return false;
      record.push_back(std::move(field));
      if (at < text.size() && text[at] == ',') {
        ++at;
        continue;
      }
      break;
    }
    if (at < text.size() && text[at] == '\r') ++at;
    if (at < text.size() && text[at] == '\n') ++at;
    ++line;
    records.push_back(std::move(record));
  }
  return true;
}

std::string AppendToJournal(const files::Path& file, const JournalEntry& entry) {
  if (file.empty()) {
#ifdef _WIN32
    return "LOCALAPPDATA is not set, so there is no folder for the journal";
#else
    return "neither XDG_STATE_HOME nor HOME is set, so there is no folder for the journal";
#endif
  }
  if (const std::string problem = files::MakeFolders(files::ParentOf(file)); !problem.empty()) {
    return "its folder cannot be created: " + problem;
  }
  std::FILE* stream = OpenFile(file, "ab");
  if (!stream) return SystemReason(errno);
  std::string text = JournalLine(entry);
  if (std::fseek(stream, 0, SEEK_END) == 0 && std::ftell(stream) == 0) text = JournalHeader() + text;
  // One buffer larger than the line: the line reaches the file in one write, whole.
  std::setvbuf(stream, nullptr, _IOFBF, text.size() + 1);
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
  const int reason = errno;
  const bool closed = std::fclose(stream) == 0;
  if (!written) return SystemReason(reason);
  if (!closed) return SystemReason(errno);
  return {};
}

bool ReadJournal(const files::Path& file, std::vector<JournalEntry>& entries, std::string& problem) {
  entries.clear();
  if (!files::Exists(file)) return true;
  std::string text;
  if (!ReadWholeFile(file, text)) {
    problem = "cannot be read";
    return false;
  }
  std::vector<std::vector<std::string>> records;
  if (!ParseCsv(text, records, problem)) return false;
  for (std::size_t record = 0; record < records.size(); ++record) {
    if (record == 0 && CsvLine(records[0]) == JournalHeader()) continue;
    entries.push_back(EntryOf(records[record]));
  }
  return true;
}

void SetJournalWriter(std::string_view program, std::string_view command) {
  CurrentWriter() = Writer{std::string(program), std::string(command)};
}

void RecordWrite(JournalEntry entry) {
  entry.time = UtcText(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");
  entry.program = CurrentWriter().program;
  entry.command = CurrentWriter().command;
  const files::Path file = JournalFile();
  const std::string problem = AppendToJournal(file, entry);
  if (problem.empty()) return;
  D2XXUnit::ReportProblem(u"The journal " + files::Utf16NameForMessage(file) + u" could not be written: " +
                          utf8::ToUtf16(problem) + u". The write to the device was made (" +
                          utf8::ToUtf16(entry.outcome) + u") and its backup is " + utf8::ToUtf16(entry.backup) + u".");
}
