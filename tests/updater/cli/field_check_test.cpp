// kesto-usb report and kesto-usb check over the emulated library: the report holds what a
// maintainer needs and changes nothing; each claim of the check holds on a unit that behaves as
// the chip does, and fails on one switched to behave otherwise. Beside them, list and show while
// devices move.
#include <gtest/gtest.h>

#include <map>

#include "updater/cli/kesto_usb_fixture.h"
#include "updater/journal.h"

namespace {

using namespace kesto_usb_test;

// Claim -> result, from the check's table (| claim | expected | seen | result |).
std::map<std::string, std::string> Results(const std::string& out) {
  std::map<std::string, std::string> results;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ") || line.starts_with("| claim |")) continue;
    const std::string claim = line.substr(2, line.find(" | ") - 2);
    const std::size_t last = line.rfind(" | ");
    results[claim] = line.substr(last + 3, line.size() - last - 5);
  }
  return results;
}

const std::string kTwoReads = "two reads of the 64 EEPROM words agree";
const std::string kChecksum = "the checksum holds";
const std::string kRoundTrip = "the image survives decode and encode byte for byte";
const std::string kChipIdStable = "two reads of the chip ID words 0x43-0x44 agree";
const std::string kChipId = "the chip ID words 0x43-0x44 are answered: the unit's own ID, blank, or a wrap";
const std::string kFits = "what an update would write fits beside the other strings";
const std::string kByIndex0 = "opening by index 0 reaches this unit";
const std::string kFlags = "the listing's flags show the unit opened while it is open, and only then";
const std::string kByLocation = "opening by location reaches this unit";
const std::string kWriteSame = "programming the unit's own image back leaves every word as it was";
const std::string kBack = "after a port cycle the unit is listed again";
const std::string kSameIdentity = "the listing shows the same identity before and after re-enumeration";

class FieldCheck : public KestoUsbCommand {
 protected:
  std::string Bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Json ReportJson() {
    const Outcome run = Kesto({"report", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return Json::parse(run.out);
  }
};

TEST_F(FieldCheck, EveryClaimHoldsOnAUnitThatBehavesAsTheChip) {
  Attach({kDemoImage});
  const Outcome run = Kesto({"check"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto results = Results(run.out);
  for (const std::string& claim :
       {kByIndex0, kTwoReads, kChecksum, kRoundTrip, kChipIdStable, kChipId, kFits, kFlags, kByLocation}) {
    EXPECT_EQ(results.count(claim) ? results.at(claim) : "missing", "holds") << claim << "\n" << run.out;
  }
  EXPECT_NE(run.out.find("| 0xaa36f5d3, no other attached unit's | holds |"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("| the same 64 words; chip ID words 0x4b55 0x0101 both times | holds |"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("\"KB000123\" -> \"KESTO-B\", product id 0x7100 -> 0x6001; it needs 16 bytes"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(results.count(kWriteSame), 0u) << "written only with --write-same";
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(Bytes(Device(0)), Bytes(kDemoImage));
}

TEST_F(FieldCheck, AClaimDoesNotHoldWhereTheEmulatorBehavesUnlikeTheChip) {
  const fs::path badChecksum = Variant("bad-checksum.hex", [](ft232r::Image& image) { image[0x7E] ^= 0x01; });
  // KESTO-LAB needs 20 bytes as serial number; a long description leaves 8 beside the manufacturer.
  const fs::path crowded = Variant("crowded.hex", [](ft232r::Image& image) {
    ft232r::Decoded decoded = DecodedOrFail(image);
    decoded.data.ProductID = 0x7101;
    decoded.strings.description = "KESTO USB Interface for the lab bench";
    decoded.strings.serialNumber = "K1";
    decoded.strings.manufacturerId = "K1";
    const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
    ASSERT_EQ(encoded.status, FT_OK) << encoded.problem;
    image = encoded.image;
  });
  const struct {
    const char* name;
    std::vector<fs::path> images;
    std::string config;  // the lines after the device lines
    std::string device;
    std::string claim;
  } cases[] = {
      {"a word that reads differently each time", {kDemoImage}, "", "0", kTwoReads},
      {"a chip ID that differs between two reads", {kDemoImage}, "", "0", kChipIdStable},
      {"a checksum that does not hold", {badChecksum}, "", "0", kChecksum},
      {"words 0x43-0x44 that repeat words 0x03-0x04 alone", {kDemoImage}, "", "0", kChipId},
      {"a chip ID two units share", {kDemoImage, kDemoImage}, "", "1", kChipId},
      {"a model name that does not fit", {crowded}, "", "0", kFits},
      {"a listing that never shows the unit opened", {kDemoImage}, "", "0", kFlags},
      {"an FT_Open whose index counts from the end", {kDemoImage, kDemoImage}, "open-index-reversed\n", "0", kByIndex0},
      {"an FT_Open whose index counts from the end, seen by location",
       {kDemoImage, crowded},
       "open-index-reversed\n",
       "0",
       kByLocation},
      {"an FT_OpenEx that does not find the unit",
       {kDemoImage},
       "fail FT_OpenEx FT_DEVICE_NOT_FOUND always\n",
       "0",
       kByLocation},
  };
  const std::string options[] = {"flaky-word 0x10",
                                 "flaky-word 0x43",
                                 "",
                                 "chip-id 0x0000 0x2da0",
                                 "chip-id 0x1234 0x5678",
                                 "",
                                 "no-opened-flag",
                                 "",
                                 "",
                                 ""};
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config;
    for (std::size_t index = 0; index < c.images.size(); ++index) {
      fs::remove(Device(index));
      fs::copy_file(c.images[index], Device(index));
      config += "device " + Device(index).filename().string() + " " + options[at] + "\n";
    }
    ++at;
    ASSERT_EQ(Configure(config + c.config), c.images.size());
    const Outcome run = Kesto({"check", "--device", c.device});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto results = Results(run.out);
    const std::string claim = c.claim == kByIndex0 ? "opening by index " + c.device + " reaches this unit" : c.claim;
    EXPECT_EQ(results.count(claim) ? results.at(claim) : "missing", "does not hold") << run.out;
  }
}

// What the by-location claim saw where it does not hold: which words differ, or the failed open.
TEST_F(FieldCheck, OpeningByLocationSaysWhatDifferedFromOpeningByIndex) {
  const fs::path other = Variant("other-serial.hex", [](ft232r::Image& image) {
    ft232r::Decoded decoded = DecodedOrFail(image);
    decoded.strings.serialNumber = "KB000124";
    const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
    ASSERT_EQ(encoded.status, FT_OK) << encoded.problem;
    image = encoded.image;
  });
  Attach({kDemoImage, other}, "open-index-reversed\n");
  Outcome run = Kesto({"check", "--device", "0"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("| by index then by location, 2 words differ: "), std::string::npos) << run.out;
  EXPECT_EQ(Results(run.out)[kByLocation], "does not hold") << run.out;

  Attach({kDemoImage}, "fail FT_OpenEx FT_DEVICE_NOT_FOUND always\n");
  run = Kesto({"check"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("| FT_OpenEx at location 0x0111 failed (FT_DEVICE_NOT_FOUND) | does not hold |"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.err, "") << "the failed open is the claim's, not a failure of the check";
}

// A library that cannot open by location leaves that claim untried; every other claim holds, so
// the check succeeds.
TEST_F(FieldCheck, ALibraryWithoutOpenExLeavesOpeningByLocationUntried) {
  Attach({kDemoImage});
  const Outcome run = Kesto({"check"}, kEmulatorWithoutOpenExLibrary);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto results = Results(run.out);
  EXPECT_EQ(results.count(kByLocation) ? results.at(kByLocation) : "missing", "could not be tried") << run.out;
  EXPECT_NE(run.out.find("| the device library has no FT_OpenEx | could not be tried |"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("9 claims: 8 hold, 0 do not hold, 1 could not be tried"), std::string::npos) << run.out;
}

TEST_F(FieldCheck, WriteSameBacksUpWritesTheImageBackAndSeesTheUnitReturnAsItWas) {
  Attach({kDemoImage}, "reenumerate-after-program\n");
  const Outcome run = Kesto({"check", "--write-same"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const auto results = Results(run.out);
  for (const std::string& claim : {kWriteSame, kBack, kSameIdentity}) {
    EXPECT_EQ(results.count(claim) ? results.at(claim) : "missing", "holds") << claim << "\n" << run.out;
  }
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ImageOf(Backups().front()), ImageOf(kDemoImage));
  std::vector<JournalEntry> entries;
  std::string problem;
  ASSERT_TRUE(ReadJournal(JournalFile(), entries, problem)) << problem;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].command, "check");
  EXPECT_EQ(entries[0].outcome, "restored");
  EXPECT_EQ(entries[0].serialBefore, "KB000123");
  EXPECT_EQ(entries[0].serialAfter, "KB000123");
  EXPECT_EQ(entries[0].chipId, "0xaa36f5d3");
}

TEST_F(FieldCheck, WriteSameClaimsDoNotHoldWhenTheUnitMisbehaves) {
  const struct {
    const char* name;
    std::string config;
    std::string claim;
  } cases[] = {
      {"a write that fails part-way", "fail FT_WriteEE FT_EEPROM_WRITE_FAILED once after 5\n", kWriteSame},
      {"a port cycle after which the unit does not come back", "", kBack},
  };
  const std::string deviceOptions[] = {"", "cycle-away never"};
  std::size_t at = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(Device(0));
    fs::copy_file(kDemoImage, Device(0));
    ASSERT_EQ(Configure("device device0.hex " + deviceOptions[at++] + "\n" + c.config), 1u);
    const Outcome run = Kesto({"check", "--write-same"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const auto results = Results(run.out);
    EXPECT_EQ(results.count(c.claim) ? results.at(c.claim) : "missing", "does not hold") << run.out;
  }
}

// The listing still shows the serial number the unit enumerated with before its last write (its
// port cycle failed): after the check's own port cycle it shows the new one.
TEST_F(FieldCheck, WriteSameSeesAnIdentityThatChangesWithReenumeration) {
  Attach({kDemoImage}, "fail FT_CyclePort FT_IO_ERROR once\n");
  ASSERT_EQ(Kesto({"update"}).status, 0);
  const Outcome run = Kesto({"check", "--write-same"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  const auto results = Results(run.out);
  EXPECT_EQ(results.count(kSameIdentity) ? results.at(kSameIdentity) : "missing", "does not hold") << run.out;
  EXPECT_NE(run.out.find("serial number \"KESTO-B\""), std::string::npos) << run.out;
}

TEST_F(FieldCheck, ReportHoldsTheLibraryEveryDeviceAndHowItsChipIdWasJudged) {
  Attach({kDemoImage, kDemoImage, kDemoImage, kDemoImage, kImages / "um232r-module.hex"});
  // device 0 has its own chip ID, devices 1 and 2 share one, device 3 reads blank, device 4 wraps
  ASSERT_EQ(Configure("device device0.hex\ndevice device1.hex chip-id 0x1234 0x5678\n"
                      "device device2.hex chip-id 0x1234 0x5678\ndevice device3.hex chip-id blank\n"
                      "device device4.hex clone\n"),
            5u);
  const Json report = ReportJson();
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["library"]["file"], kEmulatorLibrary);
  EXPECT_EQ(report["library"]["backend"], "d2xx");
  EXPECT_EQ(report["library"]["version"], "1.00.00");
  ASSERT_EQ(report["devices"].size(), 5u);
  const char* judged[] = {"unique", "shared", "shared", "blank", "wraps"};
  for (std::size_t index = 0; index < 5; ++index) {
    SCOPED_TRACE(index);
    const Json& device = report["devices"][index];
    EXPECT_EQ(device["chipIdJudgement"], judged[index]);
    EXPECT_EQ(device["open"], "FT_OK");
    EXPECT_EQ(device["driverVersion"], "2.00.00");
    EXPECT_EQ(device["listed"]["location"], 0x111 + index);
    EXPECT_EQ(device["listed"]["opened"], false);
  }
  EXPECT_EQ(report["devices"][0]["chipId"], "0xaa36f5d3");
  EXPECT_FALSE(report["devices"][1]["chipId"].is_null());
  EXPECT_EQ(report["devices"][1]["chipId"], report["devices"][2]["chipId"]);
  EXPECT_TRUE(report["devices"][3]["chipId"].is_null());
  EXPECT_TRUE(report["devices"][4]["chipId"].is_null());
  EXPECT_EQ(report["devices"][0]["image"]["serialNumber"], "KB000123");
  EXPECT_EQ(report["devices"][0]["listed"]["serialNumber"], "KB000123");
  EXPECT_EQ(report["devices"][0]["raw"].get<std::string>().substr(0, 47),
            "00 40 03 04 00 71 00 00 a0 2d 08 00 00 00 98 0c");
  EXPECT_TRUE(report["devices"][0]["imageProblem"].is_null());
  EXPECT_EQ(report["state"]["backups"], 0);
  for (std::size_t index = 0; index < 4; ++index) EXPECT_EQ(Bytes(Device(index)), Bytes(kDemoImage));
  EXPECT_TRUE(Backups().empty());
  EXPECT_FALSE(fs::exists(JournalFile()));
}

TEST_F(FieldCheck, ReportQuotesDeviceTextsAndNamesAnUnreadableChipId) {
  const fs::path odd = Variant("odd.hex", [](ft232r::Image& image) {
    ft232r::Decoded decoded = DecodedOrFail(image);
    decoded.strings.description = "KESTO\x1b[2J";
    const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
    ASSERT_EQ(encoded.status, FT_OK) << encoded.problem;
    image = encoded.image;
  });
  Attach({odd}, "fail FT_ReadEE FT_IO_ERROR always\n");
  const Outcome run = Kesto({"report"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos) << "a device text is quoted";
  EXPECT_NE(run.out.find("description \"KESTO\\x1b[2J\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("chip ID: none (unreadable)"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("image: none, FT_ReadEE failed (FT_IO_ERROR)"), std::string::npos) << run.out;
  EXPECT_TRUE(run.err.empty()) << "a failed call is part of the report: " << run.err;
}

TEST_F(FieldCheck, ReportGoesIntoANewFileOnlyAndShowsTheJournal) {
  Attach({kDemoImage});
  ASSERT_EQ(Kesto({"update"}).status, 0);
  const fs::path file = folder_ / "report.txt";
  const Outcome written = Kesto({"report", file.string()});
  EXPECT_EQ(written.status, 0) << written.err;
  const std::string text = Bytes(file);
  EXPECT_NE(text.find("KESTO USB Update problem report\n"), std::string::npos) << text;
  EXPECT_NE(text.find("journal: "), std::string::npos);
  EXPECT_NE(text.find(",KB000123,0x7100,KESTO-B,0x6001,updated,"), std::string::npos) << text;
  const Outcome again = Kesto({"report", "--json", file.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the report was not written"), std::string::npos) << again.err;
  EXPECT_EQ(Bytes(file), text) << "never replaced";
}

// The FT_ReadEE call after the first `reads`, from the emulated library's call log, and how many
// devices were opened by then.
std::string FailedRead(const fs::path& log, unsigned reads) {
  std::ifstream calls(log);
  unsigned opens = 0;
  for (std::string line; std::getline(calls, line);) {
    if (line == "FT_Open" || line == "FT_OpenEx") ++opens;
    if (line.rfind("FT_ReadEE ", 0) == 0 && reads-- == 0) {
      return line + " of the " + std::to_string(opens) + (opens == 2 ? "nd" : "th") + " device opened";
    }
  }
  return "no such call";
}

// Devices 0 and 1 answer one chip ID; device 1's 64 words cannot be read (one FT_ReadEE fails, the
// first of that read), its chip ID words can. Every command that tells whether a chip ID is shared
// says device 0's is shared with device 1: one rule decides it.
TEST_F(FieldCheck, ListShowReportAndCheckAgreeOnAChipIdSharedWithADeviceWhoseWordsCannotBeRead) {
  const struct {
    std::vector<std::string> arguments;
    std::optional<unsigned> readsBefore;  // the FT_ReadEE calls before device 1's 64 words are read
    std::string expected;                 // the words of the output that say device 0's chip ID is shared with device 1
  } cases[] = {
      // device 0's chip ID (4 words: 0x43, 0x44 and 0x03, 0x04 for the wrap) and its 64 words
      {{"show", "--device", "0", "--json"}, 68, "\"chipIdSharedWith\":[1]"},
      // device 0's chip ID and 64 words, then device 1's chip ID
      {{"report", "--json"}, 72, "\"chipIdJudgement\":\"shared\""},
      // device 0's 64 words twice and its chip ID twice
      {{"check", "--device", "0"}, 136, "| 0xaa36f5d3, also device 1's | does not hold |"},
      // list reads no device's 64 words with FT_ReadEE: no read fails
      {{"list", "--json"}, std::nullopt, "\"chipIdSharedWith\":[1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.front());
    Attach({kDemoImage, kDemoImage});
    const std::string fault =
        c.readsBefore ? "fail FT_ReadEE FT_IO_ERROR once after " + std::to_string(*c.readsBefore) + "\n" : "";
    ASSERT_EQ(Configure("device device0.hex chip-id 0x4B55 0x0101\ndevice device1.hex chip-id 0x4B55 0x0101\n"
                        "call-log calls.txt\n" +
                        fault),
              2u);
    fs::remove(folder_ / "calls.txt");
    const Outcome run = Kesto(c.arguments);
    if (c.readsBefore) {
      EXPECT_EQ(FailedRead(folder_ / "calls.txt", *c.readsBefore), "FT_ReadEE 0x00 of the 2nd device opened")
          << "the fault is to break off device 1's read of its 64 words";
    }
    const std::string out = c.arguments.back() == "--json" ? Json::parse(run.out).dump() : run.out;
    const std::size_t first = out.find(c.expected);
    EXPECT_NE(first, std::string::npos) << out << run.err;
    if (c.arguments.front() == "report") {
      EXPECT_NE(out.find(c.expected, first + 1), std::string::npos) << "devices 0 and 1 alike: " << out;
    }
  }
}

// Devices 0 and 2 answer one chip ID; device 1 leaves the bus just as it is opened, so device 2
// takes its index. Report, check, list and show read each device where the listing saw it (by location, or, with a
// library that lacks FT_OpenEx, by index made sure of by this process's handle and found again), never under another
// device's number.
class ReadingWhileDevicesMove : public FieldCheck, public testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    FieldCheck::SetUp();
    const char* options[] = {"chip-id 0x4B55 0x0101", "unplug-at-open 2", "chip-id 0x4B55 0x0101"};
    std::string config;
    for (std::size_t index = 0; index < 3; ++index) {
      std::string error;
      ASSERT_TRUE(ft232r::WriteHexImage(Device(index),
                                        WithIdentity(ImageOf(kDemoImage), 0x7100, "KB00000" + std::to_string(index)),
                                        "moving devices", error))
          << error;
      config += "device " + Device(index).filename().string() + " " + options[index] + "\n";
    }
    ASSERT_EQ(Configure(config), 3u);
  }
};

TEST_P(ReadingWhileDevicesMove, TheReportShowsEachDeviceUnderItsOwnNumber) {
  const Outcome run = Kesto({"report", "--json"}, GetParam());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json devices = Json::parse(run.out)["devices"];
  ASSERT_EQ(devices.size(), 3u) << run.out;
  EXPECT_EQ(devices[0]["image"]["serialNumber"], "KB000000");
  EXPECT_EQ(devices[1]["listed"]["location"], 0x112);
  EXPECT_EQ(devices[1]["open"], "FT_DEVICE_NOT_FOUND") << "device 1 left the bus";
  EXPECT_TRUE(devices[1]["image"].is_null()) << devices[1];
  EXPECT_EQ(devices[1]["chipIdJudgement"], "unreadable");
  EXPECT_EQ(devices[2]["listed"]["location"], 0x113);
  EXPECT_EQ(devices[2]["open"], "FT_OK");
  EXPECT_EQ(devices[2]["image"]["serialNumber"], "KB000002") << devices[2];
  for (std::size_t index : {0u, 2u}) {
    EXPECT_EQ(devices[index]["chipId"], "0xaa36f5d3") << index;
    EXPECT_EQ(devices[index]["chipIdJudgement"], "shared") << index;
  }
}

TEST_P(ReadingWhileDevicesMove, TheCheckNamesTheDeviceThatSharesTheChipId) {
  const Outcome run = Kesto({"check", "--device", "0"}, GetParam());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(Results(run.out)[kChipId], "does not hold") << run.out;
  EXPECT_NE(run.out.find("| 0xaa36f5d3, also device 2's | does not hold |"), std::string::npos) << run.out;
}

TEST_P(ReadingWhileDevicesMove, TheListShowsEachDeviceUnderItsOwnNumber) {
  const Outcome run = Kesto({"list", "--json"}, GetParam());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json devices = Json::parse(run.out)["devices"];
  ASSERT_EQ(devices.size(), 3u) << run.out;
  EXPECT_EQ(devices[0]["serialNumber"], "KB000000");
  EXPECT_EQ(devices[0]["chipId"], "0xaa36f5d3");
  EXPECT_EQ(devices[0]["chipIdSharedWith"], Json::array({2}));
  EXPECT_EQ(devices[1]["serialNumber"], "KB000001") << "as listed before it left the bus";
  EXPECT_TRUE(devices[1]["productId"].is_null()) << devices[1];
  EXPECT_TRUE(devices[1]["chipId"].is_null()) << devices[1];
  EXPECT_EQ(devices[1]["problem"], "FT_Open failed (FT_DEVICE_NOT_FOUND)");
  EXPECT_EQ(devices[2]["serialNumber"], "KB000002");
  EXPECT_EQ(devices[2]["productIdHex"], "0x7100") << devices[2];
  EXPECT_EQ(devices[2]["chipId"], "0xaa36f5d3");
  EXPECT_EQ(devices[2]["chipIdSharedWith"], Json::array({0}));
  EXPECT_TRUE(devices[2]["problem"].is_null()) << devices[2];
}

TEST_P(ReadingWhileDevicesMove, TheListedTextNamesTheDeviceThatLeft) {
  const Outcome run = Kesto({"list"}, GetParam());
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "0: \"KESTO USB Interface\", serial number \"KB000000\", manufacturer \"KESTO\", 0x0403:7100, model "
            "KESTO-B, chip ID 0xaa36f5d3 (shared with device 2: it tells them not apart): Not updated\n"
            "1: \"KESTO USB Interface\", serial number \"KB000001\", manufacturer, ids, model and status unknown: "
            "FT_Open failed (FT_DEVICE_NOT_FOUND)\n"
            "2: \"KESTO USB Interface\", serial number \"KB000002\", manufacturer \"KESTO\", 0x0403:7100, model "
            "KESTO-B, chip ID 0xaa36f5d3 (shared with device 0: it tells them not apart): Not updated\n");
}

TEST_P(ReadingWhileDevicesMove, ShowNamesTheDeviceThatSharesTheChipId) {
  const Outcome run = Kesto({"show", "--device", "0", "--json"}, GetParam());
  ASSERT_EQ(run.status, 0) << run.err;
  const Json shown = Json::parse(run.out);
  EXPECT_EQ(shown["image"]["serialNumber"], "KB000000");
  EXPECT_EQ(shown["chipIdSharedWith"], Json::array({2})) << run.out;
}

INSTANTIATE_TEST_SUITE_P(Libraries, ReadingWhileDevicesMove,
                         testing::Values(kEmulatorLibrary, kEmulatorWithoutOpenExLibrary),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return std::string(info.param == kEmulatorLibrary ? "ByLocation" : "WithoutOpenEx");
                         });

// The device ahead of the shown one leaves the bus once the shown one is open, so the shown one
// takes its index: show still tells its own device from the others, and names only the other
// device that answers its chip ID, by its index then.
TEST_F(FieldCheck, ShowTellsItsOwnDeviceWhenOneAheadOfItLeaves) {
  const char* options[] = {"unplug-at 1 chip-id 0x1234 0x0202", "chip-id 0x4B55 0x0101", "chip-id 0x4B55 0x0101"};
  std::string config;
  for (std::size_t index = 0; index < 3; ++index) {
    std::string error;
    ASSERT_TRUE(ft232r::WriteHexImage(Device(index),
                                      WithIdentity(ImageOf(kDemoImage), 0x7100, "KB00000" + std::to_string(index)),
                                      "one leaves", error))
        << error;
    config += "device " + Device(index).filename().string() + " " + options[index] + "\n";
  }
  for (const std::string& library : {kEmulatorLibrary, kEmulatorWithoutOpenExLibrary}) {
    SCOPED_TRACE(library);
    ASSERT_EQ(Configure(config), 3u);
    const Outcome run = Kesto({"show", "--device", "1", "--json"}, library);
    ASSERT_EQ(run.status, 0) << run.err;
    const Json shown = Json::parse(run.out);
    EXPECT_EQ(shown["image"]["serialNumber"], "KB000001");
    EXPECT_EQ(shown["chipIdSharedWith"], Json::array({1})) << "device 2 by then, never the shown device itself";
  }
}

TEST_F(FieldCheck, ReportSaysWhyNoLibraryCouldBeLoaded) {
  const Outcome run = KestoWithoutLibrary({"--library", (folder_ / "no-such-library").string(), "report", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  const Json report = Json::parse(run.out);
  EXPECT_EQ(report["library"]["loaded"], false);
  EXPECT_NE(report["library"]["problem"].get<std::string>().find("could not be loaded"), std::string::npos);
  EXPECT_TRUE(report["devices"].is_null());
}

}  // namespace
