#include "updater/cli/history_command.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/journal.h"
#include "updater/outcome_codes.h"

namespace kesto_usb {
namespace {

constexpr std::size_t kWholeText = 1000;

Json ProductIdJson(const std::string& text) {
  unsigned value = 0;
  if (text.size() != 6 || !text.starts_with("0x")) return nullptr;
  const auto [end, failure] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (failure != std::errc{} || end != text.data() + text.size()) return nullptr;
  return value;
}

// The id as the journal writes it, "0x7100", where it is one.
Json ProductIdHexJson(const std::string& text) { return ProductIdJson(text).is_null() ? Json(nullptr) : Json(text); }

// The words for people of an outcome of the vocabulary; null for any other text.
Json OutcomeMessageJson(const std::string& code) {
  const std::optional<DeviceOutcome> outcome = OutcomeOfCode(code);
  return outcome ? Json(OutcomeMessage(*outcome)) : Json(nullptr);
}

Json EntryJson(const JournalEntry& entry) {
  return Json{{"time", entry.time},
              {"program", entry.program},
              {"command", entry.command},
              {"serialNumberBefore", entry.serialBefore},
              {"productIdBefore", ProductIdJson(entry.productIdBefore)},
              {"productIdBeforeHex", ProductIdHexJson(entry.productIdBefore)},
              {"serialNumberAfter", entry.serialAfter},
              {"productIdAfter", ProductIdJson(entry.productIdAfter)},
              {"productIdAfterHex", ProductIdHexJson(entry.productIdAfter)},
              {"outcome", entry.outcome},
              {"message", OutcomeMessageJson(entry.outcome)},
              {"backup", entry.backup.empty() ? Json(nullptr) : Json(entry.backup)},
              {"chipId", entry.chipId.empty() ? Json(nullptr) : Json(entry.chipId)},
              {"torn", entry.torn}};
}

// Texts from the journal may hold anything a device or a hand-edited file put there. Serial
// numbers are device texts: always quoted, control characters and bytes that are not UTF-8
// escaped.
std::string QuotedWhole(const std::string& text) { return utf8::Quoted(text, kWholeText); }

// The journal's own texts (time, ids, outcome, backup path) are shown as they are, so that a
// Windows path keeps its single backslashes; one that holds a character the terminal must not see,
// or that begins with a quote, is shown quoted. So a text shown bare is always the text itself.
std::string Shown(const std::string& text) {
  if (text.starts_with('"')) return QuotedWhole(text);
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    const std::size_t length = utf8::DecodeAt(text, at, c);
    if (length == 0 || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return QuotedWhole(text);
    at += length;
  }
  return text;
}

void PrintEntry(std::ostream& out, const JournalEntry& entry) {
  out << Shown(entry.time) << " " << Shown(entry.program) << " " << Shown(entry.command) << ": serial number "
      << QuotedWhole(entry.serialBefore) << " -> " << QuotedWhole(entry.serialAfter) << ", product id "
      << Shown(entry.productIdBefore) << " -> " << Shown(entry.productIdAfter)
      << (entry.chipId.empty() ? std::string() : ", chip ID " + Shown(entry.chipId)) << ": " << Shown(entry.outcome)
      << "; backup " << Shown(entry.backup) << (entry.torn ? " (torn: the line ends without its line end)" : "")
      << "\n";
}

bool Names(const JournalEntry& entry, const std::optional<std::string>& serial,
           const std::optional<std::uint32_t>& chip) {
  const bool serialNamed = !serial || entry.serialBefore == *serial || entry.serialAfter == *serial;
  return serialNamed && (!chip || D2XXUnit::ChipIdOfText(entry.chipId) == chip);
}

// "line 3" or "lines 3, 7 and 9".
std::string LineNumbers(const std::vector<int>& lines) {
  std::string text = lines.size() == 1 ? "line " : "lines ";
  for (std::size_t at = 0; at < lines.size(); ++at) {
    if (at > 0) text += at + 1 == lines.size() ? " and " : ", ";
    text += std::to_string(lines[at]);
  }
  return text;
}

std::string UnreadableLinesNote(const files::Path& file, const std::vector<int>& lines, bool noneRead) {
  return "kesto-usb: the journal " + files::NameForMessage(file) + ": " + LineNumbers(lines) +
         (lines.size() == 1 ? " is not a line" : " are not lines") +
         " of the journal (cut short, or text that is not its comma-separated values), so " +
         (noneRead            ? "no line could be read"
          : lines.size() == 1 ? "it is left out and the other lines are shown"
                              : "they are left out and the other lines are shown");
}

}  // namespace

int History(const Output& output, const std::optional<std::string>& serial, const std::optional<std::uint32_t>& chip) {
  const files::Path file = JournalFile();
  std::vector<JournalEntry> entries;
  std::vector<int> unreadable;
  std::string problem;
  if (file.empty() || !ReadJournal(file, entries, unreadable, problem)) {
    const std::string message = "the journal " + (file.empty() ? "folder is not known" : files::NameForMessage(file)) +
                                " " + (file.empty() ? "(no XDG_STATE_HOME, HOME or LOCALAPPDATA)" : problem);
    output.err << "kesto-usb: " << message << "\n";
    if (output.json) PrintJsonFailure(output.out, message);
    return kExitDeviceFailure;
  }
  const bool noneRead = entries.empty() && !unreadable.empty();
  if (!unreadable.empty()) output.err << UnreadableLinesNote(file, unreadable, noneRead) << "\n";
  if (!entries.empty() && entries.back().torn) {
    output.err << "kesto-usb: the journal " << files::NameForMessage(file)
               << ": its last line has no line end (it was cut off while it was written, as by a power cut), so "
                  "it may lack its end and is shown as torn\n";
  }
  std::erase_if(entries, [&](const JournalEntry& entry) { return !Names(entry, serial, chip); });
  if (output.json) {
    Json lines = Json::array();
    for (const JournalEntry& entry : entries) lines.push_back(EntryJson(entry));
    Json document{{"schemaVersion", kJsonSchemaVersion}};
    document["journal"] = files::NameForMessage(file);
    document["entries"] = lines;
    document["unreadableLines"] = unreadable;
    output.out << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return noneRead ? kExitDeviceFailure : kExitSuccess;
  }
  for (const JournalEntry& entry : entries) PrintEntry(output.out, entry);
  if (entries.empty() && !noneRead) {
    output.out << "The journal " << files::NameForMessage(file) << " holds no write"
               << (serial ? " of serial number " + QuotedWhole(*serial) : std::string())
               << (chip ? " of chip ID " + D2XXUnit::ChipIdText(*chip) : std::string()) << ".\n";
  }
  return noneRead ? kExitDeviceFailure : kExitSuccess;
}

}  // namespace kesto_usb
