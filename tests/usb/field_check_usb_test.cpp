// kesto-usb report and kesto-usb check on emulated FT232R chips reached through libusb and
// libftdi (umockdev): a genuine chip and a clone pass every claim the program rests on, a chip that
// misbehaves fails the claim it breaks, and neither command changes what a chip holds unasked.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "usb/usb_command_fixture.h"

namespace usbtest {
namespace {

// Claim -> result, from the check's table (| claim | expected | seen | result |).
std::map<std::string, std::string> Results(const std::string& out) {
  std::map<std::string, std::string> results;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("| ") || line.starts_with("| claim |")) continue;
    const std::size_t last = line.rfind(" | ");
    results[line.substr(2, line.find(" | ") - 2)] = line.substr(last + 3, line.size() - last - 5);
  }
  return results;
}

std::string ResultOf(const std::map<std::string, std::string>& results, const std::string& claim) {
  return results.count(claim) ? results.at(claim) : "missing";
}

const std::string kChipId = "the chip ID words 0x43-0x44 are answered: the unit's own ID, blank, or a wrap";
const std::string kWriteSame = "programming the unit's own image back leaves every word as it was";
const std::string kBack = "after a port cycle the unit is listed again";

ChipOptions Clone() {
  ChipOptions clone;
  clone.keepsWrites = false;
  clone.factoryWords = ChipOptions::FactoryWords::WrapsAt64Words;
  return clone;
}

class FieldCheckOnUsb : public UsbCommandTest {
 protected:
  void ExpectEveryClaimHolds(const ChipOptions& options, const std::string& chipIdSeen) {
    EmulatedFt232r& chip = testbed.Plug(KestoB(), options);
    const Outcome run = Kesto({"check", "--write-same"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto results = Results(run.out);
    for (const auto& [claim, result] : results) EXPECT_EQ(result, "holds") << claim << "\n" << run.out;
    EXPECT_EQ(results.size(), 12u) << run.out;
    EXPECT_NE(run.out.find(chipIdSeen), std::string::npos) << run.out;
    EXPECT_EQ(chip.Eeprom(), KestoB());
    EXPECT_EQ(chip.PortResets().size(), 1u);
    EXPECT_EQ(Backups(), 1u);
  }

  void ExpectClaimFails(const ChipOptions& options, const std::string& claim) {
    testbed.Plug(KestoB(), options);
    const Outcome run = Kesto({"check", "--write-same"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(ResultOf(Results(run.out), claim), "does not hold") << run.out;
  }
};

TEST_F(FieldCheckOnUsb, AGenuineChipHoldsEveryClaimTheProgramRestsOn) {
  ExpectEveryClaimHolds({}, ", no other attached unit's | holds |");
}

TEST_F(FieldCheckOnUsb, ACloneHoldsEveryClaimTheProgramRestsOn) {
  ExpectEveryClaimHolds(
      Clone(), "| words 0x40-0x7f repeat words 0x00-0x3f: an EEPROM of 64 words (a clone), no chip ID | holds |");
}

// A chip that misbehaves in one way fails the claim it breaks.
struct BrokenClaimCase {
  const char* name;
  ChipOptions options;
  std::string claim;
};

// Named in test output by its name alone.
void PrintTo(const BrokenClaimCase& c, std::ostream* out) { *out << c.name; }

class BrokenClaimsOnUsb : public FieldCheckOnUsb, public testing::WithParamInterface<BrokenClaimCase> {};

TEST_P(BrokenClaimsOnUsb, AChipThatBreaksAClaimFailsIt) { ExpectClaimFails(GetParam().options, GetParam().claim); }

ChipOptions WriteFailsAtWord5() {
  ChipOptions options;
  options.failWriteAtWord = 5;
  return options;
}

ChipOptions PortResetFails() {
  ChipOptions options;
  options.resetError = EIO;
  return options;
}

ChipOptions ChipIdWordsUnreadable() {
  ChipOptions options;
  options.failReadAtWord = 0x43;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Claims, BrokenClaimsOnUsb,
    testing::Values(BrokenClaimCase{"AWriteThatFails", WriteFailsAtWord5(), kWriteSame},
                    BrokenClaimCase{"APortResetThatFails", PortResetFails(), kBack},
                    BrokenClaimCase{"ChipIdWordsThatCannotBeRead", ChipIdWordsUnreadable(), kChipId}),
    [](const testing::TestParamInfo<BrokenClaimCase>& info) { return std::string(info.param.name); });

TEST_F(FieldCheckOnUsb, TwoChipsWithOneChipIdFailTheChipIdClaim) {
  ChipOptions sameId;
  sameId.chipIdWords = std::array<std::uint16_t, 2>{0x1234, 0x5678};
  testbed.Plug(KestoB(), sameId, {1, "1"});
  testbed.Plug(KestoB(), sameId, {1, "2"});
  const Outcome run = Kesto({"check", "--device", "1"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(ResultOf(Results(run.out), kChipId), "does not hold") << run.out;
  EXPECT_NE(run.out.find(", also device 0's | does not hold |"), std::string::npos) << run.out;
}

TEST_F(FieldCheckOnUsb, ReportNamesLibftdiAndJudgesEachChipWithoutWritingAny) {
  EmulatedFt232r& genuine = testbed.Plug(KestoB(), {}, {1, "1"});
  EmulatedFt232r& clone = testbed.Plug(KestoB(), Clone(), {1, "2"});
  const Outcome run = Kesto({"report", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const nlohmann::json report = nlohmann::json::parse(run.out);
  EXPECT_EQ(report["schemaVersion"], 1);
  EXPECT_EQ(report["library"]["backend"], "libftdi");
  EXPECT_EQ(report["library"]["version"].get<std::string>().rfind("libftdi ", 0), 0u) << report["library"];
  EXPECT_NE(report["library"]["version"].get<std::string>().find(" / libusb "), std::string::npos);
  EXPECT_NE(report["library"]["file"].get<std::string>().find("kesto-usb-libftdi.so"), std::string::npos);
  ASSERT_EQ(report["devices"].size(), 2u);
  EXPECT_EQ(report["devices"][0]["chipIdJudgement"], "unique");
  EXPECT_FALSE(report["devices"][0]["chipId"].is_null());
  EXPECT_EQ(report["devices"][1]["chipIdJudgement"], "wraps");
  EXPECT_EQ(report["devices"][0]["image"]["serialNumber"], "KB000123");
  EXPECT_EQ(report["devices"][0]["listed"]["serialNumber"], "KB000123");
  EXPECT_EQ(genuine.Eeprom(), KestoB());
  EXPECT_EQ(clone.Eeprom(), KestoB());
  EXPECT_TRUE(genuine.PortResets().empty());
  EXPECT_EQ(Backups(), 0u);
}

}  // namespace
}  // namespace usbtest
