#include "updater/cli/kesto_usb_command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>

#include "device/atomic_file.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/utf8_text.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/history_command.h"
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

// The one reference of the program: exit statuses, rules, files and the JSON fields. The commands'
// own help is short and points here.
constexpr const char* kReference = R"(Exit status:
  0    success
  1    failure: a device, the device library or a file failed (list: the devices could not be
       counted; watch: a device failed)
  2    wrong usage: an unknown command or option, a missing or wrong value
  130  interrupted: Ctrl-C, SIGTERM or SIGHUP (on Windows Ctrl-C, Ctrl-Break, closing the console)
       came while a device was written; it was held until the write and its read-back compare
       had ended, the outcome was printed, then the program stopped
Failures are written to stderr as the window's error boxes word them; after a write that broke off
they name the backup and the restore command that puts the device back. list exits 0 when it
listed every attached device, also one that could not be opened or read, which its row marks
with the problem.

Update never programs a device whose EEPROM holds its new identity already (product id 0x6001 and a
model name as serial number); it says so and to replug the device.
update --all and watch write only KESTO units: they leave alone, with the reason, a device whose
product id is none of the models' (not a model) and one that carries the chip maker's factory
identity (manufacturer "FTDI", description "FT232R USB UART", product id 0x6001: generic FT232R
(factory identity)) unless --include-generic. update --device N writes a generic FT232R, and one
that is not a model only with --force. update --all finds each device of the listing it began
with again by its location: a device that was written leaves the bus for its port cycle and
comes back later in the listing.
Restore writes only the words that differ, then reads all 64 back and compares; it writes nothing to
a device that holds the file's image already. It refuses a file whose identity (serial number and
product id) is neither the device's nor the one an update of the file writes, unless --force; a
device whose EEPROM does not decode takes any file.

Device texts in the text output are quoted: a quote or backslash in them gets a backslash, a
control character is shown as \xNN (C1 controls as \u0080 to \u009f); a text that could not be
read is shown as ?.

Backups: every update and restore first saves the EEPROM as read into
  Linux:   $XDG_STATE_HOME/kesto-usb-update/backups (default ~/.local/state/kesto-usb-update/backups)
  Windows: %LOCALAPPDATA%\KESTO USB Update\backups
named <serial number>_<product id>_<UTC time>.hex; restore one with "kesto-usb restore FILE".

Journal: every write (the window's Update, update, restore, watch) appends one line to journal.csv
in the folder above the backups: UTC time, program, command, serial number and product id before
and after, outcome, backup file (RFC 4180 comma-separated values; a spreadsheet opens it). Control
characters are written as \xNN; a field beginning with = + - @ or ' gets one leading ', so that no
spreadsheet takes it as a formula; history takes both off again and names lines it cannot read. A journal that cannot be written is reported; the write itself stands.
"kesto-usb history" shows it.

watch: handles the devices attached when it starts, then each one plugged in, once per plug-in
(after its port cycle a device comes back with its new identity and is not touched again). A
device listed in the port of one just written, or beside another at one location, is known by its
chip ID, or where it has none by the EEPROM image it holds, never by its listing alone. On
Linux without the vendor library it is told by libusb (hotplug events) when a device comes or
goes and does nothing in between; with a D2XX library it lists the devices every --interval ms
through the library's device information list. A failure never stops it; Ctrl-C or SIGTERM ends
it after the device being written, with a summary. Outcomes: updated, updated-replug (unplug and
replug it), updated already, not a model (its product id is none of the models'; nothing
written), generic FT232R (factory identity) (nothing written; --include-generic updates it),
dry run, and the failures not-written, partial (the write broke off: write the backup back with
the restore command shown), not-kept, failed. On a terminal it rings the bell once for a device
done, three times for a failure.

--json output (UTF-8, one JSON document on stdout; ids are numbers, absent values null; a byte
of a text or path that is not UTF-8 is replaced by U+FFFD):
  list:    {"devices": [{"index", "description", "serialNumber", "manufacturer", "vendorId",
            "productId", "model", "status" ("Updated" | "Not updated"), "updated" (bool, by the EEPROM),
            "replugToShow" (bool: still listed with the serial number it enumerated with before),
            "batchSkip": null | {"code" ("not-a-model" | "generic-ft232r"), "reason"} (why update
            --all and watch leave it alone),
            "problem": null | why the device could not be read whole, such as: FT_Open failed
            (FT_DEVICE_NOT_OPENED); the EEPROM does not decode: the checksum is ...}]}
  show:    {"index", "problem" (as for list), "image": null | {"vendorId", "productId", "manufacturer", "manufacturerId",
            "description", "serialNumber", "maxPowerMilliamperes", "selfPowered", "remoteWakeup",
            "pullDownEnable", "serialNumberEnable", "externalOscillator", "highDriveIOs",
            "d2xxDriver", "cbus": [5 numbers], "invert": {"TXD", "RXD", "RTS", "CTS", "DTR", "DSR",
            "DCD", "RI"}}, "raw": null | the 128 bytes as 8 lines of 16 hex bytes}
  update:  {"dryRun", "devices": [{"index", "serialNumberBefore", "serialNumberAfter",
            "productIdBefore", "productIdAfter", "outcome", "written" (bool), "backup" (the
            backup file, when one was written), "reason" and "reasonCode" ("not-a-model" |
            "generic-ft232r", for a device left alone)}]}
           outcome: "not-written" (the EEPROM is as it was), "partial" (the write broke off: it may
           hold part of it), "not-kept" (written, but not held or not readable), "updated",
           "updated-replug" (updated; replug the device to see it); written: updated or updated-replug
           (devices that are updated already are left out)
  watch:   one object per line: {"waiting", "plugEvents" (bool: told of devices as they come and
           go), "intervalMs" (when it lists instead), "dryRun"}; then per device {"device" (1, 2,
           ...), "index", "location", "listedSerialNumber", "serialNumberBefore", "serialNumberAfter",
           "productIdBefore", "productIdAfter" (when read), "outcome", "failed" (bool), "reason",
           "reasonCode" (null, "not-a-model" or "generic-ft232r"), "backup", "restore" (null or
           the command)}; last {"summary": {"devices", "updated", "updatedAlready", "notAModel",
           "genericFt232r", "dryRun", "failed"}}
  history: {"journal" (file), "entries": [{"time", "program", "command", "serialNumberBefore",
           "productIdBefore", "serialNumberAfter", "productIdAfter", "outcome", "backup"}],
           "unreadableLines": [line numbers history could not read]})";

// Each command's help ends with one or two examples.
struct CommandHelp {
  const char* name;
  const char* summary;
  const char* examples;
};

constexpr CommandHelp kCommands[] = {
    {"list", "every attached device and whether it is updated",
     "Examples:\n  kesto-usb list\n  kesto-usb list --json      (its fields: kesto-usb --help)"},
    {"show", "a device's decoded EEPROM image and its 128 raw bytes",
     "Examples:\n  kesto-usb show\n  kesto-usb show --device 1 --json"},
    {"update", "the window's Update: one device, or every one not updated",
     "Examples:\n  kesto-usb update --dry-run\n  kesto-usb update --all\n"
     "What each outcome means, and the JSON fields: kesto-usb --help"},
    {"backup", "save a device's raw EEPROM image to a new FILE", "Example:\n  kesto-usb backup --device 1 unit-7.hex"},
    {"restore", "write an image FILE back to a device, then compare",
     "Examples:\n  kesto-usb restore --dry-run "
     "~/.local/state/kesto-usb-update/backups/KB000123_7100_20261215T080743Z.hex\n"
     "  kesto-usb restore --device 1 unit-7.hex\n"
     "Which files it refuses, and why: kesto-usb --help"},
    {"watch", "update each device as it is plugged in, until Ctrl-C",
     "Examples:\n  kesto-usb watch\n  kesto-usb watch --dry-run --count 1\n"
     "How it finds devices, its outcomes and JSON lines: kesto-usb --help"},
    {"history", "the journal of every write this program made",
     "Examples:\n  kesto-usb history\n  kesto-usb history --serial KB000123\n"
     "The journal's file and format: kesto-usb --help"},
    {"help", "this text, or a command's options and examples", "Example:\n  kesto-usb help restore"},
};

CLI::App* AddCommand(CLI::App& app, const CommandHelp& command) {
  CLI::App* added = app.add_subcommand(command.name, command.summary);
  added->footer(command.examples);
  return added;
}

std::string CommandNames() {
  std::string names;
  for (const CommandHelp& command : kCommands) names += std::string(names.empty() ? "" : ", ") + command.name;
  return names;
}

// Edits (insert, delete, replace a letter) that turn one word into the other.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command a mistyped word most likely meant, or empty when none is close.
std::string NearestCommand(const std::string& word) {
  std::string nearest;
  std::size_t best = 3;  // at most two edits away
  for (const CommandHelp& command : kCommands) {
    const std::size_t distance = EditDistance(word, command.name);
    if (distance < best) {
      best = distance;
      nearest = command.name;
    }
  }
  return nearest;
}

int UnknownCommand(const std::string& word, std::ostream& err) {
  const std::string nearest = NearestCommand(word);
  err << "kesto-usb: unknown command " << utf8::Quoted(word, 64)
      << (nearest.empty() ? "" : "; did you mean " + nearest + "?") << "\n"
      << "kesto-usb: the commands are " << CommandNames() << " (kesto-usb --help tells more)\n";
  return kExitUsage;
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
};

bool OnTerminal(const std::ostream& out) {
#ifdef _WIN32
  return &out == &std::cout && _isatty(_fileno(stdout));
#else
  return &out == &std::cout && isatty(STDOUT_FILENO);
#endif
}

constexpr const char* kIncludeGenericHelp =
    "update generic FT232R devices too (the chip maker's factory identity: manufacturer FTDI, description "
    "\"FT232R USB UART\", product id 0x6001), which are otherwise left alone";

void AddDeviceOption(CLI::App& command, Choices& choices) {
  command.add_option("-d,--device", choices.device, "index of the device in the listing (default 0)");
}

// Every failure report goes to stderr; the count decides the exit status.
void ReportTo(std::ostream& err, int& reports) {
  D2XXUnit::SetErrorBox([&err, &reports](const std::u16string& message) {
    err << utf8::FromUtf16(message) << "\n";
    ++reports;
  });
}

int RunCommand(const CLI::App& app, const Choices& choices, std::ostream& out, std::ostream& err) {
  const kesto_usb::Output output{out, err, choices.json};
  if (app.got_subcommand("list")) return kesto_usb::List(output);
  if (app.got_subcommand("show")) return kesto_usb::Show(output, choices.device);
  SetJournalWriter("kesto-usb", "update");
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
    return kesto_usb::Watch(output, watch);
  }
  SetJournalWriter("kesto-usb", "restore");
  return kesto_usb::Restore(output, choices.device, file, choices.dryRun, choices.force);
}

// Where the usage of the command given (or of the program) is told.
std::string HelpCommand(const CLI::App& app) {
  return app.get_subcommands().empty() ? "kesto-usb --help"
                                       : "kesto-usb help " + app.get_subcommands().front()->get_name();
}

// What is left over after parsing: an unknown option or an argument no command takes.
int Leftover(const CLI::App& app, std::ostream& err) {
  const std::vector<std::string> left = app.remaining(true);
  const CLI::App* command = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
  const std::string help = HelpCommand(app);
  const auto isOption = [](const std::string& argument) {
    return argument.size() > 1 && argument.front() == '-' && argument != "--";
  };
  if (!command) {  // a mistyped command says more than the options after it
    for (const std::string& argument : left) {
      if (!isOption(argument) && argument != "--") return UnknownCommand(argument, err);
    }
  }
  for (const std::string& argument : left) {
    if (isOption(argument)) {
      err << "kesto-usb: unknown option " << utf8::Quoted(argument, 64) << " (" << help << " shows the options)\n";
      return kExitUsage;
    }
  }
  err << "kesto-usb: unexpected argument " << utf8::Quoted(left.front(), 64) << " (" << help << " shows the usage)\n";
  return kExitUsage;
}

// The arguments after "help" when the command is help (kesto-usb [--library FILE] help ...). They
// are read here rather than by the parser, which would take a command's name for that command.
std::optional<std::vector<std::string>> HelpArguments(const std::vector<std::string>& arguments) {
  std::size_t at = 0;
  while (at < arguments.size() && arguments[at].starts_with("--library")) at += arguments[at] == "--library" ? 2 : 1;
  if (at >= arguments.size() || arguments[at] != "help") return std::nullopt;
  return std::vector<std::string>(arguments.begin() + static_cast<std::ptrdiff_t>(at) + 1, arguments.end());
}

// kesto-usb help [COMMAND]
int Help(const CLI::App& app, const std::vector<std::string>& left, std::ostream& out, std::ostream& err) {
  if (left.size() > 1) {
    err << "kesto-usb: unexpected argument " << utf8::Quoted(left[1], 64) << " (kesto-usb help help shows the usage)\n";
    return kExitUsage;
  }
  std::string topic = left.empty() ? std::string() : left.front();
  if (topic == "--help" || topic == "-h") topic = "help";
  if (topic.empty()) {
    out << app.get_formatter()->make_help(&app, "kesto-usb", CLI::AppFormatMode::Normal);
    return kExitSuccess;
  }
  for (const CommandHelp& command : kCommands) {
    if (topic == command.name) {
      out << app.get_subcommand(command.name)->help("kesto-usb");
      return kExitSuccess;
    }
  }
  return UnknownCommand(topic, err);
}

}  // namespace

int RunKestoUsb(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app(kDescription, "kesto-usb");
  app.set_version_flag("--version", std::string("kesto-usb ") + KESTO_VERSION);
  app.fallthrough();
  app.allow_extras();                      // named by Leftover, as an unknown option or command
  app.allow_windows_style_options(false);  // a path such as /data/image.hex is no option
  Choices choices;
  app.add_option("--library", choices.library, "the device library to use instead of the vendor's")
      ->option_text("FILE");

  CLI::App* list = AddCommand(app, kCommands[0]);
  list->add_flag("--json", choices.json, "JSON output (fields: kesto-usb --help)");
  CLI::App* show = AddCommand(app, kCommands[1]);
  AddDeviceOption(*show, choices);
  show->add_flag("--json", choices.json, "JSON output (fields: kesto-usb --help)");
  CLI::App* update = AddCommand(app, kCommands[2]);
  AddDeviceOption(*update, choices);
  CLI::Option* all =
      update->add_flag("--all", choices.all, "every attached KESTO device that is not updated")->excludes("--device");
  update->add_flag("--include-generic", choices.includeGeneric, kIncludeGenericHelp)->needs(all);
  update->add_flag("--force", choices.force, "update the device even when its product id is none of the models'")
      ->excludes(all);
  update->add_flag("-n,--dry-run", choices.dryRun, "read and print the change, write nothing");
  update->add_flag("--json", choices.json, "JSON output (fields: kesto-usb --help)");
  CLI::App* backup = AddCommand(app, kCommands[3]);
  AddDeviceOption(*backup, choices);
  backup->add_option("FILE", choices.file, "the image file to write (never replaced)")->required();
  CLI::App* restore = AddCommand(app, kCommands[4]);
  AddDeviceOption(*restore, choices);
  restore->add_flag("-n,--dry-run", choices.dryRun, "check the file and the device, write nothing");
  restore->add_flag("--force", choices.force, "write a file that holds another device's identity");
  restore->add_option("FILE", choices.file, "an image file written by backup or by an update")->required();
  CLI::App* watch = AddCommand(app, kCommands[5]);
  watch->add_flag("-n,--dry-run", choices.dryRun, "read and print each change, write nothing");
  watch->add_flag("--include-generic", choices.includeGeneric, kIncludeGenericHelp);
  watch->add_flag("--json", choices.json, "one JSON object per line (fields: kesto-usb --help)");
  watch->add_option("--count", choices.count, "end after N devices were handled")
      ->option_text("N")
      ->check(CLI::Range(1u, 1000000u));
  watch
      ->add_option("--interval", choices.intervalMs,
                   "milliseconds between two listings (D2XX library, or when hotplug events fail)")
      ->option_text("MS")
      ->check(CLI::Range(10u, 60000u));
  CLI::App* history = AddCommand(app, kCommands[6]);
  history->add_flag("--json", choices.json, "JSON output (fields: kesto-usb --help)");
  history->add_option("--serial", choices.serial, "only the writes of the device with this old or new serial number")
      ->option_text("TEXT");
  std::string topic;  // help [COMMAND] is read by HelpArguments; the option shows it in the usage
  AddCommand(app, kCommands[7])->add_option("COMMAND", topic, "the command whose options and examples to show");
  app.footer(kReference);  // after the commands, which take their own footers

  if (const auto help = HelpArguments(arguments)) return Help(app, *help, out, err);
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::Success& answer) {  // --help, --version
    return app.exit(answer, out, err);
  } catch (const CLI::ParseError& error) {
    err << "kesto-usb: " << error.what() << " (" << HelpCommand(app) << " shows the usage)\n";
    return kExitUsage;
  }
  if (app.got_subcommand("help")) return Help(app, {"help"}, out, err);  // help --help
  if (!app.remaining(true).empty()) return Leftover(app, err);
  if (app.get_subcommands().empty()) {
    err << "kesto-usb: a command is required: " << CommandNames() << " (kesto-usb --help tells more)\n";
    return kExitUsage;
  }
  if (app.got_subcommand("history")) {
    const kesto_usb::Output output{out, err, choices.json};
    const bool some = app.get_subcommand("history")->count("--serial") > 0;
    return kesto_usb::History(output, some ? std::optional(choices.serial) : std::nullopt);
  }
  SetRestoreCommandContext(choices.library, 0);  // the restore command printed after a write keeps it
  int reports = 0;
  ReportTo(err, reports);
  const D2xxBinding binding = UseDeviceBackend(choices.library);
  if (!binding.loaded()) {
    err << "kesto-usb: " << binding.problem << "\n";
    D2XXUnit::SetErrorBox(nullptr);
    return kExitDeviceFailure;
  }
  int status = RunCommand(app, choices, out, err);
  if (const std::string advice = TakeDeviceAdvice(); !advice.empty()) err << advice << "\n";
  D2XXUnit::SetErrorBox(nullptr);
  // list marks a device it could not read in that device's row, and its status says whether the
  // devices could be listed; every other command fails with its first failed call.
  if (reports > 0 && !app.got_subcommand("list")) status = std::max(status, kExitDeviceFailure);
  return status;
}
