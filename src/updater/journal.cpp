#include "updater/journal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "device/d2xx_unit.h"
#include "device/hex_text.h"
#include "device/utf8_text.h"
#include "updater/eeprom_backup.h"

namespace {

constexpr std::size_t kFields = 10;
constexpr std::size_t kFieldsBeforeChipId = 9;  // journals written before the chip ID column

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

// A spreadsheet takes a cell that begins with = + - @ (or TAB or CR, which are written as \x09 and
// \x0d before this) as a formula, and a serial number is whatever a device's EEPROM holds. Such a
// field gets one leading ', and so does one that begins with ' already, so that reading takes
// exactly one off again.
bool TakenAsFormulaOrEscaped(std::string_view field) {
  return !field.empty() && std::string_view("=+-@'").find(field.front()) != std::string_view::npos;
}

std::string SpreadsheetSafe(const std::string& field) { return TakenAsFormulaOrEscaped(field) ? "'" + field : field; }

bool IsControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Whether what follows a backslash at `at` would make it read as an escape: x, u, another
// backslash, or a control character (written as an escape that begins with a backslash).
bool StartsLikeAnEscape(std::string_view field, std::size_t at) {
  if (at >= field.size()) return false;
  if (std::string_view("xu\\").find(field[at]) != std::string_view::npos) return true;
  char32_t c = 0;
  return utf8::DecodeAt(field, at, c) > 0 && IsControl(c);
}

// A control character in a field (a device's serial number may hold any byte) would end the
// journal's line or reach a terminal that shows the file: it is written as \xNN (\u00NN from
// U+0080), as the text output shows it. A backslash that such an escape could be taken for (one
// before x, u, another backslash or a control character, whose escape begins with one) is doubled;
// every other backslash stays as it is, so that a Windows path reads as one.
std::string WithoutControls(const std::string& field) {
  std::string escaped;
  for (std::size_t at = 0; at < field.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::DecodeAt(field, at, c);
    if (length == 0) {  // not UTF-8: a byte of a path, kept as it is
      escaped += field[at++];
      continue;
    }
    if (IsControl(c)) {
      escaped += c < 0x80 ? "\\x" + HexDigits(c, 2) : "\\u" + HexDigits(c, 4);
    } else {
      escaped.append(field, at, length);
      if (c == '\\' && StartsLikeAnEscape(field, at + length)) escaped += '\\';
    }
    at += length;
  }
  return escaped;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The escape's character when `digits` hex digits follow at `at`, else -1.
long HexAt(std::string_view text, std::size_t at, std::size_t digits) {
  if (at + digits > text.size()) return -1;
  long value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int digit = HexValue(text[at + i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

std::string WithControls(const std::string& field) {
  std::string text;
  for (std::size_t at = 0; at < field.size(); ++at) {
    const char next = at + 1 < field.size() ? field[at + 1] : '\0';
    if (field[at] != '\\') {
      text += field[at];
    } else if (next == '\\') {
      text += '\\';
      ++at;
    } else if (const long c = next == 'x'   ? HexAt(field, at + 2, 2)
                              : next == 'u' ? HexAt(field, at + 2, 4)
                                            : -1;
               c >= 0 && IsControl(static_cast<char32_t>(c))) {
      text += utf8::Encode(static_cast<char32_t>(c));
      at += next == 'x' ? 3 : 5;
    } else {
      text += '\\';
    }
  }
  return text;
}

// A ' that no such field follows is the text's own (a journal written by hand or before the escape).
std::string FromSpreadsheetSafe(const std::string& field) {
  const bool escaped = field.starts_with('\'') && TakenAsFormulaOrEscaped(std::string_view(field).substr(1));
  return escaped ? field.substr(1) : field;
}

// mode: "rb".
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

JournalEntry EntryOf(const std::vector<std::string>& fields) {
  JournalEntry entry;
  std::string* targets[kFields] = {
      &entry.time,        &entry.program,        &entry.command, &entry.serialBefore, &entry.productIdBefore,
      &entry.serialAfter, &entry.productIdAfter, &entry.outcome, &entry.backup,       &entry.chipId};
  for (std::size_t field = 0; field < fields.size() && field < kFields; ++field) {
    *targets[field] = WithControls(FromSpreadsheetSafe(fields[field]));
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

// One record starting at `at`; `at` ends after its line break, `line` counts the lines it spans.
bool ParseRecord(std::string_view text, std::size_t& at, int& line, std::vector<std::string>& record,
                 std::string& problem) {
  record.clear();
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
  return true;
}

// Where the line after the one starting at `at` begins.
std::size_t NextLine(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == std::string_view::npos ? text.size() : end + 1;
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
                  "serial number after", "product id after", "outcome", "backup", "chip ID"});
}

std::string JournalLine(const JournalEntry& entry) {
  std::vector<std::string> fields{
      entry.time,        entry.program,        entry.command, entry.serialBefore, entry.productIdBefore,
      entry.serialAfter, entry.productIdAfter, entry.outcome, entry.backup,       entry.chipId};
  for (std::string& field : fields) field = SpreadsheetSafe(WithoutControls(field));
  return CsvLine(fields);
}

bool ParseCsv(std::string_view text, std::vector<std::vector<std::string>>& records, std::string& problem) {
  records.clear();
  std::size_t at = 0;
  int line = 1;
  while (at < text.size()) {
    std::vector<std::string> record;
    if (!ParseRecord(text, at, line, record, problem)) return false;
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
  if (const std::string kind = files::NotARegularFile(file); !kind.empty()) {
    return "it is " + kind + ", not a regular file";
  }
  // The header comes with the file, written whole by the one writer that creates it.
  if (!files::Exists(file)) {
    const std::string problem = files::WriteFileAtomically(file, JournalHeader(), files::Existing::kKeep);
    if (!problem.empty() && !files::Exists(file)) return problem;
  }
  return files::AppendLine(file, JournalLine(entry), "\r\n");
}

bool ReadJournal(const files::Path& file, std::vector<JournalEntry>& entries, std::string& problem) {
  std::vector<int> unreadable;
  if (!ReadJournal(file, entries, unreadable, problem)) return false;
  if (!unreadable.empty()) problem = "line " + std::to_string(unreadable.front()) + " cannot be read";
  return true;
}

bool ReadJournal(const files::Path& file, std::vector<JournalEntry>& entries, std::vector<int>& unreadableLines,
                 std::string& problem) {
  entries.clear();
  unreadableLines.clear();
  if (const std::string kind = files::NotARegularFile(file); !kind.empty()) {  // a FIFO would never end
    problem = "is " + kind + ", not a regular file, so it is not read";
    return false;
  }
  if (!files::Exists(file)) return true;
  std::string text;
  if (!ReadWholeFile(file, text)) {
    problem = "cannot be read";
    return false;
  }
  // A spreadsheet may save the file with a UTF-8 byte-order mark: the start of the file, not of its header.
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  std::vector<std::string> header;
  std::string ignored;
  std::size_t headerAt = 0;
  int headerLine = 1;
  ParseRecord(JournalHeader(), headerAt, headerLine, header, ignored);
  std::size_t columns = kFields;  // as many as the journal's header has; this program's without one
  std::size_t at = 0;
  int line = 1;
  while (at < text.size()) {
    const std::size_t start = at;
    const int first = line;
    std::vector<std::string> record;
    const bool parsed = ParseRecord(text, at, line, record, ignored);
    // The last line without its line end was cut off while it was appended (a power cut): what
    // it holds is shown, as torn.
    const bool blank = parsed && record.size() == 1 && record[0].empty();
    const bool torn = parsed && !blank && at == text.size() && text.back() != '\n';
    // The header is the first line (a write may hold the header's words); older journals have a
    // shorter one, without the chip ID column.
    const bool headerRecord = first == 1 && !torn && record.size() >= kFieldsBeforeChipId &&
                              std::equal(record.begin(), record.begin() + kFieldsBeforeChipId, header.begin()) &&
                              (record.size() == kFieldsBeforeChipId || record == header);
    if (headerRecord) {
      columns = record.size();
      continue;
    }
    // A line cut short has fewer fields; one that opened a quote it never closed takes the lines
    // after it, which then give no record of the journal's fields.
    const bool whole =
        parsed && (line - first == 1 ? record.size() >= columns : record.size() == columns || record.size() == kFields);
    if (torn || whole) {
      entries.push_back(EntryOf(record));
      entries.back().torn = torn;
      continue;
    }
    if (!blank) unreadableLines.push_back(first);
    at = NextLine(text, start);
    line = first + 1;
  }
  return true;
}

void SetJournalWriter(std::string_view program, std::string_view command) {
  CurrentWriter() = Writer{std::string(program), std::string(command)};
}

bool RecordWrite(JournalEntry entry) {
  entry.time = UtcText(std::chrono::system_clock::now(), "%Y-%m-%dT%H:%M:%SZ");
  entry.program = CurrentWriter().program;
  entry.command = CurrentWriter().command;
  const files::Path file = JournalFile();
  const std::string problem = AppendToJournal(file, entry);
  if (problem.empty()) return true;
  D2XXUnit::ReportProblem(u"The journal " + files::Utf16NameForMessage(file) + u" could not be written: " +
                          utf8::ToUtf16(problem) + u". The write to the device was made (" +
                          utf8::ToUtf16(entry.outcome) + u") and its backup is " + utf8::ToUtf16(entry.backup) + u".");
  return false;
}
