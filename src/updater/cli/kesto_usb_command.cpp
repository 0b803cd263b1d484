#include "updater/cli/kesto_usb_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <sstream>

#include "device/atomic_file.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/utf8_text.h"
#include "kesto_version.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/history_command.h"
#include "updater/cli/usage_words.h"
#include "updater/cli/watch_command.h"
#include "updater/device_update.h"
#include "updater/journal.h"

namespace {

constexpr const char* kDescription =
    "kesto-usb: lists, shows, updates, backs up and restores the USB identity of attached KESTO devices "
    "(FTDI FT232R), and updates each device as it is plugged in (watch). The update writes the model name "
    "into the serial number and product id 0x6001, after saving the image as read into the backup folder; "
    "every write is kept in a journal (history). \"kesto-usb help COMMAND\" shows a command's options and "
    "examples.";

// The reference of the program, one topic each ("kesto-usb help json"); the manual page holds all
// of it. The program's own help lists the topics.
struct HelpTopic {
  const char* name;
  const char* summary;
  const char* text;
};

constexpr HelpTopic kTopics[] = {
    {"exit-status", "exit statuses, and where failures are reported", R"(Exit status:
  0    success; also a write that stands although the device could not be
       made to enumerate again (updated-replug, restored-replug: unplug and
       replug it), in update, restore and watch, and a write or backup made
       although the device could not be closed after it (the failed call is
       printed all the same)
  1    failure: a device, the device library or a file failed, a write's
       journal line could not be written, or the output could not be written
       (list: the devices could not be counted; watch: a device failed)
  2    wrong usage: an unknown command or option, a missing or wrong value
  130  interrupted: Ctrl-C, SIGTERM, SIGHUP or SIGQUIT (on Windows Ctrl-C,
       Ctrl-Break, closing the console) came while a device was written; it
       was held until the write and its read-back compare had ended, the
       outcome was printed, then the program stopped (watch: a signal ended
       it)

Where the output is a pipe whose reader has gone (kesto-usb list | head -1),
list, show, history, watch (outside a write) and help end quietly, as git
does (a shell reports 141); update, restore and backup exit 1 and say that the
output could not be written: their write and its record stand.

Failures are written to stderr as the window's error boxes word them; after a
write that broke off they name the backup and the restore command that puts
the device back. list exits 0 when it listed every attached device, also one
that could not be opened or read, which its row marks with the problem.
)"},
    {"journal", "backups and journal: folders, names, format",
     R"(Backups: every update and restore first saves the EEPROM as read into
  Linux:   $XDG_STATE_HOME/kesto-usb-update/backups
           (default ~/.local/state/kesto-usb-update/backups)
  Windows: %LOCALAPPDATA%\KESTO USB Update\backups
named <serial number>_<product id>_<UTC time>.hex, its comment lines naming
the chip ID; restore one with "kesto-usb restore FILE".

Journal: every write (the window's Update, update, restore, watch) appends one
line to journal.csv in the folder above the backups: UTC time, program,
command, serial number and product id before and after, outcome, backup file,
chip ID (the last column; older journals without it still read; RFC 4180
comma-separated values, which a spreadsheet opens). Control characters
are written as \xNN; a field beginning with = + - @ or ' gets one leading ',
so that no spreadsheet takes it as a formula; history takes both off again and
names lines it cannot read. A journal that cannot be written is reported; the
write itself stands. "kesto-usb history" shows it.
)"},
    {"json", "the text output's quoting and every --json field",
     R"(Device texts in the text output are quoted: a quote or backslash in them gets a
backslash, a control character is shown as \xNN (C1 controls as \u0080 to
\u009f); a text that could not be read is shown as ?.

--json output (UTF-8, one JSON document on stdout, each beginning with
"schemaVersion": 1; ids are numbers, and also "0x7100" strings in the fields
ending in Hex; absent values null; a byte of a text or path that is not UTF-8
is replaced by U+FFFD). Outcome codes: updated, updated-replug,
updated-already, restored, restored-replug, not-a-model, generic-ft232r,
dry-run, not-written, partial, not-kept. Reason codes: device-not-found, device-not-opened,
held-by-another-program, open-failed, read-failed, eeprom-does-not-decode,
model-name-does-not-fit, serial-number-too-long, backup-failed, write-failed, write-broke-off,
read-back-differs, interrupted, port-cycle-failed, journal-not-written. "message" is what a person
is told of the device:
  list:    {"devices": [{"index", "description", "serialNumber",
           "manufacturer", "vendorId", "productId", "model", "status"
           ("Updated" | "Not updated"), "updated" (bool, by the EEPROM),
           "replugToShow" (bool: still listed with the serial number it
           enumerated with before), "chipId" (null or "0x" and 8 hex
           digits), "chipIdSharedWith" (the indices of the other devices
           that answer the same chip ID, which then tells no unit apart),
           "batchSkip": null | {"code" ("not-a-model" |
           "generic-ft232r"), "reason"} (why update --all and watch leave it
           alone), "problem": null | why the device could
           not be read whole, such as: FT_Open failed (FT_DEVICE_NOT_OPENED);
           the EEPROM does not decode: the checksum is ...}]}
  show:    {"index", "chipId", "chipIdSharedWith" (as for list), "reason" (null or a code), "problem" (as for list),
           "image": null | {"vendorId", "productId", "manufacturer",
           "manufacturerId", "description", "serialNumber",
           "maxPowerMilliamperes", "selfPowered", "remoteWakeup",
           "pullDownEnable", "serialNumberEnable", "externalOscillator",
           "highDriveIOs", "d2xxDriver", "cbus": [5 numbers], "invert":
           {"TXD", "RXD", "RTS", "CTS", "DTR", "DSR", "DCD", "RI"}}, "raw":
           null | the 128 bytes as 8 lines of 16 hex bytes}
  update:  {"dryRun", "devices": [{"index", "serialNumberBefore",
           "serialNumberAfter", "productIdBefore", "productIdAfter" (when
           read), "outcome", "reason", "message", "written" (bool), "failed"
           (bool: also a write whose journal line could not be written),
           "backup" (the backup file, when one was written), "chipId",
           "restore" (the command that writes the backup back, after a
           write that may have left part of itself)}]}, every device
           tried: also one that could not be opened or read, and one updated
           already
           outcome: "not-written" (the EEPROM is as it was), "partial" (the
           write broke off: it may hold part of it), "not-kept" (written,
           but not held or not readable), "updated", "updated-replug"
           (updated; replug the device to see it), "updated-already",
           "dry-run"; written: updated or updated-replug
  watch:   one object per line: {"waiting", "plugEvents" (bool: told of
           devices as they come and go), "intervalMs" (when it lists
           instead), "dryRun"}; then per device {"device" (1, 2, ...),
           "index", "location", "listedSerialNumber", "serialNumberBefore",
           "serialNumberAfter", "productIdBefore", "productIdAfter" (when
           read), "outcome", "reason", "message", "failed" (bool), "backup",
           "restore" (null or the command)}; last {"summary": {"devices",
           "updated", "updatedAlready", "notAModel", "genericFt232r", "dryRun",
           "notWritten"
           (ended before their write), "failed"}}
  history: {"journal" (file), "entries": [{"time", "program", "command",
           "serialNumberBefore", "productIdBefore", "serialNumberAfter",
           "productIdAfter", "outcome", "message", "backup", "chipId", "torn"
           (bool: the last line, without its line end)}],
           "unreadableLines": [line numbers history could not read]}
  report:  {"program": {"name", "version", "build" (the compiler),
           "platform"}, "system": {"name", "release", "machine", "wine"
           (Windows: wine's version, or null)}, "library": {"file",
           "backend" ("d2xx" | "libftdi"), "loaded" (bool), "problem",
           "version" (FT_GetLibraryVersion as "3.01.15"; libftdi's and
           libusb's for the libftdi module; null when not told)}, "devices":
           null (not counted) | [{"index", "listed": null | {"flags",
           "opened" (bool), "type", "vendorId", "productId", "location",
           "locationHex", "serialNumber", "description"}, "open" (the status
           of FT_Open, "FT_OK" when it opened), "driverVersion", "chipId",
           "chipIdJudgement" ("unique" | "shared" (another attached unit has
           it: it counts as none) | "blank" | "wraps" (words 0x43-0x44
           repeat words 0x03-0x04: a clone's EEPROM of 64 words) |
           "unreadable"), "image" (as for show), "imageProblem", "raw"}],
           "state": {"folder", "backups" (how many), "journal",
           "journalLastLines": [the journal's last 20 lines, as written]}}
  a command that fails before its devices or its journal are reached (no
           device library, a journal that cannot be read): {"error": the
           message also on stderr}
)"},
};

// Each command's help ends with one or two examples.
struct CommandHelp {
  const char* name;
  const char* summary;
  const char* examples;
};

constexpr CommandHelp kCommands[] = {
    {"list", "every attached device and whether it is updated",
     "Examples:\n  kesto-usb list\n  kesto-usb list --json      (its fields: kesto-usb help json)"},
    {"show", "a device's decoded EEPROM image and its 128 raw bytes",
     "Examples:\n  kesto-usb show\n  kesto-usb show --device 1 --json"},
    {"update", "the window's Update: one device, or every one not updated",
     "Update never programs a device whose EEPROM holds its new identity already\n"
     "(product id 0x6001 and a model name as serial number); it says so and to\n"
     "replug the device. update --all writes only KESTO units: it leaves alone,\n"
     "with the reason, a device whose product id is none of the models' (not a\n"
     "model) and a generic FT232R (the chip maker's factory identity) unless\n"
     "--include-generic. A device named with --device N is written when it is a\n"
     "generic FT232R, and when it is not a model only with --force. What each\n"
     "outcome means: kesto-usb help json\n"
     "Examples:\n  kesto-usb update --dry-run\n  kesto-usb update --all"},
    {"backup", "save a device's raw EEPROM image to a new FILE", "Example:\n  kesto-usb backup --device 1 unit-7.hex"},
    {"restore", "write an image FILE back to a device, then compare",
     "Restore writes only the words that differ, then reads all 64 back and\n"
     "compares; it writes nothing to a device that holds the file's image already.\n"
     "Every backup names the chip ID of the chip it was read from (the FT232R's\n"
     "own, which list shows) and the USB location it was listed at. Without\n"
     "--device, restore writes the attached device that is the file's unit: the\n"
     "one answering its chip ID, where no other device answers it too. Without a\n"
     "chip ID (a clone, a library that cannot read it, an older file) the identity\n"
     "an update writes proves nothing, as every updated unit holds it: the unit is\n"
     "told apart by its own identity, an EEPROM that does not decode, or the\n"
     "updated identity at the file's location, and only where no other attached\n"
     "device could equally be it. Otherwise it refuses, says why and what to check\n"
     "(attach only the unit), unless --force (onto --device N, else device 0).\n"
     "Examples:\n"
     "  cd ~/.local/state/kesto-usb-update/backups\n"
     "  kesto-usb restore --dry-run KB000123_7100_20261215T080743Z.hex\n"
     "  kesto-usb restore --force --device 1 unit-7.hex"},
    {"watch", "update each device as it is plugged in, until Ctrl-C",
     "It handles the devices attached when it starts, then each one plugged in,\n"
     "once per plug-in (a device back in the port of one just written is known by\n"
     "its chip ID or EEPROM image). With libusb (Linux) it hears devices come and\n"
     "go; with a D2XX library it lists them every --interval ms. A failure never\n"
     "stops it; Ctrl-C or SIGTERM ends it after the device being written (exit\n"
     "status 130; a device still being opened or read is not written, no failure).\n"
     "On a terminal a status line counts the devices; the bell rings once for a\n"
     "device done, three times for a failure. It leaves alone devices that are not\n"
     "a model and generic FT232R devices (unless --include-generic). Outcomes and\n"
     "failures (partial: write the backup back as shown): kesto-usb help json\n"
     "Examples:\n  kesto-usb watch\n  kesto-usb watch --dry-run --count 1"},
    {"history", "the journal of every write this program made",
     "Examples:\n  kesto-usb history\n  kesto-usb history --serial KB000123\n  kesto-usb history --chip 0xaa36f5d3\n"
     "The journal's file and format: kesto-usb help journal"},
    {"report", "everything a maintainer needs to judge a problem, in one document",
     "It names the program and system, the device library and its version, every\n"
     "attached device (as listed, its chip ID and how it was judged, its EEPROM\n"
     "decoded and as 128 raw bytes), the state folder and the journal's last lines:\n"
     "device serial numbers and your state folder's path are in it. It changes no\n"
     "device; FILE is never replaced. Its fields: kesto-usb help json\n"
     "Examples:\n  kesto-usb report kesto-report.txt\n  kesto-usb report --json kesto-report.json"},
    {"check", "try each assumption the program makes about a unit and its library",
     "Each claim is tried on the unit and printed with what was expected, what was\n"
     "seen, and whether it holds, does not hold or could not be tried. It writes\n"
     "nothing, unless --write-same: then it saves a backup, programs the unit's own\n"
     "image back unchanged, reads it back word by word, cycles the port and times\n"
     "how long until the unit is listed again. It never changes a unit's identity.\n"
     "Exit status 0 when every claim that could be tried holds, 1 otherwise.\n"
     "Examples:\n  kesto-usb check\n  kesto-usb check --device 1 --write-same"},
    {"help", "this text, a command's options and examples, or a topic",
     "Examples:\n  kesto-usb help restore\n  kesto-usb help json"},
};

CLI::App* AddCommand(CLI::App& app, const CommandHelp& command) {
  CLI::App* added = app.add_subcommand(command.name, command.summary);
  added->footer(command.examples);
  return added;
}

std::vector<std::string> CommandList() {
  std::vector<std::string> names;
  for (const CommandHelp& command : kCommands) names.push_back(command.name);
  return names;
}

std::vector<std::string> TopicList() {
  std::vector<std::string> names;
  for (const HelpTopic& topic : kTopics) names.push_back(topic.name);
  return names;
}

std::string Listed(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "" : ", ") + name;
  return listed;
}

std::string CommandNames() { return Listed(CommandList()); }

int UnknownCommand(const std::string& word, std::ostream& err) {
  const std::string nearest = usage::Nearest(word, CommandList());
  err << "kesto-usb: unknown command " << utf8::Quoted(word, 64)
      << (nearest.empty() ? "" : "; did you mean " + nearest + "?") << "\n"
      << "kesto-usb: the commands are " << CommandNames() << " (kesto-usb --help tells more)\n";
  return kExitUsage;
}

// kesto-usb help WORD, where WORD is neither a command nor a topic.
int UnknownHelpTopic(const std::string& word, std::ostream& err) {
  std::vector<std::string> names = CommandList();
  for (const std::string& topic : TopicList()) names.push_back(topic);
  const std::string nearest = usage::Nearest(word, names);
  err << "kesto-usb: no command or help topic " << utf8::Quoted(word, 64)
      << (nearest.empty() ? "" : "; did you mean " + nearest + "?") << "\n"
      << "kesto-usb: the commands are " << CommandNames() << "; the topics " << Listed(TopicList()) << "\n";
  return kExitUsage;
}

// The program's help ends with the topics of the reference.
std::string TopicsFooter() {
  std::string footer =
      "kesto-usb help COMMAND shows a command's options and examples; the reference\n"
      "is in these topics (and whole in the manual page, man kesto-usb):\n";
  for (const HelpTopic& topic : kTopics) {
    footer += "  kesto-usb help " + std::string(topic.name) + std::string(13 - std::strlen(topic.name), ' ') +
              topic.summary + "\n";
  }
  return footer;
}

struct Choices {
  std::string library;
  bool json = false;
  std::uint32_t device = 0;
  bool all = false;
  bool dryRun = false;
  bool force = false;
  bool includeGeneric = false;
  std::string file;  // UTF-8, as every argument
  std::uint32_t count = 0;
  std::uint32_t intervalMs = 250;
  std::string serial;
  std::string chip;
  bool writeSame = false;
};

bool OnTerminal(const std::ostream& out) {
#ifdef _WIN32
  return &out == &std::cout && _isatty(_fileno(stdout));
#else
  return &out == &std::cout && isatty(STDOUT_FILENO);
#endif
}

// A command that writes a device or a file says when its output could not be written, also to a
// pipe whose reader has gone (`kesto-usb update | true`): the write and its record stand, and the
// status is a failure (StatusAfterOutput). One that only reads (list, show, history) ends quietly
// there, as git does: the reader wanted no more.
void SayWhenTheReaderIsGone(const CLI::App& app) {
#ifndef _WIN32
  for (const char* writer : {"update", "restore", "backup"}) {
    if (app.got_subcommand(writer)) std::signal(SIGPIPE, SIG_IGN);
  }
#else
  static_cast<void>(app);
#endif
}

constexpr const char* kIncludeGenericHelp =
    "update generic FT232R devices too (the chip maker's identity: manufacturer FTDI and product id 0x6001, "
    "whatever the description: the bare chip's \"FT232R USB UART\", FTDI's own modules and cables), which are "
    "otherwise left alone";

// While a command runs every failure report is printed to stderr as it is made, in the order of
// the command's own lines there. What a report means for the command is its step's to say: each
// step gathers the reports made during it (D2XXUnit::CollectedReports) and hands back its outcome,
// from which the exit status comes.
class ReportsToStderr {
 public:
  explicit ReportsToStderr(std::ostream& err) {
    D2XXUnit::SetErrorBox([&err](const std::u16string& message) { err << utf8::FromUtf16(message) << "\n"; });
  }
  ~ReportsToStderr() { D2XXUnit::SetErrorBox(nullptr); }
  ReportsToStderr(const ReportsToStderr&) = delete;
  ReportsToStderr& operator=(const ReportsToStderr&) = delete;
};

// The check's claims decide its status; a failed call that no claim takes as its own (those are
// made quietly) fails the check too.
int CheckFailingOnReports(const kesto_usb::Output& output, std::uint32_t device, bool writeSame) {
  D2XXUnit::CollectedReports reports(D2XXUnit::CollectedReports::Passing::kPassOn);
  const int status = kesto_usb::Check(output, device, writeSame);
  return reports.Take().empty() ? status : std::max(status, kExitDeviceFailure);
}

int RunCommand(const CLI::App& app, const Choices& choices, std::ostream& out, std::ostream& err) {
  const kesto_usb::Output output{out, err, choices.json, choices.library};
  if (app.got_subcommand("list")) return kesto_usb::List(output);
  if (app.got_subcommand("show")) return kesto_usb::Show(output, choices.device);
  if (app.got_subcommand("check")) {
    SetJournalWriter("kesto-usb", "check");
    return CheckFailingOnReports(output, choices.device, choices.writeSame);
  }
  SetJournalWriter("kesto-usb", "update");
  if (app.got_subcommand("update") && choices.all && choices.force) {
    err << "kesto-usb: update takes --force or --all, not both (kesto-usb help update shows the usage)\n";
    return kExitUsage;
  }
  if (app.got_subcommand("update"))
    return kesto_usb::Update(output, choices.all ? std::nullopt : std::optional(choices.device),
                             {choices.dryRun, choices.force, {choices.includeGeneric}});
  const std::filesystem::path file = files::PathOf(choices.file);
  if (app.got_subcommand("backup")) return kesto_usb::Backup(output, choices.device, file);
  if (app.got_subcommand("watch")) {
    kesto_usb::WatchChoices watch;
    watch.dryRun = choices.dryRun;
    watch.batch.includeGeneric = choices.includeGeneric;
    if (app.get_subcommand("watch")->count("--count") > 0) watch.count = choices.count;
    watch.interval = std::chrono::milliseconds(choices.intervalMs);
    watch.bell = !choices.json && OnTerminal(out);
    watch.statusLine = watch.bell;
    return kesto_usb::Watch(output, watch);
  }
  SetJournalWriter("kesto-usb", "restore");
  // Without --device, restore finds the unit the file was read from itself.
  const bool deviceNamed = app.get_subcommand("restore")->get_option("--device")->count() > 0;
  return kesto_usb::Restore(output, deviceNamed ? std::optional(choices.device) : std::nullopt, file, choices.dryRun,
                            choices.force);
}

// Where the usage of the command given (or of the program) is told.
std::string HelpCommand(const CLI::App& app) {
  return app.get_subcommands().empty() ? "kesto-usb --help"
                                       : "kesto-usb help " + app.get_subcommands().front()->get_name();
}

bool IsOption(const std::string& argument) {
  return argument.size() > 1 && argument.front() == '-' && argument != "--";
}

// What is left over after parsing: an unknown option or an argument no command takes.
int Leftover(const CLI::App& app, std::ostream& err) {
  const std::vector<std::string> left = app.remaining(true);
  const CLI::App* command = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
  const std::string help = HelpCommand(app);
  if (!command) {  // a mistyped command says more than the options after it
    for (const std::string& argument : left) {
      if (!IsOption(argument) && argument != "--") return UnknownCommand(argument, err);
    }
  }
  for (const std::string& argument : left) {
    if (IsOption(argument)) {
      err << "kesto-usb: " << usage::UnknownOption(argument, command ? *command : app) << " (" << help
          << " shows the options)\n";
      return kExitUsage;
    }
  }
  std::vector<std::string> words;
  std::copy_if(left.begin(), left.end(), std::back_inserter(words), [](const auto& word) { return word != "--"; });
  if (command && command->get_option_no_throw("FILE")) {  // the parser took the first FILE
    err << "kesto-usb: " << command->get_name() << " takes one FILE; " << words.size() + 1 << " were given (" << help
        << " shows the usage)\n";
  } else {
    err << "kesto-usb: " << (command ? command->get_name() : std::string("kesto-usb")) << " takes only options, not "
        << utf8::Quoted(words.empty() ? left.front() : words.front(), 64) << " (" << help << " shows the usage)\n";
  }
  return kExitUsage;
}

// A parse error in a user's words: which value an option needs, which argument is missing.
std::string UsageProblem(const CLI::App& app, const usage::ValueWords& values, const CLI::ParseError& error) {
  if (std::string words = values.Of(error); !words.empty()) return words;
  const std::string command = app.get_subcommands().empty() ? "kesto-usb" : app.get_subcommands().front()->get_name();
  if (dynamic_cast<const CLI::RequiredError*>(&error)) return command + " takes one FILE; none was given";
  if (dynamic_cast<const CLI::ExcludesError*>(&error)) return command + " takes --device N or --all, not both";
  return error.what();
}

// The arguments after "help" when the command is help (kesto-usb [--library FILE] help ...). They
// are read here rather than by the parser, which would take a command's name for that command.
std::optional<std::vector<std::string>> HelpArguments(const std::vector<std::string>& arguments) {
  std::size_t at = 0;
  while (at < arguments.size() && arguments[at].starts_with("--library")) at += arguments[at] == "--library" ? 2 : 1;
  if (at >= arguments.size() || arguments[at] != "help") return std::nullopt;
  return std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
}

// kesto-usb help [COMMAND | TOPIC], wrapped to the terminal.
int Help(const CLI::App& app, const std::vector<std::string>& left, std::ostream& out, std::ostream& err) {
  if (left.size() > 1) {
    err << "kesto-usb: help takes one COMMAND or topic; " << left.size()
        << " were given (kesto-usb help help shows the usage)\n";
    return kExitUsage;
  }
  std::string topic = left.empty() ? std::string() : left.front();
  if (topic == "--help" || topic == "-h") topic = "help";
  const std::size_t columns = OnTerminal(out) ? usage::HelpColumns() : 80;
  if (topic.empty()) {
    out << usage::Wrapped(app.get_formatter()->make_help(&app, "kesto-usb", CLI::AppFormatMode::Normal), columns);
    return kExitSuccess;
  }
  for (const CommandHelp& command : kCommands) {
    if (topic == command.name) {
      out << usage::Wrapped(app.get_subcommand(command.name)->help("kesto-usb"), columns);
      return kExitSuccess;
    }
  }
  for (const HelpTopic& reference : kTopics) {
    if (topic == reference.name) {
      out << usage::Wrapped(reference.text, columns);
      return kExitSuccess;
    }
  }
  return UnknownHelpTopic(topic, err);
}

}  // namespace

int RunKestoUsb(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app(kDescription, "kesto-usb");
  app.set_version_flag("--version", KESTO_VERSION_LINE("kesto-usb"));
  app.fallthrough();
  app.allow_extras();                      // named by Leftover, as an unknown option or command
  app.allow_windows_style_options(false);  // a path such as /data/image.hex is no option
  Choices choices;
  usage::ValueWords values;
  values.Text(app.add_option("--library", choices.library, "the device library to use instead of the vendor's")
                  ->option_text("FILE"),
              "a device library file, such as ./libftd2xx.so");

  const auto addDevice = [&](CLI::App& command) {
    values.Number(command.add_option("-d,--device", choices.device, "index of the device in the listing (default 0)")
                      ->option_text("N"),
                  0, UINT32_MAX, "a device number, such as 0");
  };
  CLI::App* list = AddCommand(app, kCommands[0]);
  list->add_flag("--json", choices.json, "JSON output (fields: kesto-usb help json)");
  CLI::App* show = AddCommand(app, kCommands[1]);
  addDevice(*show);
  show->add_flag("--json", choices.json, "JSON output (fields: kesto-usb help json)");
  CLI::App* update = AddCommand(app, kCommands[2]);
  addDevice(*update);
  CLI::Option* all =
      update->add_flag("--all", choices.all, "every attached KESTO device that is not updated")->excludes("--device");
  update->add_flag("--include-generic", choices.includeGeneric, kIncludeGenericHelp)->needs(all);
  // Not excluded by the parser: its help would list both exclusions in no fixed order.
  update->add_flag("--force", choices.force, "update the device even when its product id is none of the models'");
  update->add_flag("-n,--dry-run", choices.dryRun, "read and print the change, write nothing");
  update->add_flag("--json", choices.json, "JSON output (fields: kesto-usb help json)");
  CLI::App* backup = AddCommand(app, kCommands[3]);
  addDevice(*backup);
  backup->add_option("FILE", choices.file, "the image file to write (never replaced)")->required();
  CLI::App* restore = AddCommand(app, kCommands[4]);
  addDevice(*restore);
  restore->add_flag("-n,--dry-run", choices.dryRun, "check the file and the device, write nothing");
  restore->add_flag(
      "--force", choices.force,
      "write the file to the device named with --device N even when it is not told to be the unit the file "
      "was read from");
  restore->add_option("FILE", choices.file, "an image file written by backup or by an update")->required();
  CLI::App* watch = AddCommand(app, kCommands[5]);
  watch->add_flag("-n,--dry-run", choices.dryRun, "read and print each change, write nothing");
  watch->add_flag("--include-generic", choices.includeGeneric, kIncludeGenericHelp);
  watch->add_flag("--json", choices.json, "one JSON object per line (fields: kesto-usb help json)");
  values.Number(watch->add_option("--count", choices.count, "end after N devices were handled")->option_text("N"), 1,
                1000000, "a number of devices from 1 to 1000000, such as 10");
  values.Number(watch
                    ->add_option("--interval", choices.intervalMs,
                                 "milliseconds between two listings (D2XX library, or when hotplug events fail)")
                    ->option_text("MS"),
                10, 60000, "a number of milliseconds from 10 to 60000, such as 250");
  CLI::App* history = AddCommand(app, kCommands[6]);
  history->add_flag("--json", choices.json, "JSON output (fields: kesto-usb help json)");
  values.Text(
      history
          ->add_option("--serial", choices.serial, "only the writes of the device with this old or new serial number")
          ->option_text("TEXT"),
      "a serial number, such as KB000123");
  CLI::Option* chip =
      history->add_option("--chip", choices.chip, "only the writes of the chip with this chip ID (list shows it)");
  values.Text(chip, "a chip ID, such as 0x1234abcd (list shows it)");
  chip->option_text("ID")->check(CLI::Validator(
      [](const std::string& text) {
        return D2XXUnit::ChipIdOfText(text) ? std::string() : "a chip ID is 0x and up to 8 hex digits: " + text;
      },
      "", "chip ID"));
  CLI::App* report = AddCommand(app, kCommands[7]);
  report->add_flag("--json", choices.json, "JSON output (fields: kesto-usb help json)");
  report->add_option("FILE", choices.file, "a new file to write the report into (never replaced); else stdout");
  CLI::App* check = AddCommand(app, kCommands[8]);
  addDevice(*check);
  check->add_flag("--write-same", choices.writeSame,
                  "also program the unit's own image back unchanged (after a backup), read it back and cycle the port");
  std::string topic;  // help [COMMAND] is read by HelpArguments; the option shows it in the usage
  AddCommand(app, kCommands[9])
      ->add_option("COMMAND", topic, "the command whose options and examples to show, or a topic");
  app.footer(TopicsFooter());  // after the commands, which take their own footers

  if (const auto help = HelpArguments(arguments)) return Help(app, *help, out, err);
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them last first
  std::string problem;
  try {
    app.parse(reversed);
  } catch (const CLI::Success& answer) {  // --help, --version
    std::ostringstream text;
    const int status = app.exit(answer, text, err);
    out << usage::Wrapped(text.str(), OnTerminal(out) ? usage::HelpColumns() : 80);
    return status;
  } catch (const CLI::ParseError& error) {
    problem = UsageProblem(app, values, error);
  }
  // Said before what the parser said: a value it took for the option, or a second one it refused.
  if (const std::string misused = values.Misused(arguments, usage::OptionNames(app)); !misused.empty())
    problem = misused;
  if (!problem.empty()) {
    err << "kesto-usb: " << problem << " (" << HelpCommand(app) << " shows the usage)\n";
    return kExitUsage;
  }
  if (app.got_subcommand("help")) return Help(app, {"help"}, out, err);  // help --help
  if (!app.remaining(true).empty()) return Leftover(app, err);
  if (app.get_subcommands().empty()) {
    err << "kesto-usb: a command is required: " << CommandNames() << " (kesto-usb --help tells more)\n";
    return kExitUsage;
  }
  if (app.got_subcommand("history")) {
    const kesto_usb::Output output{out, err, choices.json, choices.library};
    const CLI::App& command = *app.get_subcommand("history");
    const bool some = command.count("--serial") > 0;
    return kesto_usb::History(output, some ? std::optional(choices.serial) : std::nullopt,
                              command.count("--chip") > 0 ? D2XXUnit::ChipIdOfText(choices.chip) : std::nullopt);
  }
  SayWhenTheReaderIsGone(app);
  const ReportsToStderr reports(err);
  const D2xxBinding binding = UseDeviceBackend(choices.library);
  if (app.got_subcommand("report")) {  // also, and above all, when no library could be loaded
    D2XXUnit::SetErrorBox(nullptr);    // a failed call is part of the report
    const kesto_usb::Output output{out, err, choices.json, choices.library};
    return kesto_usb::Report(output, binding,
                             choices.file.empty() ? std::nullopt : std::optional(files::PathOf(choices.file)));
  }
  if (!binding.loaded()) {
    err << "kesto-usb: " << binding.problem << "\n";
    if (choices.json) kesto_usb::PrintJsonFailure(out, binding.problem);
    return kExitDeviceFailure;
  }
  const int status = RunCommand(app, choices, out, err);
  if (const std::string advice = TakeDeviceAdvice(); !advice.empty()) err << advice << "\n";
  return status;
}
