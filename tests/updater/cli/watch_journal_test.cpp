// kesto-usb watch over the emulated library's plug schedule, and the journal that every write of
// kesto-usb appends to (update, restore, watch), read back by kesto-usb history.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>

#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_fixture.h"
#include "updater/device_update.h"
#include "updater/journal.h"
#include "updater/signal_hold.h"

namespace {

using namespace kesto_usb_test;

struct Plugged {
  ft232r::Image image;
  std::string options;  // the device line's schedule and faults
};

class WatchAndJournal : public KestoUsbCommand {
 protected:
  // One device line per entry, its image in device<N>.hex (a device plugged in later is listed
  // only from then on).
  void Attach(const std::vector<Plugged>& devices, const std::string& extra = {}) {
    std::string config;
    for (std::size_t index = 0; index < devices.size(); ++index) {
      std::string error;
      ASSERT_TRUE(ft232r::WriteHexImage(Device(index), devices[index].image, "watch test", error)) << error;
      config += "device " + Device(index).filename().string() + " " + devices[index].options + "\n";
    }
    Configure(config + extra);
  }

  static std::vector<Json> JsonLines(const std::string& text) {
    std::vector<Json> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

  static std::vector<JournalEntry> Journal() {
    std::vector<JournalEntry> entries;
    std::string problem;
    EXPECT_TRUE(ReadJournal(fs::path(JournalFile()), entries, problem)) << problem;
    return entries;
  }

 public:
  static ft232r::Image Demo() { return ImageOf(kDemoImage); }

 protected:
  static ft232r::Image Identity(std::uint16_t productId, const std::string& serial) {
    return WithIdentity(Demo(), productId, serial);
  }

  // A restore writes both words of each pair that differs.
  static std::size_t WordsARestoreWrites(const ft232r::Image& held, const ft232r::Image& file) {
    std::size_t writes = 0;
    for (std::size_t pair = 0; pair < held.size() / 4; ++pair) {
      if (!std::equal(&held[4 * pair], &held[4 * pair + 4], &file[4 * pair])) writes += 2;
    }
    return writes;
  }
};

#ifndef _WIN32
// Ctrl-C ends the watch after the device under way, with the status of an interrupted program:
// one that came during the port cycle still gets its line and its journal line; one during the
// read, before the write, means nothing is written to it, which is no failure of the device.
TEST_F(WatchAndJournal, ASignalEndsTheWatchOnlyOnceTheDeviceIsPrintedAndJournaled) {
  for (const bool duringTheCycle : {true, false}) {
    SCOPED_TRACE(duringTheCycle ? "during the port cycle" : "during the read");
    Attach({{Demo(), ""}},
           duringTheCycle ? "fail FT_CyclePort FT_OK once signal 2\n" : "fail FT_EE_Read FT_OK once signal 2\n");
    const Outcome run = Kesto({"watch", "--json", "--count", "2", "--interval", "10"});
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out << run.err;
    EXPECT_EQ(run.status, kExitInterrupted) << run.err;
    EXPECT_EQ(lines[1]["outcome"], duringTheCycle ? "updated" : "not-written") << lines[1].dump();
    EXPECT_EQ(lines[1]["failed"], false) << lines[1].dump();
    EXPECT_EQ(lines[2]["summary"]["devices"], 1) << lines[2].dump();
    EXPECT_EQ(lines[2]["summary"]["failed"], 0) << lines[2].dump();
    EXPECT_EQ(lines[2]["summary"]["notWritten"], duringTheCycle ? 0 : 1) << lines[2].dump();
    if (duringTheCycle) {
      ASSERT_EQ(Journal().size(), 1u);
      EXPECT_EQ(Journal()[0].command, "watch");
      EXPECT_EQ(Journal()[0].outcome, "updated");
    } else {
      EXPECT_EQ(lines[1]["reason"], "interrupted");
      EXPECT_EQ(lines[1]["message"], "the watch was ended before the write began, so nothing was written");
      EXPECT_EQ(ImageOf(Device(0)), Demo());
      EXPECT_TRUE(Journal().empty());
      EXPECT_TRUE(Backups().empty());
    }
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}
#endif

// The bench's day: devices arrive one after another; one is updated, one was updated already,
// one is unplugged while it is written, one is held by another program, one is not a model.
TEST_F(WatchAndJournal, WatchHandlesEachArrivingDeviceAndAFailureNeverStopsIt) {
  Attach({{Demo(), ""},
          {Identity(0x6001, "KESTO-LAB"), "plug-at 3"},
          {Identity(0x7101, "KL000777"), "plug-at 5 unplug-after-writes 6"},
          {Identity(0x7100, "KB000999"), "plug-at 7 in-use"},
          {Identity(0x1234, "XY000001"), "plug-at 9"}});
  const Outcome run = Kesto({"watch", "--json", "--count", "5", "--interval", "10"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 7u) << run.out;
  EXPECT_EQ(lines[0]["waiting"], true);
  EXPECT_EQ(lines[0]["plugEvents"], false) << "a D2XX library has no hotplug events";
  EXPECT_EQ(lines[0]["intervalMs"], 10);
  const std::vector<std::string> outcomes{"updated", "updated-already", "partial", "not-written", "not-a-model"};
  for (const Json& line : lines) EXPECT_EQ(line["schemaVersion"], 1) << line.dump();
  for (std::size_t device = 0; device < outcomes.size(); ++device) {
    const Json& line = lines[device + 1];
    EXPECT_EQ(line["device"], device + 1);
    EXPECT_EQ(line["location"], 0x111 + device);
    EXPECT_EQ(line["outcome"], outcomes[device]) << line.dump();
  }
  EXPECT_EQ(lines[1]["serialNumberBefore"], "KB000123");
  EXPECT_EQ(lines[1]["serialNumberAfter"], "KESTO-B");
  EXPECT_FALSE(lines[1]["failed"].get<bool>());
  EXPECT_TRUE(lines[1]["restore"].is_null());
  const Json& partial = lines[3];
  EXPECT_TRUE(partial["failed"].get<bool>());
  ASSERT_TRUE(partial["backup"].is_string()) << partial.dump();
  EXPECT_EQ(partial["restore"], PrintedRestoreCommand(fs::path(partial["backup"].get<std::string>())));
  EXPECT_EQ(partial["reason"], "write-broke-off");
  EXPECT_NE(partial["message"].get<std::string>().find("FT_EE_Program"), std::string::npos) << partial.dump();
  EXPECT_EQ(lines[4]["reason"], "held-by-another-program");
  EXPECT_NE(lines[4]["message"].get<std::string>().find("open in another program"), std::string::npos);
  EXPECT_EQ(lines[1]["productIdBeforeHex"], "0x7100");
  EXPECT_EQ(lines[1]["productIdAfterHex"], "0x6001");
  EXPECT_EQ(lines[6]["summary"], Json::parse(R"({"devices":5,"updated":1,"updatedAlready":1,"notAModel":1,
                                                 "genericFt232r":0,"dryRun":0,"notWritten":0,"failed":2})"));

  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(ImageOf(Device(1)), Identity(0x6001, "KESTO-LAB")) << "updated already: not written";
  EXPECT_NE(ImageOf(Device(2)), Identity(0x7101, "KL000777")) << "part of the write reached it";
  EXPECT_EQ(ImageOf(Device(3)), Identity(0x7100, "KB000999"));
  EXPECT_EQ(ImageOf(Device(4)), Identity(0x1234, "XY000001")) << "not a model: not written";

  const std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "watch");
  EXPECT_EQ(journal[0].outcome, "updated");
  EXPECT_EQ(journal[1].serialBefore, "KL000777");
  EXPECT_EQ(journal[1].serialAfter, "KESTO-LAB");
  EXPECT_EQ(journal[1].outcome, "partial");
  EXPECT_EQ(journal[1].backup, partial["backup"]);
  EXPECT_EQ(Backups().size(), 2u);
}

// After its write a device stays listed with its new identity and is not touched again; only
// once it was unplugged and plugged again does it count again.
TEST_F(WatchAndJournal, WatchHandlesADeviceOncePerPlugIn) {
  // The same chip (the same image file) is unplugged and plugged into the same port again.
  Attach({{Demo(), "unplug-at 8"}}, "device " + Device(0).filename().string() + " plug-at 10 location 0x111\n");
  const Outcome run = Kesto({"watch", "--count", "2", "--interval", "10"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  std::istringstream lines(run.out);
  std::vector<std::string> printed;
  for (std::string line; std::getline(lines, line);) printed.push_back(line);
  ASSERT_EQ(printed.size(), 4u) << run.out;
  EXPECT_EQ(printed[0], "Waiting for devices (listing every 10 ms; Ctrl-C ends)");
  EXPECT_EQ(printed[1].rfind("device 1 (location 0x0111): serial number \"KB000123\" -> \"KESTO-B\", product id "
                             "0x7100 -> 0x6001: updated; backup ",
                             0),
            0u)
      << printed[1];
  EXPECT_EQ(printed[2],
            "device 2 (location 0x0111): serial number \"KESTO-B\" -> \"KESTO-B\", product id 0x6001 -> 0x6001: "
            "updated already");
  EXPECT_EQ(printed[3], "watch ended: 2 devices, 1 updated, 1 updated already, 0 not a model, 0 failed");
  EXPECT_EQ(Journal().size(), 1u);
}

#ifdef _WIN32
constexpr const char* kStopAtListing40 = "";
#else
constexpr const char* kStopAtListing40 = "fail FT_CreateDeviceInfoList FT_OK once after 40 signal 15\n";
#endif

// Two units whose serial numbers are disabled are listed alike; the second, plugged into the port
// of the first while the first may be coming back from its port cycle, is another unit all the
// same: its chip ID and what its EEPROM holds tell, also where both chips answer one chip ID. (The
// listing that raises SIGTERM ends a watch that missed it.)
TEST_F(WatchAndJournal, AUnitListedAsTheOneJustWrittenIsHandledToo) {
  for (const std::string chipIds : {"", " chip-id blank", " chip-id 0x1234 0x5678"}) {
    SCOPED_TRACE(chipIds.empty() ? "chip IDs" : chipIds);  // the last: one chip ID answered by both
    const ft232r::Image first = WithSerialNumberDisabled(Identity(0x7100, "KB000001"));
    const ft232r::Image second = WithSerialNumberDisabled(Identity(0x7100, "KB000002"));
    Attach({{first, "unplug-at 6" + chipIds}, {second, "plug-at 8 location 0x111" + chipIds}}, kStopAtListing40);
    const Outcome run = Kesto({"watch", "--json", "--count", "2", "--interval", "10"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[1]["serialNumberBefore"], "KB000001") << lines[1].dump();
    EXPECT_EQ(lines[2]["serialNumberBefore"], "KB000002") << lines[2].dump();
    EXPECT_EQ(lines[2]["location"], 0x111);
    EXPECT_EQ(lines[3]["summary"]["updated"], 2) << lines[3].dump();
    EXPECT_EQ(DecodedOrFail(ImageOf(Device(1))).strings.serialNumber, "KESTO-B");
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}

// Units without a chip ID (blank words, an EEPROM that wraps), written in place and back from
// their port cycle with their new serial number, are known by the image written to them: each is
// one line, and the device plugged in after them is the next.
TEST_F(WatchAndJournal, UnitsWithoutAChipIdAreKnownAfterTheirWriteByWhatTheyHold) {
  Attach({{Identity(0x7100, "KB000001"), "chip-id blank"},
          {Identity(0x7101, "KL000002"), "chip-id wraps"},
          {Identity(0x7100, "KB000003"), "plug-at 12"}},
         kStopAtListing40);
  const Outcome run = Kesto({"watch", "--json", "--count", "3", "--interval", "10"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  const char* serials[] = {"KB000001", "KL000002", "KB000003"};
  for (std::size_t device = 0; device < 3; ++device) {
    const Json& line = lines[device + 1];
    EXPECT_EQ(line["serialNumberBefore"], serials[device]) << "a unit back from its port cycle came again: " << line;
    EXPECT_EQ(line["location"], 0x111 + device) << line;
    EXPECT_EQ(line["outcome"], "updated") << line;
  }
  EXPECT_EQ(lines[4]["summary"]["devices"], 3) << lines[4];
  EXPECT_EQ(lines[4]["summary"]["updated"], 3) << lines[4];
  EXPECT_EQ(lines[4]["summary"]["updatedAlready"], 0) << lines[4];
}

// A library that gives two devices one location: each is handled once, told apart by its chip ID,
// and the device plugged in next is the next line.
TEST_F(WatchAndJournal, DevicesSharingALocationAreEachHandledOnce) {
  Attach({{Identity(0x6001, "KESTO-A"), "location 0x111"},
          {Identity(0x1234, "XY000001"), "location 0x111"},
          {Identity(0x7101, "KL000003"), "plug-at 12 location 0x112"}},
         kStopAtListing40);
  const Outcome run = Kesto({"watch", "--json", "--count", "3", "--interval", "10"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_EQ(lines[1]["outcome"], "updated-already") << lines[1].dump();
  EXPECT_EQ(lines[2]["outcome"], "not-a-model") << lines[2].dump();
  EXPECT_EQ(lines[3]["serialNumberBefore"], "KL000003") << "a unit handled before was taken for a new plug-in";
  EXPECT_EQ(lines[3]["outcome"], "updated");
  EXPECT_EQ(lines[4]["summary"]["devices"], 3) << lines[4].dump();
}

// Every write that may have left part of itself on the device gives the command that writes its
// backup back in the line's "restore"; a device that holds what it held, or its update, gets none.
TEST_F(WatchAndJournal, WatchGivesTheRestoreCommandWheneverTheDeviceMayHoldPartOfTheWrite) {
  const struct {
    const char* options;  // the device line's schedule
    const char* outcome;
    bool restore;
    std::uint32_t index;  // where it is listed when it is handled
  } cases[] = {
      {"", "not-written", false, 0},  // the first FT_EE_Program is refused (below)
      {"plug-at 3 unplug-after-writes 6", "partial", true, 1},
      {"plug-at 5 clone", "not-kept", true, 1},  // the device before it has left the bus
      {"plug-at 7", "updated", false, 2},
  };
  std::vector<Plugged> devices;
  for (const auto& c : cases) devices.push_back({Demo(), c.options});
  Attach(devices, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once\n");
  const Outcome run = Kesto({"watch", "--json", "--count", std::to_string(std::size(cases)), "--interval", "10"});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), std::size(cases) + 2) << run.out;
  for (std::size_t device = 0; device < std::size(cases); ++device) {
    const Json& line = lines[device + 1];
    SCOPED_TRACE(line.dump());
    EXPECT_EQ(line["outcome"], cases[device].outcome);
    ASSERT_TRUE(line["backup"].is_string());
    EXPECT_EQ(line["index"], cases[device].index);
    const std::string command = PrintedRestoreCommand(fs::path(line["backup"].get<std::string>()));
    EXPECT_EQ(line["restore"], cases[device].restore ? Json(command) : Json(nullptr));
#ifndef _WIN32
    if (!cases[device].restore) continue;
    // The device plugged in again at the index it was listed at, as the same line of the
    // configuration (so the same chip ID), a genuine chip, the devices before it as they are: the
    // command as pasted puts it back.
    // A clone gives no chip ID, and the devices before it hold its identity too: it is plugged in
    // again alone, so that nothing else could be it.
    std::vector<fs::path> attached;
    const bool clone = std::string(cases[device].options).find("clone") != std::string::npos;
    for (std::uint32_t at = 0; at < cases[device].index && !clone; ++at) attached.push_back(Device(at));
    attached.push_back(Device(device));
    KestoUsbCommand::Attach(attached);
    const ChildRun pasted = Pasted(command);
    EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.out << pasted.err;
    EXPECT_EQ(ImageOf(Device(clone ? 0 : cases[device].index)), Demo()) << command;
#endif
  }
}

// The text line gives the command that writes the backup back once, also where the reason (the
// error box's text) gives it already.
TEST_F(WatchAndJournal, TheWatchLineGivesTheRestoreCommandOnce) {
  Attach({{Demo(), ""}}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 6\n");
  const Outcome run = Kesto({"watch", "--count", "1", "--interval", "10"});
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_EQ(Backups().size(), 1u);
  const std::string command = PrintedRestoreCommand(Backups()[0]);
  const auto count = [&](const std::string& text) {
    std::size_t found = 0;
    for (auto at = run.out.find(text); at != std::string::npos; at = run.out.find(text, at + 1)) ++found;
    return found;
  };
  EXPECT_EQ(count("to write it back: "), 1u) << run.out;
  EXPECT_EQ(count(command), 1u) << run.out;
  EXPECT_NE(run.out.find(": partial: FT_EE_Program - EEPROM write failed..."), std::string::npos) << run.out;
}

// A restore whose write broke off or did not keep: stderr names the backup just taken and the
// command that writes it back, the journal says what the device may hold, and the same restore
// run again, as the advice says, finishes it down to the checksum word.
TEST_F(WatchAndJournal, ARestoreThatFailsIsJournaledAndRunningItAgainFinishesIt) {
  const ft232r::Image original = Demo();
  const ft232r::Image updated = Identity(0x6001, "KESTO-B");
  const std::size_t writes = WordsARestoreWrites(updated, original);
  const struct {
    const char* name;
    const char* device;  // the device line's options
    std::string fault;
    const char* outcome;
  } cases[] = {
      {"refused at its first word", "", "fail FT_WriteEE FT_EEPROM_WRITE_FAILED once\n", "partial"},
      {"broken off at the checksum word", "",
       "fail FT_WriteEE FT_EEPROM_WRITE_FAILED once after " + std::to_string(writes - 1) + "\n", "partial"},
      {"not kept by a clone", "clone", "", "not-kept"},
  };
  const fs::path file = Variant("saved.hex", [&](ft232r::Image& image) { image = original; });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    Attach({{updated, c.device}}, c.fault);
    // A file that names no chip ID nor location, onto an updated unit: only --force writes it.
    const Outcome run = Kesto({"restore", "--force", file.string()});
    EXPECT_EQ(run.status, 1) << run.out;
    ASSERT_EQ(Backups().size(), 1u);
    const fs::path backup = Backups()[0];
    EXPECT_EQ(ImageOf(backup), updated);
    EXPECT_NE(run.err.find("may now hold part of " + files::NameForMessage(file)), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("write back what it held before with: " + PrintedRestoreCommand(backup) + "\n"),
              std::string::npos)
        << run.err;
    std::vector<JournalEntry> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].command, "restore");
    EXPECT_EQ(journal[0].serialBefore, "KESTO-B");
    EXPECT_EQ(journal[0].serialAfter, "KB000123");
    EXPECT_EQ(journal[0].outcome, c.outcome);
    EXPECT_EQ(journal[0].backup, files::NameForMessage(backup));

    KestoUsbCommand::Attach({Device(0)});  // plugged in again, a genuine chip with no fault
#ifndef _WIN32
    // The command as pasted writes back what the device held before.
    const std::string command = PrintedRestoreCommand(backup);
    const ChildRun pasted = Pasted(command);
    EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.out << pasted.err;
    EXPECT_EQ(ImageOf(Device(0)), updated) << command;
#endif
    const Outcome again = Kesto({"restore", "--force", file.string()});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_EQ(ImageOf(Device(0)), original);
    journal = Journal();
    ASSERT_GE(journal.size(), 2u);
    EXPECT_EQ(journal.back().outcome, "restored");
  }
}

// A restore whose read-back fails has not shown that the device holds the file: it is a failure,
// journaled as not kept, with the way back. Here the device leaves the bus with the last word
// written, so the first word of the read-back cannot be read.
TEST_F(WatchAndJournal, ARestoreWhoseReadBackFailsIsNotKept) {
  const ft232r::Image original = Demo();
  const ft232r::Image updated = Identity(0x6001, "KESTO-B");
  const std::size_t writes = WordsARestoreWrites(updated, original);
  Attach({{updated, "unplug-after-writes " + std::to_string(writes)}});
  const fs::path file = Variant("saved.hex", [&](ft232r::Image& image) { image = original; });
  const Outcome run = Kesto({"restore", "--force", file.string()});
  EXPECT_EQ(run.status, kExitDeviceFailure) << run.out << run.err;
  EXPECT_EQ(run.out.find("restored from"), std::string::npos) << run.out;
  EXPECT_EQ(ImageOf(Device(0)), original) << "every word was written before it left";
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_NE(run.err.find("write back what it held before with: " + PrintedRestoreCommand(Backups()[0]) + "\n"),
            std::string::npos)
      << run.err;
  const std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].outcome, "not-kept");
}

// The read-back compares whole words: a device that holds every low byte of the file but not all
// its high bytes does not hold it. The clone keeps nothing, and the file differs from what it
// holds only in high bytes: byte 0x65 (of word 0x32), and so the checksum's high byte.
TEST_F(WatchAndJournal, ARestoreComparesTheHighBytesOfTheWordsToo) {
  const fs::path file = Variant("high-bytes.hex", [](ft232r::Image& image) {
    ASSERT_EQ(image[0x65], 0x00);
    ASSERT_EQ(image[0x7f], 0xae);
    image[0x65] = 0x08;
    image[0x7f] = 0xaf;  // the checksum 0xaeff becomes 0xafff
  });
  ASSERT_EQ(DecodedOrFail(ImageOf(file)).strings.serialNumber, "KB000123");
  Attach({{Demo(), "clone"}});
  const Outcome run = Kesto({"restore", "--force", file.string()});
  EXPECT_EQ(run.status, kExitDeviceFailure) << run.out << run.err;
  EXPECT_NE(run.err.find("The device does not hold the restored image: EEPROM word 50 reads 0x0000 after 0x0800 was "
                         "written."),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find("restored from"), std::string::npos) << run.out;
  const std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].outcome, "not-kept");
}

// A restore's journal line names the chip it wrote, as an update's does, so that history --chip
// finds it; a chip without an ID leaves the field empty.
TEST_F(WatchAndJournal, ARestoreIsJournaledWithTheChipItWrote) {
  const struct {
    const char* name;
    const char* options;
    const char* chipId;
  } cases[] = {
      {"a chip with an ID", "", "0xaa36f5d3"},
      {"blank chip ID words", "chip-id blank", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    Attach({{Identity(0x6001, "KESTO-B"), c.options}});
    const fs::path file = Variant("saved.hex", [](ft232r::Image& image) { image = Demo(); });
    const Outcome run = Kesto({"restore", "--force", file.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<JournalEntry> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].command, "restore");
    EXPECT_EQ(journal[0].chipId, c.chipId);
    if (*c.chipId == 0) continue;
    const Json entries = Json::parse(Kesto({"history", "--json", "--chip", c.chipId}).out)["entries"];
    ASSERT_EQ(entries.size(), 1u) << entries.dump();
    EXPECT_EQ(entries[0]["command"], "restore");
  }
}

// A device whose listing differs from what its EEPROM holds is still one plug-in: with the device
// beside it handled next, a watch that took the first for a new plug-in again would handle it twice.
struct ListingCase {
  const char* name;
  ft232r::Image image;
  bool updatedBefore;  // updated by an earlier run that could not make it enumerate again
  const char* outcome;
  // Where set, the listing leaves the device out while its port cycles (it is unplugged at the 3rd
  // list call: the first listed it, the second showed it opened by the watch) and it comes back
  // into the same port with these options; the device beside it comes only after that.
  const char* back = nullptr;
};

// Named in test output by its name alone.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class WatchOverListings : public WatchAndJournal, public testing::WithParamInterface<ListingCase> {};

TEST_P(WatchOverListings, EachDeviceIsHandledOnceWhateverItsListingSays) {
  const char* back = GetParam().back;
  std::string extra = GetParam().updatedBefore ? "fail FT_CyclePort FT_IO_ERROR once\n" : "";
  // The same chip comes back: its configuration line gives it the chip ID of the first.
  if (back)
    extra +=
        "device " + Device(0).filename().string() + " plug-at 4 location 0x111 chip-id 0x1234 0x5678 " + back + "\n";
  Attach({{GetParam().image, back ? "unplug-at 3 chip-id 0x1234 0x5678" : ""},
          {Identity(0x7100, "KB000999"), back ? "plug-at 6" : ""}},
         extra);
  if (GetParam().updatedBefore) {
    const Outcome update = Kesto({"update", "--device", "0"});
    ASSERT_NE(update.out.find("outcome updated-replug"), std::string::npos) << update.out << update.err;
  }
  const Outcome run = Kesto({"watch", "--json", "--count", "2", "--interval", "10"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out;
  EXPECT_EQ(lines[1]["location"], 0x111);
  EXPECT_EQ(lines[1]["outcome"], GetParam().outcome) << lines[1].dump();
  EXPECT_EQ(lines[2]["location"], 0x112) << "the first device was taken for a new plug-in: " << lines[2].dump();
  EXPECT_EQ(lines[2]["serialNumberBefore"], "KB000999");
  EXPECT_EQ(lines[3]["summary"]["devices"], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, WatchOverListings,
    testing::Values(
        ListingCase{"StaleAfterAnUpdateThatNeedsAReplug", WatchAndJournal::Demo(), true, "updated-already"},
        ListingCase{"SerialNumberDisabled", WithSerialNumberDisabled(WatchAndJournal::Demo()), false, "updated"},
        // Not a model: nothing is written, and it is listed as "XY" on and on.
        ListingCase{"SerialNumberHoldingAZero",
                    WithZeroInSerialNumber(WithIdentity(WatchAndJournal::Demo(), 0x1234, "XY000001"), 2), false,
                    "not-a-model"},
        // Back from its port cycle still without a serial number, as its EEPROM has it.
        ListingCase{"SerialNumberDisabledLeftOutWhileItsPortCycles", WithSerialNumberDisabled(WatchAndJournal::Demo()),
                    false, "updated", ""},
        // Back from its port cycle and opened at once by another program: listed
        // without its texts.
        ListingCase{"OpenInAnotherProgramOnItsReturn", WatchAndJournal::Demo(), false, "updated", "in-use"}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// The watch handles each device where it listed it, whatever the indices say by the time it is
// opened: by location, or, with a library that lacks FT_OpenEx, by index made sure of by this
// process's handle.
class WatchWhileDevicesMove : public WatchAndJournal, public testing::WithParamInterface<std::string> {
 protected:
  // The outcome of each device line (lines 1 to count), by the serial number it had before.
  static std::map<std::string, std::string> Outcomes(const std::vector<Json>& lines, std::size_t count) {
    std::map<std::string, std::string> outcomes;
    for (std::size_t line = 1; line <= count && line < lines.size(); ++line) {
      const std::string serial = lines[line]["serialNumberBefore"].is_string()
                                     ? lines[line]["serialNumberBefore"].get<std::string>()
                                     : "(none) " + lines[line].dump();
      EXPECT_TRUE(outcomes.emplace(serial, lines[line]["outcome"].get<std::string>()).second)
          << serial << " handled twice";
    }
    return outcomes;
  }
};

// A device leaves the bus just as the watch opens a device: the one it opened moved, which is no
// failure; the devices left are each handled once. The first device leaves at its own first open
// (the watch lists again), or at the next open, after its write.
TEST_P(WatchWhileDevicesMove, ADeviceThatMovedAsItWasOpenedIsHandledOnceWithoutAFailedLine) {
  const struct {
    const char* name;
    const char* leaves;
    std::map<std::string, std::string> outcomes;
  } cases[] = {
      {"at its first open", "unplug-at-open 1", {{"KB000001", "updated"}, {"KB000002", "updated"}}},
      {"at the open after its write",
       "unplug-at-open 2",
       {{"KB000000", "updated"}, {"KB000001", "updated"}, {"KB000002", "updated"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach({{Identity(0x7100, "KB000000"), c.leaves},
            {Identity(0x7100, "KB000001"), ""},
            {Identity(0x7100, "KB000002"), ""}},
           kStopAtListing40);
    const std::size_t count = c.outcomes.size();
    const Outcome run = Kesto({"watch", "--json", "--count", std::to_string(count), "--interval", "10"}, GetParam());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::vector<Json> lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), count + 2) << run.out;
    EXPECT_EQ(Outcomes(lines, count), c.outcomes) << run.out;
    EXPECT_EQ(lines[count + 1]["summary"]["failed"], 0) << lines[count + 1].dump();
    EXPECT_EQ(DecodedOrFail(ImageOf(Device(1))).strings.serialNumber, "KESTO-B");
    EXPECT_EQ(DecodedOrFail(ImageOf(Device(2))).strings.serialNumber, "KESTO-B");
    EXPECT_EQ(Backups().size(), count);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}

// The second device is held by another program; the first leaves as the third is opened: the held
// unit gets its line, and the third is handled once, in its own line.
TEST_P(WatchWhileDevicesMove, TheDeviceAfterAUnitHeldElsewhereIsHandledOnceWhenTheIndicesShift) {
  Attach({{Identity(0x7100, "KB000000"), "unplug-at-open 2"},
          {Identity(0x7100, "KB000001"), "in-use"},
          {Identity(0x7100, "KB000002"), ""}},
         kStopAtListing40);
  const Outcome run = Kesto({"watch", "--json", "--count", "3", "--interval", "10"}, GetParam());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  std::size_t held = 0;
  for (std::size_t line = 1; line <= 3; ++line) {
    if (lines[line]["reason"] == "held-by-another-program") {
      ++held;
      EXPECT_EQ(lines[line]["location"], 0x112) << lines[line].dump();
    } else {
      EXPECT_EQ(lines[line]["outcome"], "updated") << lines[line].dump();
    }
  }
  EXPECT_EQ(held, 1u) << run.out;
  EXPECT_EQ(lines[4]["summary"]["updated"], 2) << lines[4].dump();
  EXPECT_EQ(lines[4]["summary"]["failed"], 1) << lines[4].dump();
  EXPECT_EQ(ImageOf(Device(1)), Identity(0x7100, "KB000001"));
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(2))).strings.serialNumber, "KESTO-B");
}

INSTANTIATE_TEST_SUITE_P(Libraries, WatchWhileDevicesMove,
                         testing::Values(kEmulatorLibrary, kEmulatorWithoutOpenExLibrary),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return std::string(info.param == kEmulatorLibrary ? "ByLocation" : "WithoutOpenEx");
                         });

TEST_F(WatchAndJournal, AnEepromThatDoesNotDecodeIsNamedInItsLineWithTheWayBack) {
  ft232r::Image broken = Demo();
  broken[0x7E] ^= 0x01;  // the checksum
  Attach({{broken, ""}});
  const Outcome run = Kesto({"watch", "--count", "1", "--interval", "10"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::getline(lines, line);
  std::getline(lines, line);
  for (const std::string& said : {std::string("failed: FT_EE_Read  - EEPROM read failed... The EEPROM does not decode: "
                                              "the checksum is "),
                                  utf8::FromUtf16(CommandLineProgram()) + " --library ", std::string("\" restore FILE"),
                                  BackupFolder().string()}) {
    EXPECT_NE(line.find(said), std::string::npos) << said << "\n" << line;
  }
  EXPECT_EQ(run.err, "");
}

TEST_F(WatchAndJournal, WatchDryRunWritesNothing) {
  Attach({{Demo(), ""}, {Demo(), "plug-at 2"}});
  const Outcome run = Kesto({"watch", "--dry-run", "--count", "2", "--interval", "10"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("0x7100 -> 0x6001: dry run: nothing written\ndevice 2"), std::string::npos) << run.out;
  EXPECT_EQ(ImageOf(Device(0)), Demo());
  EXPECT_EQ(Backups().size(), 0u);
  EXPECT_FALSE(fs::exists(fs::path(JournalFile())));
}

TEST_F(WatchAndJournal, AListingThatFailsIsReportedOnceAndTheWatchGoesOn) {
  Attach({{Demo(), "plug-at 4"}},
         "fail FT_CreateDeviceInfoList FT_IO_ERROR once\nfail FT_CreateDeviceInfoList 4 once\n");
  const Outcome run = Kesto({"watch", "--count", "1", "--interval", "10"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "FT_CreateDeviceInfoList - General IO error...\n");
  EXPECT_NE(run.out.find(": updated; backup"), std::string::npos) << run.out;
}

#ifndef _WIN32
// SIGTERM comes while the watch waits for the next device: the library raises it in the third
// listing, which comes only after the first device was handled.
TEST_F(WatchAndJournal, SigtermEndsTheWatchWithASummary) {
  Attach({{Demo(), ""}}, "fail FT_CreateDeviceInfoList FT_OK once after 2 signal 15\n");
  const Outcome run = Kesto({"watch", "--interval", "10"});
  EXPECT_EQ(run.status, kExitInterrupted) << run.err;
  EXPECT_NE(run.out.find("\nwatch ended: 1 device, 1 updated, 0 updated already, 0 not a model, 0 failed\n"),
            std::string::npos)
      << run.out;
}
// Listing every minute (the D2XX library has no hotplug events), a signal ends the wait between two
// listings at once, not when the minute is over. The library raises SIGTERM in the first listing,
// while the watch holds signals; the wait for the second comes after it.
TEST_F(WatchAndJournal, ASignalEndsTheWaitBetweenTwoListingsAtOnce) {
  Attach({}, "fail FT_CreateDeviceInfoList FT_OK once signal 15\n");
  const auto start = std::chrono::steady_clock::now();
  const Outcome run = Kesto({"watch", "--interval", "60000"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, kExitInterrupted) << run.err;
  EXPECT_NE(run.out.find("listing every 60000 ms"), std::string::npos) << run.out;
  EXPECT_LT(waited, std::chrono::seconds(30)) << "the watch slept out its interval";
}
#endif

// One journal line per write: the update, then the restore that undoes it, found by either serial number.
TEST_F(WatchAndJournal, UpdateAndRestoreEachAppendALineThatHistoryFinds) {
  Attach({{Demo(), ""}});
  ASSERT_EQ(Kesto({"update"}).status, 0);
  ASSERT_EQ(Journal().size(), 1u);
  const std::string backup = Journal()[0].backup;
  const Outcome restore = Kesto({"restore", backup});
  ASSERT_EQ(restore.status, 0) << restore.err;
  const std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].command, "update");
  EXPECT_EQ(journal[0].outcome, "updated");
  EXPECT_EQ(journal[1].command, "restore");
  EXPECT_EQ(journal[1].serialBefore, "KESTO-B");
  EXPECT_EQ(journal[1].productIdBefore, "0x6001");
  EXPECT_EQ(journal[1].serialAfter, "KB000123");
  EXPECT_EQ(journal[1].productIdAfter, "0x7100");
  EXPECT_TRUE(journal[1].outcome == "restored" || journal[1].outcome == "restored-replug") << journal[1].outcome;
  EXPECT_NE(journal[1].backup, backup);

  const Outcome history = Kesto({"history", "--json", "--serial", "KB000123"});
  ASSERT_EQ(history.status, 0) << history.err;
  const Json entries = Json::parse(history.out)["entries"];
  ASSERT_EQ(entries.size(), 2u) << "its old serial number before the update and after the restore";
  EXPECT_EQ(entries[0]["productIdBefore"], 0x7100);
  EXPECT_EQ(entries[0]["backup"], backup);
  EXPECT_EQ(Json::parse(Kesto({"history", "--json", "--serial", "KB000124"}).out)["entries"].size(), 0u);

  const Outcome text = Kesto({"history"});
  EXPECT_NE(text.out.find(" kesto-usb update: serial number \"KB000123\" -> \"KESTO-B\", product id 0x7100 -> "
                          "0x6001, chip ID 0xaa36f5d3: updated; backup " +
                          backup + "\n"),
            std::string::npos)
      << text.out;
}

// The journal's place is taken: the write stands, and a write without its record is a failure of
// every command that writes, in its text, its JSON and its exit status.
TEST_F(WatchAndJournal, AJournalThatCannotBeWrittenIsAFailureOfEveryCommandAndTheWriteStands) {
  struct Case {
    std::vector<std::string> arguments;
    const char* shown;  // in the text output or the JSON document that says the failure
  };
  const std::vector<Case> cases = {
      {{"update"}, "device 0: outcome updated\n"},
      {{"update", "--json"}, nullptr},
      {{"watch", "--count", "1", "--interval", "10"}, "0 updated, 0 updated already, 0 not a model, 1 failed\n"},
      {{"watch", "--json", "--count", "1", "--interval", "10"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.shown ? " (text)" : " (JSON)"));
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    Attach({{Demo(), ""}});
    fs::create_directories(fs::path(JournalFile()));
    const Outcome run = Kesto(c.arguments);
    EXPECT_EQ(run.status, kExitDeviceFailure) << run.out << run.err;
    const std::string said = "The journal " + fs::path(JournalFile()).string() + " could not be written";
    // A JSON document escapes the path's backslashes (Windows): its message is read as a string.
    const auto says = [&](const Json& message) {
      return message.is_string() && message.get<std::string>().find(said) != std::string::npos;
    };
    if (c.shown) {
      EXPECT_NE((run.err + run.out).find(said), std::string::npos) << run.out << run.err;
      EXPECT_NE(run.out.find(c.shown), std::string::npos) << run.out;
    } else if (c.arguments[0] == "update") {
      const Json device = Json::parse(run.out)["devices"].at(0);
      EXPECT_TRUE(run.err.find(said) != std::string::npos || says(device["message"])) << run.out << run.err;
      EXPECT_EQ(device["outcome"], "updated") << device.dump();
      EXPECT_EQ(device["written"], true) << device.dump();
      EXPECT_EQ(device["failed"], true) << device.dump();
      EXPECT_EQ(device["reason"], "journal-not-written") << device.dump();
    } else {
      const std::vector<Json> lines = JsonLines(run.out);
      ASSERT_EQ(lines.size(), 3u) << run.out;
      EXPECT_TRUE(run.err.find(said) != std::string::npos || says(lines[1]["message"])) << run.out << run.err;
      EXPECT_EQ(lines[1]["outcome"], "updated") << lines[1].dump();
      EXPECT_EQ(lines[1]["failed"], true) << lines[1].dump();
      EXPECT_EQ(lines[1]["reason"], "journal-not-written") << lines[1].dump();
      EXPECT_EQ(lines[2]["summary"]["failed"], 1) << lines[2].dump();
      EXPECT_EQ(lines[2]["summary"]["updated"], 0) << lines[2].dump();
    }
    EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
    EXPECT_EQ(Backups().size(), 1u);
  }
  std::error_code ignored;
  fs::remove_all(folder_ / "state", ignored);
  Attach({{Identity(0x6001, "KESTO-B"), ""}});
  fs::create_directories(fs::path(JournalFile()));
  // a file that names no unit, onto an updated one: only --force writes it
  const Outcome restore = Kesto({"restore", "--force", kDemoImage.string()});
  EXPECT_EQ(restore.status, kExitDeviceFailure) << restore.out << restore.err;
  EXPECT_NE(restore.out.find("restored from"), std::string::npos) << restore.out;
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
}

// A device line after a write that broke off ends with the command that writes the backup back:
// copied with its line end into a shell, it runs that command and nothing more.
TEST_F(WatchAndJournal, AFailedWritesLineEndsWithItsRestoreCommand) {
  Attach({{Demo(), ""}}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 20\n");
  const Outcome run = Kesto({"watch", "--count", "1", "--interval", "10"});
  EXPECT_EQ(run.status, kExitDeviceFailure) << run.out << run.err;
  ASSERT_EQ(Backups().size(), 1u);
  const std::string backup = Backups().front().string();
  std::istringstream lines(run.out);
  std::string line;
  while (std::getline(lines, line) && !line.starts_with("device 1 ")) {
  }
  ASSERT_TRUE(line.starts_with("device 1 ")) << run.out;
  const std::string writeBack = "; to write it back: ";
  EXPECT_EQ(line.find(writeBack), line.rfind(writeBack)) << "said once: " << line;
  EXPECT_LT(line.find("; backup " + backup), line.find(writeBack)) << line;
  EXPECT_TRUE(line.ends_with(writeBack + PrintedRestoreCommand(backup))) << line;
}

TEST_F(WatchAndJournal, HistoryOfNoWritesSaysSo) {
  const Outcome run = Kesto({"history"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "The journal " + fs::path(JournalFile()).string() + " holds no write.\n");
}

}  // namespace

namespace {

// The backup whose name starts with this serial number.
fs::path BackupOf(const std::vector<fs::path>& backups, const std::string& serial) {
  for (const fs::path& backup : backups) {
    if (backup.filename().string().starts_with(serial + "_")) return backup;
  }
  ADD_FAILURE() << "no backup of " << serial;
  return {};
}

}  // namespace

// Watch: device 0 an updated unit, device 1 another unit whose write breaks off. The restore
// command watch prints names no device: pasted, restore finds device 1 by its chip ID and puts it
// back. Named onto device 0, another chip, restore refuses it, naming both chip IDs.
TEST_F(WatchAndJournal, ThePrintedRestoreCommandWritesOnlyTheUnitItsBackupCameFrom) {
  const ft232r::Image broken = Identity(0x7100, "KB000124");
  Attach({{Identity(0x6001, "KESTO-B"), ""}, {broken, ""}}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 6\n");
  const Outcome run = Kesto({"watch", "--json", "--count", "2", "--interval", "10"});
  const std::vector<Json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 4u) << run.out << run.err;
  const Json& partial = lines[2];
  ASSERT_EQ(partial["outcome"], "partial") << partial.dump();
  ASSERT_TRUE(partial["backup"].is_string()) << partial.dump();
  const std::string backup = partial["backup"];
  EXPECT_EQ(partial["restore"], PrintedRestoreCommand(backup));
  const ft232r::Image healthy = ImageOf(Device(0));
  ASSERT_NE(ImageOf(Device(1)), broken);

  const Outcome ontoDevice0 = Kesto({"restore", "--device", "0", backup});
  EXPECT_EQ(ontoDevice0.status, 1) << ontoDevice0.out;
  EXPECT_EQ(ontoDevice0.err,
            "kesto-usb: device 0 is another unit than the one the file was read from: another chip (chip ID "
            "0xaa36f5d3) than the unit's (chip ID 0xaa36b7d3). Nothing was written; add --force to write it all the "
            "same.\n");
  EXPECT_EQ(ImageOf(Device(0)), healthy);

  const Outcome found = Kesto({"restore", backup});  // the printed command's words
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("device 1: the unit the file was read from: the same chip (chip ID 0xaa36b7d3)\n"),
            std::string::npos)
      << found.out;
  EXPECT_EQ(ImageOf(Device(1)), broken);
  EXPECT_EQ(ImageOf(Device(0)), healthy);
#ifndef _WIN32
  const ChildRun pasted = Pasted(partial["restore"].get<std::string>());
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_NE(pasted.out.find("device 1: the device already holds this image; nothing written"), std::string::npos)
      << pasted.out;
#endif
}

// After an update both units hold the same identity; only the chip ID tells them apart. Where the
// device has none (blank words, an EEPROM that wraps) the backup's chip is still told: it is the
// other device's. A backup that names no chip ID (saved before chip IDs) is no proof either: both
// updated units hold the identity its update writes, so restore cannot tell and refuses.
TEST_F(WatchAndJournal, RestoreRefusesAnotherUnitsBackupUnlessForced) {
  const struct {
    const char* name;
    const char* deviceOneChip;  // the device line's chip ID option
    bool withoutChipIdLine;     // the backup as written before chip IDs
    const char* said;           // on stderr
  } cases[] = {
      {"another chip", "", false,
       "kesto-usb: device 1 is another unit than the one the file was read from: another chip (chip ID 0xaa36b7d3) "
       "than the unit's (chip ID 0xaa36f5d3). Nothing was written; add --force to write it all the same.\n"},
      {"blank chip ID words", "chip-id blank", false,
       "kesto-usb: device 1 is another unit than the one the file was read from: the unit's chip (chip ID "
       "0xaa36f5d3) is device 0. Nothing was written; add --force to write it all the same.\n"},
      {"an EEPROM that wraps", "chip-id wraps", false,
       "kesto-usb: device 1 is another unit than the one the file was read from: the unit's chip (chip ID "
       "0xaa36f5d3) is device 0. Nothing was written; add --force to write it all the same.\n"},
      {"a backup older than chip IDs", "", true,
       "kesto-usb: it cannot be told whether device 1 is the unit the file was read from: the chip ID could not be "
       "compared (none is known of the unit), and it holds the identity an update of the unit writes (serial number "
       "\"KESTO-B\", product id 0x6001), as every updated unit of its model does, but device 0 could equally be the "
       "unit. Nothing was written. Find out which device is the unit the file was read from and unplug all the "
       "others; then, with only that unit attached (in the USB port it was in when the file was saved), run the "
       "same command again. If you are sure which device is the unit, add --force to write the file to it (the "
       "device named with --device N, else device 0).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    const ft232r::Image first = Identity(0x7100, "KB000123");
    Attach({{first, ""}, {Identity(0x7100, "KB000124"), c.deviceOneChip}});
    ASSERT_EQ(Kesto({"update", "--all"}).status, 0);
    fs::path backup = BackupOf(Backups(), "KB000123");
    if (c.withoutChipIdLine) {
      std::string error;
      ASSERT_TRUE(ft232r::WriteHexImage(folder_ / "old.hex", ImageOf(backup), "saved before chip IDs", error));
      backup = folder_ / "old.hex";
    }
    const ft232r::Image updated = ImageOf(Device(1));
    const Outcome restore = Kesto({"restore", "--device", "1", backup.string()});
    EXPECT_EQ(restore.status, 1) << restore.out;
    EXPECT_EQ(restore.err, c.said);
    EXPECT_EQ(ImageOf(Device(1)), updated);
    const Outcome forced = Kesto({"restore", "--force", "--device", "1", backup.string()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ImageOf(Device(1)), first);
  }
}

// Two clones without chip IDs: the first's write breaks off, the second is updated; the units are
// replugged in the other order. Nothing tells which is the first's unit while both are attached:
// the broken one does not decode, the healthy one holds what every updated unit holds. Restore
// refuses, by hand onto either device and as printed, names --force, and writes nothing. With only
// the broken unit attached it takes its backup.
TEST_F(WatchAndJournal, AClonesBackupIsNeverWrittenOntoAnotherCloneReplugged) {
  const ft232r::Image first = Identity(0x7100, "KB000123");
  Attach({{first, "chip-id wraps location 0x111"}, {Identity(0x7100, "KB000124"), "chip-id wraps location 0x112"}},
         "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 6\n");
  const Outcome update = Kesto({"update", "--all"});
  EXPECT_EQ(update.status, 1) << update.out << update.err;
  const fs::path backup = BackupOf(Backups(), "KB000123");
  EXPECT_NE(FileText(backup).find("\n# Location 0x0111 "), std::string::npos) << FileText(backup);
  EXPECT_NE(update.err.find("to write it back: " + PrintedRestoreCommand(backup)), std::string::npos) << update.err;
  const ft232r::Image brokenImage = ImageOf(Device(0));
  const ft232r::Image healthy = ImageOf(Device(1));
  ASSERT_NE(ft232r::Decode(brokenImage).status, FT_OK);

  // Replugged in the other order: the healthy unit is device 0, at the location the backup names.
  Configure("device " + Device(1).filename().string() + " chip-id wraps location 0x111\ndevice " +
            Device(0).filename().string() + " chip-id wraps location 0x112\n");
  for (const std::vector<std::string>& command : {std::vector<std::string>{"restore", backup.string()},
                                                  {"restore", "--device", "0", backup.string()},
                                                  {"restore", "--device", "1", backup.string()}}) {
    const Outcome refused = Kesto(command);
    EXPECT_EQ(refused.status, 1) << command.size() << refused.out;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("could equally be the unit"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(ImageOf(Device(1)), healthy);
  EXPECT_EQ(ImageOf(Device(0)), brokenImage);

  Configure("device " + Device(0).filename().string() + " chip-id wraps location 0x112\n");
  const Outcome alone = Kesto({"restore", backup.string()});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_NE(alone.out.find("device 0: the unit the file was read from: the chip ID could not be compared (neither "
                           "the unit nor the device names one); its EEPROM does not decode (as after a write that "
                           "broke off), and no other attached device could be the unit\n"),
            std::string::npos)
      << alone.out;
  EXPECT_EQ(ImageOf(Device(0)), first);
}

// history --chip finds one unit's writes by its chip ID, in either case; another chip's are left out.
TEST_F(WatchAndJournal, HistoryFindsAChipsWritesByItsChipId) {
  Attach({{Identity(0x7100, "KB000123"), ""}, {Identity(0x7100, "KB000124"), ""}});
  ASSERT_EQ(Kesto({"update", "--all"}).status, 0);
  const Json second = Json::parse(Kesto({"history", "--json", "--chip", "0xAA36B7D3"}).out)["entries"];
  ASSERT_EQ(second.size(), 1u) << second.dump();
  EXPECT_EQ(second[0]["serialNumberBefore"], "KB000124");
  EXPECT_EQ(second[0]["chipId"], "0xaa36b7d3");
  const Outcome none = Kesto({"history", "--chip", "0x1"});
  EXPECT_EQ(none.status, 0);
  EXPECT_NE(none.out.find("holds no write of chip ID 0x00000001."), std::string::npos) << none.out;
  EXPECT_EQ(Kesto({"history", "--chip", "aa36b7d3"}).status, 2) << "a chip ID starts with 0x";
}

namespace {

// update --all over a library that lists two clones without chip IDs at one location: each is
// written once, found again by what it holds; two that hold the same are named as devices that
// cannot be told apart, and no outcome is given for a device that was not opened.
TEST_F(WatchAndJournal, UpdateAllNeverGivesAnOutcomeForADeviceItDidNotOpen) {
  Attach({{Identity(0x7100, "KB000123"), "chip-id wraps location 0x111"},
          {Identity(0x7100, "KB000124"), "chip-id wraps location 0x111"}});
  const Outcome both = Kesto({"update", "--all", "--json"});
  EXPECT_EQ(both.status, 0) << both.err;
  const Json written = Json::parse(both.out)["devices"];
  ASSERT_EQ(written.size(), 2u) << both.out;
  EXPECT_EQ(written[0]["outcome"], "updated") << written[0].dump();
  EXPECT_EQ(written[1]["outcome"], "updated") << written[1].dump();
  EXPECT_EQ(written[1]["serialNumberBefore"], "KB000124") << written[1].dump();
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(1))).strings.serialNumber, "KESTO-B");

  const ft232r::Image updated = Identity(0x6001, "KESTO-B");
  Attach({{updated, "chip-id wraps location 0x111"}, {updated, "chip-id wraps location 0x111"}});
  const Outcome alike = Kesto({"update", "--all", "--json"});
  EXPECT_EQ(alike.status, 1) << alike.out;
  const Json tried = Json::parse(alike.out)["devices"];
  ASSERT_EQ(tried.size(), 1u) << alike.out;
  EXPECT_EQ(tried[0]["index"], 0);
  EXPECT_EQ(tried[0]["outcome"], "updated-already");
  EXPECT_EQ(alike.err,
            "kesto-usb: device 1 (location 0x0111) cannot be told apart from the 1 other device listed at that "
            "location (no chip ID of its own, and what it holds is what another holds); nothing was written to it. "
            "Update it alone.\n");
}

}  // namespace

namespace {

// Clone chips may answer one chip ID: list and show say so, and name the devices that share it.
TEST_F(WatchAndJournal, ListAndShowSayWhenAChipIdIsShared) {
  Attach({{Identity(0x7100, "KB000123"), "chip-id 0x1234 0x5678"},
          {Identity(0x7100, "KB000124"), "chip-id 0x1234 0x5678"},
          {Identity(0x7100, "KB000125"), ""}});
  const Outcome list = Kesto({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("0: \"KESTO USB Interface\", serial number \"KB000123\", manufacturer \"KESTO\", "
                          "0x0403:7100, model KESTO-B, chip ID 0xbcb86b9c (shared with device 1: it tells them not "
                          "apart): Not updated\n"),
            std::string::npos)
      << list.out;
  const Json listed = Json::parse(Kesto({"list", "--json"}).out)["devices"];
  EXPECT_EQ(listed[1]["chipIdSharedWith"], Json::array({0}));
  EXPECT_EQ(listed[2]["chipIdSharedWith"], Json::array());
  const Outcome show = Kesto({"show", "--device", "1"});
  EXPECT_NE(show.out.find("  chipId: 0xbcb86b9c (shared with device 0: it tells them not apart)\n"), std::string::npos)
      << show.out;
  EXPECT_EQ(Json::parse(Kesto({"show", "--json", "--device", "2"}).out)["chipIdSharedWith"], Json::array());
}

}  // namespace

namespace {

// Where update --all cannot tell two devices at one location apart because one of them could not
// be read, it says so rather than that they hold the same.
TEST_F(WatchAndJournal, UpdateAllNamesTheDeviceAtASharedLocationThatCouldNotBeRead) {
  const ft232r::Image updated = Identity(0x6001, "KESTO-B");
  // 208 reads: the first listing's two devices, and device 0 found again (both read, then its own
  // read); the next is device 1's first word as device 1 is sought.
  Attach({{updated, "chip-id wraps location 0x111"}, {updated, "chip-id wraps location 0x111"}},
         "fail FT_ReadEE FT_DEVICE_NOT_FOUND once after 208\n");
  const Outcome alike = Kesto({"update", "--all"});
  EXPECT_EQ(alike.status, 1) << alike.out;
  EXPECT_EQ(alike.err, std::string("kesto-usb: device 1 (location 0x0111) cannot be told apart from the 1 "
                                   "other device listed at that location (device 1's EEPROM could not be "
                                   "read to compare what it holds); nothing was written to it. Update it "
                                   "alone.\n"));
  EXPECT_EQ(ImageOf(Device(1)), updated);
}

}  // namespace
