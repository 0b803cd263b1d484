// `kesto-usb watch --json` on the libftdi backend (libusb's hotplug events) with emulated FT232R
// chips: the CPU time the whole process uses while the watch waits with no device, then devices
// plugged in one after another (each a not-updated KESTO-B with its own serial number): plug one,
// wait for its result line, pull it out, the next. For each it checks that it was updated once
// (outcome, one port reset, the EEPROM it holds now, the journal) and prints the time from the
// plug-in to its result line, from the plug-in to the first EEPROM read the chip sees, and the
// control transfers the chip saw: listing before the update, the update itself (first EEPROM read
// to port reset), listing after the chip came back with its new identity.
//
// Run: bench/usb/watch.sh [BUILD_DIR] [IDLE_SECONDS] [DEVICES]   (build/default, 30, 50), or
//   tests/usb/run_emulated.sh build/default/bench/usb/watch_bench tests/data/ft232r/factory-a600eoe7.hex 30 50
// Exits with 1 when a device was not handled as it should be.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "updater/cli/kesto_usb_command.h"
#include "usb/printed_lines.h"
#include "usb/usb_testbed.h"

namespace {

namespace fs = std::filesystem;
using usbtest::PrintedLines;
using Clock = std::chrono::steady_clock;

// kVendor is the type field of bmRequestType (bits 5 and 6, masked with 0x60) for a vendor
// request, and the counts below take the two request codes as EEPROM word reads and writes.
constexpr std::uint8_t kVendor = 0x40;
constexpr std::uint8_t kReadEeprom = 0x90;
constexpr std::uint8_t kWriteEeprom = 0x91;

double Seconds(const timeval& time) { return static_cast<double>(time.tv_sec) + time.tv_usec / 1e6; }

// User + system time of the whole process: every thread, the testbed's included.
double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

// Returns -1 when the thread's CPU clock cannot be got or read.
double ThreadCpuSeconds(pthread_t thread) {
  clockid_t clock{};
  timespec time{};
  if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &time) != 0) return -1;
  return static_cast<double>(time.tv_sec) + time.tv_nsec / 1e9;
}

double Ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Min, Max and Mean all give 0 for an empty set, so a report with no chips prints zeros.
struct Stats {
  std::vector<double> values;
  void Add(double value) { values.push_back(value); }
  double Min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double Max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
  double Mean() const {
    double sum = 0;
    for (double value : values) sum += value;
    return values.empty() ? 0 : sum / static_cast<double>(values.size());
  }
};

ft232r::Image WithIdentity(const ft232r::Image& image, std::uint16_t productId, const std::string& serialNumber) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  TFT_Program_Data record = decoded.decoded.data;
  record.ProductID = productId;
  ft232r::Strings strings = decoded.decoded.strings;
  strings.serialNumber = serialNumber;
  return ft232r::Encode(image, record, strings).image;
}

// "KB" and the number in six digits, e.g. 7 gives "KB000007": 8 characters while the number stays
// below a million.
std::string SerialNumber(std::size_t number) {
  char serial[16];
  std::snprintf(serial, sizeof serial, "KB%06zu", number);
  return serial;
}

// The chip's control transfers, cut where the update starts (its first EEPROM read) and where it
// ends (the port reset after the verify reads).
struct Transfers {
  std::size_t total = 0, listingBefore = 0, update = 0, listingAfter = 0;
  std::size_t descriptorsBefore = 0, descriptorsAfter = 0, eepromReads = 0, eepromWrites = 0, updateOther = 0;
};

bool IsStandardGetDescriptor(const usbtest::SetupPacket& setup) {
  return (setup.requestType & 0x60) == 0 && setup.request == 0x06;
}

// start is the index of the first vendor EEPROM read, or the size of the log when there is none,
// which puts every transfer in listingBefore. end is the first port reset, kept no lower than
// start by std::max. With no reset the update runs to the end of the log. E.g. 12 transfers, first
// read at 3, reset at 9: 3 before, 6 update, 3 after.
Transfers CountTransfers(const usbtest::EmulatedFt232r& chip) {
  const std::vector<usbtest::SetupPacket> requests = chip.Requests();
  Transfers counts;
  counts.total = requests.size();
  const auto firstRead = std::find_if(requests.begin(), requests.end(), [](const usbtest::SetupPacket& setup) {
    return (setup.requestType & 0x60) == kVendor && setup.request == kReadEeprom;
  });
  const std::size_t start = static_cast<std::size_t>(firstRead - requests.begin());
  const std::vector<std::size_t> resets = chip.PortResets();
  const std::size_t end = resets.empty() ? requests.size() : std::max(start, resets.front());
  for (std::size_t at = 0; at < requests.size(); ++at) {
    const usbtest::SetupPacket& setup = requests[at];
    const bool descriptor = IsStandardGetDescriptor(setup);
    if (at < start) {
      ++counts.listingBefore;
      counts.descriptorsBefore += descriptor;
    } else if (at < end) {
      ++counts.update;
      const bool vendor = (setup.requestType & 0x60) == kVendor;
      if (vendor && setup.request == kReadEeprom) {
        ++counts.eepromReads;
      } else if (vendor && setup.request == kWriteEeprom) {
        ++counts.eepromWrites;
      } else {
        ++counts.updateOther;
      }
    } else {
      ++counts.listingAfter;
      counts.descriptorsAfter += descriptor;
    }
  }
  return counts;
}

std::string FileText(const fs::path& file) {
  std::ifstream in(file);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An empty handler with C linkage, for std::signal: a SIGTERM that reaches it does not end the
// process.
extern "C" void IgnoreTerm(int) {}

struct Options {
  ft232r::Image image{};
  int idleSeconds = 30;
  std::size_t devices = 50;
};

// Run drives the steps in order: start the watch on its own thread, wait for its first line,
// measure idle CPU, plug the chips, join the thread, check the end, report. printed_ and errors_
// collect the watch's output lines, and each chip's checks and timings are taken from that output
// and the chip's own logs.
class WatchBench {
 public:
  explicit WatchBench(const Options& options) : options_(options) {}

  int Run() {
    std::printf("kesto-usb watch on the libftdi backend, emulated FT232R chips (umockdev)\n");
    Start();
    const nlohmann::json waiting = Line(1);
    // Without plug events the loop below would only wait 20 s for each result line.
    if (waiting.value("plugEvents", false) != true) {
      Fail("the watch does not hear plug events: " + waiting.dump());
      return Stop();
    }
    Idle();
    if (!PlugOneAfterAnother()) return Stop();
    // The watch stops by itself after --count devices, and the join makes status_, written on the
    // watch thread, safe to read in CheckEnd.
    watch_.join();
    CheckEnd();
    Report();
    return problems_ == 0 ? 0 : 1;
  }

 private:
  void Start() {
    watch_ = std::thread([this] {
      std::ostream out(&printed_), err(&errors_);
      status_ = RunKestoUsb({"watch", "--json", "--count", std::to_string(options_.devices)}, out, err);
    });
  }

  // The object the watch printed as its line `number` (1 the first); an empty object when it
  // printed none within 20 s.
  nlohmann::json Line(std::size_t number) {
    // Line numbers start at 1, so line `number` is lines[number - 1].
    const std::vector<std::string> lines = printed_.WaitFor(number, std::chrono::seconds(20));
    if (lines.size() < number) {
      Fail("no line " + std::to_string(number) +
           " from the watch within 20 s; errors: " + std::to_string(errors_.WaitFor(0).size()) + " lines");
      for (const std::string& line : errors_.WaitFor(0)) std::printf("  %s\n", line.c_str());
      return nlohmann::json::object();
    }
    // Parsing with exceptions off turns malformed text into a discarded value, which is not an
    // object, so the caller gets an empty object as for a missing line.
    nlohmann::json line = nlohmann::json::parse(lines[number - 1], nullptr, false);
    return line.is_object() ? line : nlohmann::json::object();
  }

  // Ends a watch that did not reach its count: the stop it holds until the device is done.
  int Stop() {
    std::raise(SIGTERM);
    // Both early returns of Run come through here, so watch_ is always joined before it is
    // destroyed.
    watch_.join();
    return 1;
  }

  void Idle() {
    const double processBefore = ProcessCpuSeconds();
    // native_handle gives the pthread_t that the per-thread CPU clock needs.
    const double watchBefore = ThreadCpuSeconds(watch_.native_handle());
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds));
    const double process = ProcessCpuSeconds() - processBefore;
    const double watch = ThreadCpuSeconds(watch_.native_handle()) - watchBefore;
    // The share of one core is CPU seconds over idle seconds, e.g. 0.0300 s over 30 s is 0.1000 %.
    std::printf("idle %d s, no device: process %.4f s CPU = %.4f %% of one core (watch thread %.4f s = %.4f %%)\n",
                options_.idleSeconds, process, 100 * process / options_.idleSeconds, watch,
                100 * watch / options_.idleSeconds);
  }

  bool PlugOneAfterAnother() {
    for (std::size_t number = 1; number <= options_.devices; ++number) {
      const std::string serial = SerialNumber(number);
      const Clock::time_point plugged = Clock::now();
      // Each chip is the given image as a not-updated unit with product id 0x7100 and a serial of
      // its own.
      usbtest::EmulatedFt232r& chip = testbed_.Plug(WithIdentity(options_.image, 0x7100, serial));
      const nlohmann::json result = Line(number + 1);
      const Clock::time_point printed = Clock::now();
      chips_.push_back(&chip);
      if (result.empty()) return false;
      Check(number, chip, result, serial);
      wall_.Add(Ms(printed - plugged));
      const std::optional<Clock::time_point> firstRead = chip.FirstRequestAt(kVendor, kReadEeprom);
      // A first read outside the plug-in to result-line window cannot be this device's update, so
      // its timings are not taken.
      if (!firstRead || *firstRead < plugged || *firstRead > printed) {
        Fail(serial + ": no EEPROM read between its plug-in and its result line");
      } else {
        toFirstRead_.Add(Ms(*firstRead - plugged));
        readToResult_.Add(Ms(printed - *firstRead));
      }
      // Taken out a moment later, as by hand: the watch has listed the chip that came back.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      testbed_.Unplug(chip);
    }
    return true;
  }

  void Check(std::size_t number, const usbtest::EmulatedFt232r& chip, const nlohmann::json& result,
             const std::string& serial) {
    // value() returns the default "" when the key is missing, which also fails the check.
    if (result.value("outcome", "") != "updated" || result.value("serialNumberBefore", "") != serial) {
      Fail("device " + std::to_string(number) + ": " + result.dump());
    }
    if (chip.PortResets().size() != 1) {
      Fail(serial + ": " + std::to_string(chip.PortResets().size()) + " port resets, not one");
    }
    const ft232r::DecodeResult now = ft232r::Decode(chip.Eeprom());
    // An updated unit holds serial KESTO-B and product id 0x6001.
    if (now.decoded.strings.serialNumber != "KESTO-B" || now.decoded.data.ProductID != 0x6001) {
      Fail(serial + ": the chip holds " + now.decoded.strings.serialNumber + ", not KESTO-B");
    }
  }

  void CheckEnd() {
    if (status_ != kExitSuccess) Fail("the watch ended with " + std::to_string(status_));
    const nlohmann::json summary = Line(options_.devices + 2).value("summary", nlohmann::json::object());
    if (summary.value("updated", 0u) != options_.devices) Fail("summary " + summary.dump());
    // XDG_STATE_HOME is set by main before the bench starts, so getenv is not null here.
    const std::string journal = FileText(fs::path(std::getenv("XDG_STATE_HOME")) / "kesto-usb-update" / "journal.csv");
    std::size_t watchLines = 0;
    // Searching again from at + 1 counts each watch line once.
    for (std::size_t at = journal.find(",kesto-usb,watch,"); at != std::string::npos;
         at = journal.find(",kesto-usb,watch,", at + 1)) {
      ++watchLines;
    }
    if (watchLines != options_.devices) Fail(std::to_string(watchLines) + " watch lines in journal.csv");
    for (std::size_t number = 1; number <= options_.devices; ++number) {
      // Each serial must appear once as a full update: from 0x7100 to KESTO-B with 0x6001, outcome
      // updated.
      if (journal.find(",kesto-usb,watch," + SerialNumber(number) + ",0x7100,KESTO-B,0x6001,updated,") ==
          std::string::npos) {
        Fail("journal.csv has no update of " + SerialNumber(number));
      }
    }
    // An ioctl the testbed did not handle counts as a problem.
    for (const std::string& unhandled : testbed_.UnhandledIoctls()) Fail("unhandled ioctl " + unhandled);
  }

  void Report() const {
    Stats total, before, update, after, descriptorsBefore, descriptorsAfter, reads, writes, other;
    for (const usbtest::EmulatedFt232r* chip : chips_) {
      const Transfers counts = CountTransfers(*chip);
      total.Add(counts.total);
      before.Add(counts.listingBefore);
      update.Add(counts.update);
      after.Add(counts.listingAfter);
      descriptorsBefore.Add(counts.descriptorsBefore);
      descriptorsAfter.Add(counts.descriptorsAfter);
      reads.Add(counts.eepromReads);
      writes.Add(counts.eepromWrites);
      other.Add(counts.updateOther);
    }
    const auto print = [](const char* name, const Stats& stats, const char* unit) {
      std::printf("  %-44s min %8.2f  mean %8.2f  max %8.2f %s\n", name, stats.Min(), stats.Mean(), stats.Max(), unit);
    };
    std::printf("%zu devices plugged in one after another: %s (%d problems)\n", chips_.size(),
                problems_ == 0 ? "each updated once" : "NOT each updated once", problems_);
    print("plug-in to result line", wall_, "ms");
    print("plug-in to first EEPROM read", toFirstRead_, "ms");
    print("first EEPROM read to result line", readToResult_, "ms");
    print("control transfers per device", total, "");
    print("  listing before the update", before, "");
    print("    of them GET_DESCRIPTOR", descriptorsBefore, "");
    print("  update (first EEPROM read to port reset)", update, "");
    print("    EEPROM reads", reads, "");
    print("    EEPROM writes", writes, "");
    print("    other (modem status, latency, reset...)", other, "");
    print("  after the port reset (chip back as KESTO-B)", after, "");
    print("    of them GET_DESCRIPTOR", descriptorsAfter, "");
    std::printf(
        "  (a listing takes the serial number and product strings from sysfs and sends the devices\n"
        "   nothing; where sysfs lacks them it reads the 2 string descriptors of each device)\n");
  }

  // Every problem raises problems_, which makes Run return 1 and Report print "NOT each updated
  // once".
  int Fail(const std::string& problem) {
    ++problems_;
    std::printf("PROBLEM: %s\n", problem.c_str());
    return 1;
  }

  // A reference: main's Options outlives the bench.
  const Options& options_;
  usbtest::UsbTestbed testbed_;
  PrintedLines printed_, errors_;
  std::thread watch_;
  // -1 until the watch thread stores RunKestoUsb's status.
  int status_ = -1;
  int problems_ = 0;
  // One entry per plugged chip, added before its result is checked, and read by Report.
  std::vector<const usbtest::EmulatedFt232r*> chips_;
  Stats wall_, toFirstRead_, readToResult_;
};

}  // namespace

int main(int argc, char** argv) {
  if (!usbtest::UsbTestbed::Available()) {
    std::fprintf(stderr, "run under tests/usb/run_emulated.sh\n");
    return 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE.hex [IDLE_SECONDS] [DEVICES]\n", argv[0]);
    return 2;
  }
  Options options;
  std::string error;
  if (!ft232r::ReadHexImage(argv[1], options.image, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // At least 1, since Idle divides by the idle seconds; atoi gives 0 for text that is not a
  // number.
  if (argc > 2) options.idleSeconds = std::max(1, std::atoi(argv[2]));
  if (argc > 3) options.devices = static_cast<std::size_t>(std::max(1, std::atoi(argv[3])));

  // A folder per process id, so the journal counted in CheckEnd holds this run's lines only.
  const fs::path state = fs::temp_directory_path() / ("kesto-watch-bench-" + std::to_string(getpid()));
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  D2XXUnit::ResetDeviceState();
  std::signal(SIGTERM, IgnoreTerm);  // a stop sent after the watch ended does no harm
  int status = 1;
  {
    WatchBench bench(options);
    status = bench.Run();
  }
  fs::remove_all(state);
  return status;
}
