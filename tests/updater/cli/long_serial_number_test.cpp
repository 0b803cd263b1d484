// A serial number longer than the 15 characters a caller's record holds ("KB0001234567890XYZ99"):
// what kesto-usb records of it (output, JSON, backup name and comment, journal) is the serial
// number whole, as the EEPROM holds it, and no write cuts it.
#include <gtest/gtest.h>

#include "updater/cli/command_output.h"
#include "updater/cli/kesto_usb_fixture.h"
#include "updater/journal.h"

namespace {

using namespace kesto_usb_test;

constexpr char kLongSerialNumber[] = "KB0001234567890XYZ99";

class LongSerialNumber : public KestoUsbCommand {
 protected:
  void AttachLong(std::uint16_t productId) {
    const fs::path file = Variant(
        "long.hex", [&](ft232r::Image& image) { image = WithLongSerialNumber(image, productId, kLongSerialNumber); });
    Attach({file});
    asAttached_ = ImageOf(Device(0));
    ASSERT_EQ(ft232r::WholeSerialNumber(asAttached_), kLongSerialNumber);
  }

  std::vector<JournalEntry> Journal() {
    std::vector<JournalEntry> journal;
    std::string problem;
    EXPECT_TRUE(ReadJournal(fs::path(JournalFile()), journal, problem)) << problem;
    return journal;
  }

  ft232r::Image asAttached_{};
};

TEST_F(LongSerialNumber, UpdateRecordsTheSerialNumberWhole) {
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "text");
    AttachLong(0x7100);
    std::vector<std::string> arguments{"update"};
    if (json) arguments.push_back("--json");
    const Outcome run = Kesto(arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (json) {
      const Json device = Json::parse(run.out)["devices"][0];
      EXPECT_EQ(device["serialNumberBefore"], kLongSerialNumber) << run.out;
      EXPECT_EQ(device["serialNumberAfter"], "KESTO-B");
    } else {
      EXPECT_NE(run.out.find("device 0: serial number \"KB0001234567890XYZ99\" -> \"KESTO-B\", product id 0x7100 -> "
                             "0x6001\n"),
                std::string::npos)
          << run.out;
    }
    EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");

    const std::vector<fs::path> backups = Backups();
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(backups[0].filename().string().rfind("KB0001234567890XYZ99_7100_", 0), 0u) << backups[0];
    ft232r::Image backedUp{};
    std::string comment, error;
    ASSERT_TRUE(ft232r::ReadHexImage(backups[0], backedUp, error, &comment)) << error;
    EXPECT_EQ(backedUp, asAttached_);
    EXPECT_NE(comment.find("Serial number \"KB0001234567890XYZ99\", product id 0x7100, read "), std::string::npos)
        << comment;

    const std::vector<JournalEntry> journal = Journal();
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].serialBefore, kLongSerialNumber);
    EXPECT_EQ(journal[0].serialAfter, "KESTO-B");

    fs::remove(JournalFile());
    fs::remove_all(BackupFolder());
  }
}

TEST_F(LongSerialNumber, WatchAndShowGiveTheSerialNumberWhole) {
  AttachLong(0x7100);
  const Json shown = Json::parse(Kesto({"show", "--json"}).out);
  EXPECT_EQ(shown["image"]["serialNumber"], kLongSerialNumber) << shown.dump();

  const Outcome watched = Kesto({"watch", "--json", "--count", "1", "--interval", "10"});
  EXPECT_EQ(watched.status, 0) << watched.out << watched.err;
  EXPECT_NE(watched.out.find("\"serialNumberBefore\":\"KB0001234567890XYZ99\""), std::string::npos) << watched.out;
}

// The listing's buffer holds 15 characters; the device enumerated with all 20, and replugging it
// would list no more of them.
TEST_F(LongSerialNumber, ListGivesTheSerialNumberWholeWithoutAskingForAReplug) {
  AttachLong(0x7100);
  const Outcome text = Kesto({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("serial number \"KB0001234567890XYZ99\", "), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("replug"), std::string::npos) << text.out;

  const Json listed = Json::parse(Kesto({"list", "--json"}).out)["devices"][0];
  EXPECT_EQ(listed["serialNumber"], kLongSerialNumber) << listed.dump();
  EXPECT_EQ(listed["replugToShow"], false) << listed.dump();
}

TEST_F(LongSerialNumber, RestoreRecordsTheSerialNumberItWritesBackWhole) {
  AttachLong(0x7100);
  ASSERT_EQ(Kesto({"update"}).status, 0);
  const std::vector<fs::path> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  const Outcome restored = Kesto({"restore", backups[0].string()});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(ImageOf(Device(0)), asAttached_);
  const std::vector<JournalEntry> journal = Journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[1].serialBefore, "KESTO-B");
  EXPECT_EQ(journal[1].serialAfter, kLongSerialNumber);
}

// A device whose product id is no model's keeps its serial number: the record it is programmed
// from holds only 15 characters of it, so nothing is written, and the refusal says why.
TEST_F(LongSerialNumber, AKeptSerialNumberIsNeverCutByAWrite) {
  for (const bool dryRun : {false, true}) {
    SCOPED_TRACE(dryRun ? "--dry-run" : "write");
    AttachLong(0x1234);
    std::vector<std::string> arguments{"update", "--force", "--json"};
    if (dryRun) arguments.push_back("--dry-run");
    const Outcome run = Kesto(arguments);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    const Json device = Json::parse(run.out)["devices"][0];
    EXPECT_EQ(device["outcome"], "not-written") << run.out;
    EXPECT_EQ(device["reason"], "serial-number-too-long");
    EXPECT_EQ(device["serialNumberBefore"], kLongSerialNumber);
    EXPECT_NE(run.err.find("The device's serial number \"KB0001234567890XYZ99\" has 20 characters; it is kept, but "
                           "the device library is given at most 15 of them to write, which would cut it. Nothing "
                           "was written."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ImageOf(Device(0)), asAttached_);
    EXPECT_TRUE(Backups().empty());
  }
}

TEST(LongSerialNumberListing, ListedCutIsTheListingOfTheFirst15CharactersOfALongerSerialNumber) {
  const struct {
    std::u16string listed;
    std::u16string held;
    bool cut;
  } cases[] = {
      {u"KB0001234567890", u"KB0001234567890XYZ99", true},
      {u"KB0001234567890", u"KB0001234567890X", true},
      {u"KB0001234567890", u"KB0001234567890", false},       // all of it
      {u"KB000123456789", u"KB0001234567890XYZ99", false},   // a shorter listing is another text
      {u"KB0001234567891", u"KB0001234567890XYZ99", false},  // so is another 15
      {u"", u"KB0001234567890XYZ99", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kesto_usb::ListedCut(c.listed, c.held), c.cut)
        << std::string(c.listed.begin(), c.listed.end()) << " / " << std::string(c.held.begin(), c.held.end());
  }
}

}  // namespace
