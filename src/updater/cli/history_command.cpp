#include "updater/cli/history_command.h"

#include <charconv>
#include <nlohmann/json.hpp>
#include <vector>

#include "device/atomic_file.h"
#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/journal.h"

namespace kesto_usb {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::size_t kWholeText = 1000;

Json ProductIdJson(const std::string& text) {
  unsigned value = 0;
  if (text.size() != 6 || !text.starts_with("0x")) return nullptr;
  const auto [end, failure] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (failure != std::errc{} || end != text.data() + text.size()) return nullptr;
  return value;
}

Json EntryJson(const JournalEntry& entry) {
  return Json{{"time", entry.time},
              {"program", entry.program},
              {"command", entry.command},
              {"serialNumberBefore", entry.serialBefore},
              {"productIdBefore", ProductIdJson(entry.productIdBefore)},
              {"serialNumberAfter", entry.serialAfter},
              {"productIdAfter", ProductIdJson(entry.productIdAfter)},
              {"outcome", entry.outcome},
              {"backup", entry.backup.empty() ? Json(nullptr) : Json(entry.backup)}};
}

// Texts from the journal may hold anything a device or a hand-edited file put there: control
// characters and bytes that are not UTF-8 are shown escaped. Serial numbers are quoted.
std::string Quoted(const std::string& text) { return utf8::Quoted(text, kWholeText); }

// Without its quotes, a backslash or quote needs no escape (a Windows path stays readable).
std::string Plain(const std::string& text) {
  const std::string quoted = Quoted(text);
  std::string plain;
  for (std::size_t at = 1; at + 1 < quoted.size(); ++at) {
    if (quoted[at] == '\\' && (quoted[at + 1] == '\\' || quoted[at + 1] == '"')) ++at;
    plain += quoted[at];
  }
  return plain;
}

void PrintEntry(std::ostream& out, const JournalEntry& entry) {
  out << Plain(entry.time) << " " << Plain(entry.program) << " " << Plain(entry.command) << ": serial number "
      << Quoted(entry.serialBefore) << " -> " << Quoted(entry.serialAfter) << ", product id "
      << Plain(entry.productIdBefore) << " -> " << Plain(entry.productIdAfter) << ": " << Plain(entry.outcome)
      << "; backup " << Plain(entry.backup) << "\n";
}

bool Names(const JournalEntry& entry, const std::optional<std::string>& serial) {
  return !serial || entry.serialBefore == *serial || entry.serialAfter == *serial;
}

}  // namespace

int History(const Output& output, const std::optional<std::string>& serial) {
  const files::Path file = JournalFile();
  std::vector<JournalEntry> entries;
  std::string problem;
  if (file.empty() || !ReadJournal(file, entries, problem)) {
    output.err << "kesto-usb: the journal " << (file.empty() ? "folder is not known" : files::NameForMessage(file))
               << " " << (file.empty() ? "(no XDG_STATE_HOME, HOME or LOCALAPPDATA)" : problem) << "\n";
    return kExitDeviceFailure;
  }
  std::erase_if(entries, [&](const JournalEntry& entry) { return !Names(entry, serial); });
  if (output.json) {
    Json lines = Json::array();
    for (const JournalEntry& entry : entries) lines.push_back(EntryJson(entry));
    const Json document{{"journal", files::NameForMessage(file)}, {"entries", lines}};
    output.out << document.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
    return kExitSuccess;
  }
  for (const JournalEntry& entry : entries) PrintEntry(output.out, entry);
  if (entries.empty()) {
    output.out << "The journal " << files::NameForMessage(file) << " holds no write"
               << (serial ? " of serial number " + Quoted(*serial) : std::string()) << ".\n";
  }
  return kExitSuccess;
}

}  // namespace kesto_usb
