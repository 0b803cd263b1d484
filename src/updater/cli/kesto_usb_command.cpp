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
    "every write is kept in a journal (history).";

constexpr const char* kFooter = R"(Exit status: 0 success, 1 a device, library or file failure, 2 wrong usage,
130 a signal (Ctrl-C, SIGTERM, SIGHUP; on Windows Ctrl-C, Ctrl-Break, closing the console) came while
a device was written: it is held until the write and its read-back compare have ended, the outcome
is printed, and then the program stops.
Failures are written to stderr as the window's error boxes word them; after a write that broke off
they name the backup and the restore command that puts the device back. list exits 0 when it
listed every attached device, also one that could not be opened or read, which its row marks
with the problem; 1 only when the devices could not be counted.

Update never programs a device whose EEPROM holds its new identity already (product id 0x6001 and a
model name as serial number); it says so and to replug the device.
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
(after its port cycle a device comes back with its new identity and is not touched again). On
Linux without the vendor library it is told by libusb (hotplug events) when a device comes or
goes and does nothing in between; with a D2XX library it lists the devices every --interval ms
through the library's device information list. A failure never stops it; Ctrl-C or SIGTERM ends it after the device being written, with a
summary. Outcomes: updated, updated-replug (unplug and replug it), updated already, not a model
(its product id is none of the models'; nothing written), dry run, and the failures not-written,
partial (the write broke off: write the backup back with the restore command shown), not-kept,
failed. On a terminal it rings the bell once for a device done, three times for a failure.
Exit status of watch: 0 when no device failed, 1 otherwise.

--json output (UTF-8, one JSON document on stdout; ids are numbers, absent values null; a byte
of a text or path that is not UTF-8 is replaced by U+FFFD):
  list:    {"devices": [{"index", "description", "serialNumber", "manufacturer", "vendorId",
            "productId", "model", "status" ("Updated" | "Not updated"), "updated" (bool),
            "problem": null | why the device could not be read whole, such as: FT_Open failed
            (FT_DEVICE_NOT_OPENED); the EEPROM does not decode: the checksum is ...}]}
  show:    {"index", "problem" (as for list), "image": null | {"vendorId", "productId", "manufacturer", "manufacturerId",
            "description", "serialNumber", "maxPowerMilliamperes", "selfPowered", "remoteWakeup",
            "pullDownEnable", "serialNumberEnable", "externalOscillator", "highDriveIOs",
            "d2xxDriver", "cbus": [5 numbers], "invert": {"TXD", "RXD", "RTS", "CTS", "DTR", "DSR",
            "DCD", "RI"}}, "raw": null | the 128 bytes as 8 lines of 16 hex bytes}
  update:  {"dryRun", "devices": [{"index", "serialNumberBefore", "serialNumberAfter",
            "productIdBefore", "productIdAfter", "outcome", "written" (bool), "backup" (the
            backup file, when one was written)}]}
           outcome: "not-written" (the EEPROM is as it was), "partial" (the write broke off: it may
           hold part of it), "not-kept" (written, but not held or not readable), "updated",
           "updated-replug" (updated; replug the device to see it); written: updated or updated-replug
           (devices that are updated already are left out)

  watch:   one object per line: {"waiting", "plugEvents" (bool: told of devices as they come and
           go), "intervalMs" (when it lists instead), "dryRun"}; then per device {"device" (1, 2,
           ...), "index", "location", "listedSerialNumber", "serialNumberBefore", "serialNumberAfter",
           "productIdBefore", "productIdAfter" (when read), "outcome", "failed" (bool), "reason",
           "backup", "restore" (null or the command)}; last {"summary": {"devices", "updated",
           "updatedAlready", "notAModel", "dryRun", "failed"}}
  history: {"journal" (file), "entries": [{"time", "program", "command", "serialNumberBefore",
           "productIdBefore", "serialNumberAfter", "productIdAfter", "outcome", "backup"}],
           "unreadableLines": [line numbers history could not read]}
Texts that are not valid UTF-8 are replaced by U+FFFD in JSON.)";

struct Choices {
  std::string library;
  bool json = false;
  std::uint32_t device = 0;
  bool all = false;
  bool dryRun = false;
  bool force = false;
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
    return kesto_usb::Update(output, choices.all ? std::nullopt : std::optional(choices.device), choices.dryRun);
  const std::filesystem::path file = files::PathOf(choices.file);
  if (app.got_subcommand("backup")) return kesto_usb::Backup(output, choices.device, file);
  if (app.got_subcommand("watch")) {
    kesto_usb::WatchChoices watch;
    watch.dryRun = choices.dryRun;
    if (app.get_subcommand("watch")->count("--count") > 0) watch.count = choices.count;
    watch.interval = std::chrono::milliseconds(choices.intervalMs);
    watch.bell = !choices.json && OnTerminal(out);
    return kesto_usb::Watch(output, watch);
  }
  SetJournalWriter("kesto-usb", "restore");
  return kesto_usb::Restore(output, choices.device, file, choices.dryRun, choices.force);
}

}  // namespace

int RunKestoUsb(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  CLI::App app(kDescription, "kesto-usb");
  app.footer(kFooter);
  app.set_version_flag("--version", std::string("kesto-usb ") + KESTO_VERSION);
  app.require_subcommand(1);
  app.fallthrough();
  app.allow_windows_style_options(false);  // a path such as /data/image.hex is no option
  Choices choices;
  app.add_option("--library", choices.library, "the device library to use instead of the vendor's")
      ->option_text("FILE");

  CLI::App* list = app.add_subcommand("list", "every attached device and whether it is updated");
  list->add_flag("--json", choices.json, "JSON output (see below)");
  CLI::App* show = app.add_subcommand("show", "a device's decoded EEPROM image and its 128 raw bytes");
  AddDeviceOption(*show, choices);
  show->add_flag("--json", choices.json, "JSON output (see below)");
  CLI::App* update = app.add_subcommand("update", "the window's Update: one device, or every one not updated");
  AddDeviceOption(*update, choices);
  update->add_flag("--all", choices.all, "every attached device that is not updated")->excludes("--device");
  update->add_flag("-n,--dry-run", choices.dryRun, "read and print the change, write nothing");
  update->add_flag("--json", choices.json, "JSON output (see below)");
  CLI::App* backup = app.add_subcommand("backup", "save a device's raw EEPROM image to a new FILE");
  AddDeviceOption(*backup, choices);
  backup->add_option("FILE", choices.file, "the image file to write (never replaced)")->required();
  CLI::App* restore = app.add_subcommand("restore", "write an image FILE back to a device, then compare");
  AddDeviceOption(*restore, choices);
  restore->add_flag("-n,--dry-run", choices.dryRun, "check the file and the device, write nothing");
  restore->add_flag("--force", choices.force, "write a file that holds another device's identity");
  restore->add_option("FILE", choices.file, "an image file written by backup or by an update")->required();
  CLI::App* watch = app.add_subcommand("watch", "update each device as it is plugged in, until Ctrl-C");
  watch->add_flag("-n,--dry-run", choices.dryRun, "read and print each change, write nothing");
  watch->add_flag("--json", choices.json, "one JSON object per line (see below)");
  watch->add_option("--count", choices.count, "end after N devices were handled")
      ->option_text("N")
      ->check(CLI::Range(1u, 1000000u));
  watch
      ->add_option("--interval", choices.intervalMs,
                   "milliseconds between two listings (D2XX library, or when hotplug events fail)")
      ->option_text("MS")
      ->check(CLI::Range(10u, 60000u));
  CLI::App* history = app.add_subcommand("history", "the journal of every write this program made");
  history->add_flag("--json", choices.json, "JSON output (see below)");
  history->add_option("--serial", choices.serial, "only the writes of the device with this old or new serial number")
      ->option_text("TEXT");

  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error, out, err);
    return status == 0 ? kExitSuccess : kExitUsage;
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
