#include "updater/cli/watch_command.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/eeprom_words.h"
#include "device/listed_open.h"
#include "device/utf8_text.h"
#include "updater/attached_units.h"
#include "updater/batch_rule.h"
#include "updater/cli/command_output.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/cli/usage_words.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"
#include "updater/journal.h"
#include "updater/model_rule.h"
#include "updater/outcome_codes.h"
#include "updater/plug_tracker.h"
#include "updater/signal_hold.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

constexpr std::uint16_t kFtdiVendorId = 0x0403;
constexpr DWORD kStatusEveryMs = 1000;  // the status line's time, while hotplug events are awaited

// ---- one device ----

// kNotWritten: the watch was ended (a signal) while the device was opened or read, before its write.
enum class Kind { kUpdated, kUpdatedAlready, kNotAModel, kGenericFt232r, kDryRun, kNotWritten, kFailed };

struct DeviceResult {
  Kind kind = Kind::kFailed;
  std::string outcome;  // as the text line says it
  DeviceOutcome code = DeviceOutcome::kNotWritten;
  OutcomeReason reason = OutcomeReason::kNone;
  Skip skip = Skip::kNone;  // why the batch rule left it alone
  bool identityKnown = false;
  IdentityChange change;
  files::Path backup;
  std::vector<std::string> reasons;  // the error box texts and the advice while it was handled
  PlugTracker::Unit unit;            // as read, or as written where it was
  bool mayHoldPart = false;          // of the write: the backup's restore command is given
  std::string restore;               // the command that writes the backup back to this device
  bool moved = false;                // the listing's index names another device by now: nothing was done
  bool journalLost = false;          // written, but its journal line could not be: a failure
};

// The failure reports made while a device is handled are its reasons; the watch's own notes take
// their place among them after the reports made before.
using Said = D2XXUnit::CollectedReports;

void Note(DeviceResult& result, Said& reports, std::string note) {
  for (std::string& said : TakeSaid(reports)) result.reasons.push_back(std::move(said));
  result.reasons.push_back(std::move(note));
}

// The device is open and its image read whole.
void DecideAndUpdate(const WatchChoices& choices, const RestoreTarget& target, Said& reports, DeviceResult& result) {
  result.change = PlannedIdentityChange();
  result.identityKnown = true;
  const bool updatedAlready = IsUpdated(EEDataBuffer.ProductID, PChar_D7_to_XE7(SerialNumber));
  if (!updatedAlready) result.skip = BatchSkip(HeldIdentityAsRead(), choices.batch);
  if (updatedAlready || result.skip != Skip::kNone) {
    result.change.serialAfter = result.change.serialBefore;  // nothing is written
    result.change.productIdAfter = result.change.productIdBefore;
    result.kind = updatedAlready                        ? Kind::kUpdatedAlready
                  : result.skip == Skip::kGenericFt232r ? Kind::kGenericFt232r
                                                        : Kind::kNotAModel;
    result.outcome = updatedAlready ? "updated already" : std::string(SkipReason(result.skip));
    result.code = updatedAlready                        ? DeviceOutcome::kUpdatedAlready
                  : result.skip == Skip::kGenericFt232r ? DeviceOutcome::kGenericFt232r
                                                        : DeviceOutcome::kNotAModel;
    return;
  }
  if (choices.dryRun) {
    ft232r::Image asRead{};
    if (ReadEepromWords(asRead) != FT_OK) {
      result.reason = OutcomeReason::kReadFailed;
      return;
    }
    if (const OutcomeReason refusal = PlannedWriteRefusal(asRead); refusal != OutcomeReason::kNone) {
      result.reason = refusal;  // failed, its words gathered
      return;
    }
    result.kind = Kind::kDryRun;
    result.outcome = "dry run: nothing written";
    result.code = DeviceOutcome::kDryRun;
    return;
  }
  // The chip ID was read with the unit's image (UnitOfOpenDevice), on this open.
  const UpdateReport report = result.unit.image ? UpdateOpenDevice(BackupFolder(), target, result.unit.chipId)
                                                : UpdateOpenDevice(BackupFolder(), target);
  result.backup = report.backupFile;
  result.restore = utf8::FromUtf16(RestoreCommand(report.backupFile, target));
  result.outcome = OutcomeName(report.outcome);
  result.code = OutcomeOf(report.outcome);
  result.reason = report.reason;
  result.mayHoldPart = MayHoldPartOfTheWrite(report.outcome);
  result.journalLost = report.journalLost;
  if (report.interruptedBeforeWrite) {
    result.kind = Kind::kNotWritten;
    Note(result, reports, "the watch was ended before the write began, so nothing was written");
  }
  if (Written(report.outcome)) result.kind = Kind::kUpdated;
  if (report.outcome == UpdateOutcome::kUpdatedReplug) Note(result, reports, kReplugAdvice);
  if (report.alreadyUpdated) {  // the shared step's own check; the one above decided already
    result.kind = Kind::kUpdatedAlready;
    result.outcome = "updated already";
    result.code = DeviceOutcome::kUpdatedAlready;
  }
}

// What tells the open device from another unit: its chip ID and what its EEPROM holds. No box: a
// unit that cannot be read is told by nothing.
PlugTracker::Unit UnitOfOpenDevice() {
  const AttachedUnit read = OpenDeviceAsAttached(std::nullopt);
  return PlugTracker::Unit{read.chipId, read.image};
}

// A unit is known after its write by the image it holds: the one written.
void KnowWrittenImage(PlugTracker::Unit& unit) {
  if (!unit.image) return;
  const ft232r::EncodeResult written = ft232r::Encode(*unit.image, EEDataBuffer, ft232r::StringsOfRecord(EEDataBuffer));
  if (written.status == FT_OK) unit.image = written.image;
}

DeviceResult HandleDevice(const Output& output, std::uint32_t index, const DeviceInfo& device,
                          const WatchChoices& choices) {
  DeviceResult result;
  Said reports(Said::Passing::kKeep);
  ForgetGivenDeviceAdvice();  // each line names its reason, however often it came before
  if (device.opened()) {
    result.outcome = "failed";
    result.reason = OutcomeReason::kHeldByAnotherProgram;
    result.reasons.push_back("the device is open in another program; close it, then unplug and replug the device");
    return result;
  }
  if (device.vendorId() != kFtdiVendorId) {
    result.kind = Kind::kNotAModel;
    result.skip = Skip::kNotAModel;
    result.outcome = SkipReason(result.skip);
    result.code = DeviceOutcome::kNotAModel;
    return result;
  }
  result.outcome = "failed";
  std::string undecodable;
  const ListedOpen opened = OpenListedDevice(index, device.locationId);
  if (opened.moved) {
    result.moved = true;
    return result;
  }
  if (opened.status == FT_OK) {
    result.unit = UnitOfOpenDevice();
    if (const FT_STATUS read = USB_FT_EE_Read(); read == FT_OK) {
      DecideAndUpdate(choices, TargetOf(output, device.locationId), reports, result);
      if (result.kind == Kind::kUpdated) KnowWrittenImage(result.unit);
    } else if (const ReadProblem problem = ProblemOfFailedRead(read); problem.undecodable) {
      undecodable = UndecodableEepromAdvice(problem, BackupFolder(), TargetOf(output, device.locationId));
      result.reason = OutcomeReason::kEepromDoesNotDecode;
    } else {
      result.reason = OutcomeReason::kReadFailed;
    }
    Close_USB_Device();
  } else {
    result.reason = ReasonOfFailedOpen(opened.status);
  }
  for (std::string& said : TakeSaid(reports)) result.reasons.push_back(std::move(said));
  // The backend's advice on why (a device held by another program, not an FT232R) belongs to
  // this device's line, not to the end of the watch.
  if (std::string advice = TakeDeviceAdvice(); !advice.empty()) result.reasons.push_back(std::move(advice));
  if (!undecodable.empty()) result.reasons.push_back(std::move(undecodable));
  return result;
}

// ---- output ----

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : " ") + text;
  return joined;
}

Json ResultJson(std::uint32_t number, std::uint32_t index, const DeviceInfo& device, const DeviceResult& result) {
  Json line = Document();
  line["device"] = number;
  line["index"] = index;
  line["location"] = device.locationId;
  line["listedSerialNumber"] = Utf8OfBytes(device.serialNumber);
  if (result.identityKnown) {
    line["serialNumberBefore"] = utf8::FromUtf16(result.change.serialBefore);
    line["serialNumberAfter"] = utf8::FromUtf16(result.change.serialAfter);
    line["productIdBefore"] = result.change.productIdBefore;
    line["productIdBeforeHex"] = IdText(result.change.productIdBefore);
    line["productIdAfter"] = result.change.productIdAfter;
    line["productIdAfterHex"] = IdText(result.change.productIdAfter);
  }
  PutOutcome(line, result.code, result.reason, result.reasons);
  line["failed"] = result.kind == Kind::kFailed || result.journalLost;
  line["backup"] = result.backup.empty() ? Json(nullptr) : Json(files::NameForMessage(result.backup));
  line["restore"] = result.mayHoldPart ? Json(result.restore) : Json(nullptr);
  return line;
}

void PrintResult(std::ostream& out, std::uint32_t number, const DeviceInfo& device, const DeviceResult& result) {
  out << "device " << number << " (location " << Hex4(device.locationId) << "): ";
  if (result.identityKnown) {
    out << "serial number " << utf8::Quoted(utf8::FromUtf16(result.change.serialBefore)) << " -> "
        << utf8::Quoted(utf8::FromUtf16(result.change.serialAfter)) << ", product id "
        << Hex4(result.change.productIdBefore) << " -> " << Hex4(result.change.productIdAfter) << ": ";
  } else {
    out << "serial number " << utf8::Quoted(Utf8OfBytes(device.serialNumber)) << ", id " << Hex4(device.vendorId())
        << ":" << Hex4(device.productId()).substr(2) << ": ";
  }
  // The restore command comes last, where the reasons may have said it, so that a line end copied
  // with it runs nothing more.
  std::string reasons = Joined(result.reasons);
  const std::string writeBack = "; to write it back: " + result.restore;
  if (result.mayHoldPart) {
    for (std::size_t at; (at = reasons.find(writeBack)) != std::string::npos;) reasons.erase(at, writeBack.size());
  }
  out << result.outcome;
  if (!reasons.empty()) out << ": " << reasons;
  if (!result.backup.empty()) out << "; backup " << files::NameForMessage(result.backup);
  if (result.mayHoldPart) out << writeBack;
  out << "\n";
}

struct Tally {
  std::uint32_t handled = 0;
  std::uint32_t updated = 0;
  std::uint32_t updatedAlready = 0;
  std::uint32_t notAModel = 0;
  std::uint32_t genericFt232r = 0;
  std::uint32_t dryRun = 0;
  std::uint32_t notWritten = 0;
  std::uint32_t failed = 0;

  // A write whose journal line was lost counts as failed: it has no record.
  void Count(Kind kind, bool journalLost) {
    ++handled;
    if (journalLost) kind = Kind::kFailed;
    std::uint32_t* counter = kind == Kind::kUpdated          ? &updated
                             : kind == Kind::kUpdatedAlready ? &updatedAlready
                             : kind == Kind::kNotAModel      ? &notAModel
                             : kind == Kind::kGenericFt232r  ? &genericFt232r
                             : kind == Kind::kDryRun         ? &dryRun
                             : kind == Kind::kNotWritten     ? &notWritten
                                                             : &failed;
    ++*counter;
  }
};

void PrintSummary(const Output& output, const Tally& tally) {
  if (output.json) {
    Json summary = Document();
    summary["summary"] = Json{{"devices", tally.handled},
                              {"updated", tally.updated},
                              {"updatedAlready", tally.updatedAlready},
                              {"notAModel", tally.notAModel},
                              {"genericFt232r", tally.genericFt232r},
                              {"dryRun", tally.dryRun},
                              {"notWritten", tally.notWritten},
                              {"failed", tally.failed}};
    output.out << summary.dump() << std::endl;
    return;
  }
  output.out << "watch ended: " << tally.handled << " device" << (tally.handled == 1 ? "" : "s") << ", "
             << tally.updated << " updated, " << tally.updatedAlready << " updated already, " << tally.notAModel
             << " not a model, ";
  if (tally.genericFt232r > 0) output.out << tally.genericFt232r << " generic FT232R, ";
  if (tally.dryRun > 0) output.out << tally.dryRun << " dry run, ";
  if (tally.notWritten > 0) output.out << tally.notWritten << " not written, ";
  output.out << tally.failed << " failed" << std::endl;
}

// "watching for 0:01:05: 3 devices, 2 updated, 1 failed"
std::string StatusText(const Tally& tally, std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  const auto twoDigits = [](long long value) { return (value < 10 ? "0" : "") + std::to_string(value); };
  return "watching for " + std::to_string(seconds / 3600) + ":" + twoDigits(seconds / 60 % 60) + ":" +
         twoDigits(seconds % 60) + ": " + std::to_string(tally.handled) + " device" + (tally.handled == 1 ? "" : "s") +
         ", " + std::to_string(tally.updated) + " updated, " + std::to_string(tally.failed) + " failed";
}

void Ring(const Output& output, bool bell, bool failed) {
  if (bell) output.out << (failed ? "\a\a\a" : "\a") << std::flush;
}

// ---- watching ----

class Watcher {
 public:
  Watcher(const Output& output, const WatchChoices& choices) : output_(output), choices_(choices) {}

  int Run() {
    // Ctrl-C, SIGTERM, SIGHUP and SIGQUIT are held for the whole watch: the device being written
    // is finished, then the watch ends with its summary and the status of an interrupted program.
    const SignalHold stop;
    hearsPlugEvents_ = ListenForPlugEvents();
    PrintWaiting();
    DrawStatus();
    while (stop.Received() == 0 && !CountReached()) {
      if (hearsPlugEvents_) TakePlugEvents(0, -1);
      std::vector<DeviceInfo> listing;
      const std::optional<std::vector<std::size_t>> fresh = List(listing);
      if (fresh && !fresh->empty()) {
        // One device, then a new listing: the indices are valid only for the listing just made.
        const auto index = static_cast<std::uint32_t>(fresh->front());
        if (Handle(index, listing[index]) == Handling::kMoved) {
          WaitWhenMovedAgain(stop);
        } else {
          movedInRow_ = 0;
        }
      } else {
        WaitForChange(stop, fresh.has_value());
      }
      DrawStatus();
    }
    StopPlugEvents();
    ClearStatus();
    PrintSummary(output_, tally_);
    if (stop.Received() != 0) return kExitInterrupted;
    return tally_.failed == 0 ? kExitSuccess : kExitDeviceFailure;
  }

 private:
  bool CountReached() const { return choices_.count && tally_.handled >= *choices_.count; }

  // The backend's hotplug events where it has them (libusb); otherwise the list is read again
  // every interval.
  bool ListenForPlugEvents() {
    if (!LibraryHasPlugEvents()) return false;
    Said reports(Said::Passing::kKeep);
    if (StartPlugEvents() == FT_OK) return true;
    const std::string advice = TakeDeviceAdvice();  // where there is one it says more than the status
    if (advice.empty()) {
      PrintSaid(TakeSaid(reports));
    } else {
      output_.err << advice << std::endl;
    }
    return false;
  }

  // Until a device arrives or leaves (or a signal comes); a failed listing is tried again after an
  // interval, as is everything without hotplug events.
  void WaitForChange(const SignalHold& stop, bool listed) {
    if (hearsPlugEvents_ && listed) {
      // The status line's time goes on while no device comes or goes, without listing them.
      while (!TakePlugEvents(choices_.statusLine ? kStatusEveryMs : kWaitWithoutLimit, stop.WakeFd()) &&
             choices_.statusLine && stop.Received() == 0) {
        DrawStatus();
      }
      return;
    }
    stop.Wait(choices_.interval);
  }

  // Devices that left are told to the tracker before the next listing; hotplug events that fail
  // give way to listing every interval. False when the wait ended with no device come or gone.
  bool TakePlugEvents(DWORD timeoutMs, int wakeFd) {
    PlugEvents events;
    Said reports(Said::Passing::kKeep);
    if (WaitForPlugEvents(timeoutMs, wakeFd, events) != FT_OK) {
      PrintSaid(TakeSaid(reports));
      StopPlugEvents();
      hearsPlugEvents_ = false;
      ClearStatus();
      output_.err << "Listing the devices every " << choices_.interval.count() << " ms instead" << std::endl;
      return true;
    }
    for (DWORD location : events.departedLocations) tracker_.Left(location, PlugTracker::Clock::now());
    return events.arrivals > 0 || !events.departedLocations.empty();
  }

  void PrintSaid(const std::vector<std::string>& said) {
    if (!said.empty()) ClearStatus();
    for (const std::string& message : said) output_.err << message << std::endl;
  }

  void PrintWaiting() {
    if (output_.json) {
      Json waiting = Document();
      waiting["waiting"] = true;
      waiting["plugEvents"] = hearsPlugEvents_;
      if (!hearsPlugEvents_) waiting["intervalMs"] = choices_.interval.count();
      waiting["dryRun"] = choices_.dryRun;
      output_.out << waiting.dump() << std::endl;
      return;
    }
    output_.out << "Waiting for devices (";
    if (hearsPlugEvents_) {
      output_.out << "told of each one as it is plugged in";
    } else {
      output_.out << "listing every " << choices_.interval.count() << " ms";
    }
    output_.out << "; Ctrl-C ends)" << (choices_.dryRun ? ", dry run: nothing is written" : "") << std::endl;
  }

  // A listing that fails is reported once, until one succeeds again; nothing when it failed.
  std::optional<std::vector<std::size_t>> List(std::vector<DeviceInfo>& listing) {
    Said reports(Said::Passing::kKeep);
    const FT_STATUS status = GetFTDeviceInfoList(listing);
    if (status != FT_OK && status != lastListStatus_) PrintSaid(TakeSaid(reports));
    lastListStatus_ = status;
    if (status != FT_OK) return std::nullopt;
    return tracker_.NewPlugIns(listing);
  }

  enum class Handling { kDone, kMoved };

  // The device a listing just made gave as a new plug-in, unless it is a unit handled already or
  // the listing's index names another device by now (plugged in or unplugged since).
  Handling Handle(std::uint32_t index, const DeviceInfo& device) {
    const std::optional<bool> handled = HandledUnit(index, device);
    if (!handled) return Handling::kMoved;
    if (*handled) return Handling::kDone;
    return HandleAndPrint(index, device) ? Handling::kDone : Handling::kMoved;
  }

  // The devices changed while one was opened: they are listed again at once, but when that goes on,
  // after a change only (so that a library that never shows the device opened costs no busy loop).
  void WaitWhenMovedAgain(const SignalHold& stop) {
    constexpr int kListingsAtOnce = 3;
    if (++movedInRow_ < kListingsAtOnce) return;
    movedInRow_ = 0;
    WaitForChange(stop, true);
  }

  // Where its listing cannot tell, whether the device is a unit handled in its present plug-in
  // (one back from its port cycle, or another at a location it shares), by the unit itself;
  // nothing when the index names another device by now.
  std::optional<bool> HandledUnit(std::uint32_t index, const DeviceInfo& device) {
    if (!tracker_.MayBeHandledUnit(device)) return false;
    const Said dropped(Said::Passing::kKeep);  // a device that cannot be opened now says so when it is handled
    PlugTracker::Unit unit;
    const ListedOpen opened = OpenListedDevice(index, device.locationId);
    if (opened.moved) return std::nullopt;
    if (opened.status == FT_OK) {
      unit = UnitOfOpenDevice();
      Close_USB_Device();
    }
    return tracker_.SameUnit(device, unit);
  }

  // False when nothing was done: the index names another device by now.
  bool HandleAndPrint(std::uint32_t index, const DeviceInfo& device) {
    const DeviceResult result = HandleDevice(output_, index, device, choices_);
    if (result.moved) return false;
    tracker_.Handled(device, result.unit, result.kind == Kind::kUpdated, PlugTracker::Clock::now());
    tally_.Count(result.kind, result.journalLost);
    ClearStatus();
    if (output_.json) {
      output_.out
          << ResultJson(tally_.handled, index, device, result).dump(-1, ' ', false, Json::error_handler_t::replace)
          << std::endl;
    } else {
      PrintResult(output_.out, tally_.handled, device, result);
      output_.out.flush();
    }
    if (result.kind != Kind::kNotWritten) {
      Ring(output_, choices_.bell, result.kind == Kind::kFailed || result.journalLost);
    }
    return true;
  }

  // On a terminal, one line below the device lines: how many devices, and for how long. It is
  // drawn again when its text changes, and taken away before anything else is printed; written
  // over with spaces, which every terminal (also a console without escape sequences) takes.
  void DrawStatus() {
    if (!choices_.statusLine) return;
    std::string status = StatusText(tally_, std::chrono::steady_clock::now() - started_);
    // A line as wide as the terminal would wrap, and each new draw would start a row of its own.
    if (const std::size_t columns = usage::TerminalColumns(); columns > 1 && status.size() >= columns) {
      status.resize(columns - 1);
    }
    if (status == statusShown_) return;
    const std::size_t left = statusShown_.size() > status.size() ? statusShown_.size() - status.size() : 0;
    output_.out << "\r" << status << std::string(left, ' ') << std::flush;
    statusShown_ = status;
  }

  void ClearStatus() {
    if (statusShown_.empty()) return;
    output_.out << "\r" << std::string(statusShown_.size(), ' ') << "\r" << std::flush;
    statusShown_.clear();
  }

  const Output& output_;
  const WatchChoices& choices_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::string statusShown_;  // the status line on the terminal now, if any
  PlugTracker tracker_;
  Tally tally_;
  bool hearsPlugEvents_ = false;
  int movedInRow_ = 0;  // listings in a row whose device had moved when it was opened
  FT_STATUS lastListStatus_ = FT_OK;
};

}  // namespace

int Watch(const Output& output, const WatchChoices& choices) {
  SetJournalWriter("kesto-usb", "watch");
  return Watcher(output, choices).Run();
}

}  // namespace kesto_usb
