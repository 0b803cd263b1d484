// kesto-usb on emulated FT232R chips reached through libusb and libftdi (umockdev): the transfers
// each command makes and what the chips hold afterwards.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "device/d2xx_unit.h"
#include "device/image_file.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/journal.h"
#include "updater/signal_hold.h"
#include "usb/printed_lines.h"
#include "usb/usb_command_fixture.h"

namespace usbtest {
namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kReadEeprom = 0x90;
constexpr std::uint8_t kWriteEeprom = 0x91;

// The chip's port was reset once, and after its EEPROM was last read (the read-back).
void ExpectOnePortResetAfterTheLastRead(const EmulatedFt232r& chip) {
  const std::vector<SetupPacket> requests = chip.Requests();
  const auto lastRead = std::find_if(requests.rbegin(), requests.rend(), [](const SetupPacket& setup) {
    return setup.request == kReadEeprom && (setup.requestType & 0x60) == 0x40;
  });
  ASSERT_NE(lastRead, requests.rend());
  ASSERT_EQ(chip.PortResets().size(), 1u);
  EXPECT_GE(chip.PortResets().front(), static_cast<std::size_t>(requests.rend() - lastRead));
}

class KestoUsbOnUsb : public UsbCommandTest {};

// A serial number longer than the 15 characters the library's record holds is recorded whole; one
// that the update would keep (no model's product id) is never written cut: nothing is written.
TEST_F(KestoUsbOnUsb, ASerialNumberLongerThanTheRecordIsRecordedWhole) {
  const ft232r::Image model = WithLongSerialNumber(KestoB(), 0x7100, "KB0001234567890XYZ99");
  EmulatedFt232r& chip = testbed.Plug(model);
  const Outcome update = Kesto({"update", "--json"});
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_EQ(nlohmann::json::parse(update.out)["devices"][0]["serialNumberBefore"], "KB0001234567890XYZ99");
  const fs::path backups = BackupsFolder();
  ASSERT_EQ(Backups(), 1u);
  EXPECT_EQ(fs::directory_iterator(backups)->path().filename().string().rfind("KB0001234567890XYZ99_7100_", 0), 0u);
  std::vector<JournalEntry> journal;
  std::string problem;
  ASSERT_TRUE(ReadJournal(fs::path(JournalFile()), journal, problem)) << problem;
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].serialBefore, "KB0001234567890XYZ99");
  EXPECT_EQ(chip.Eeprom(), WithIdentity(model, 0x6001, "KESTO-B"));
}

TEST_F(KestoUsbOnUsb, AKeptSerialNumberLongerThanTheRecordIsNeverWrittenCut) {
  const ft232r::Image other = WithLongSerialNumber(KestoB(), 0x1234, "JT0001234567890XYZ99");
  EmulatedFt232r& adapter = testbed.Plug(other);
  const Outcome forced = Kesto({"update", "--force", "--json"});
  EXPECT_EQ(forced.status, 1) << forced.out << forced.err;
  EXPECT_EQ(nlohmann::json::parse(forced.out)["devices"][0]["reason"], "serial-number-too-long") << forced.out;
  EXPECT_EQ(adapter.Eeprom(), other);
  EXPECT_EQ(Backups(), 0u);
}

TEST_F(KestoUsbOnUsb, BackupUpdateRestoreGivesBackTheOriginalBytes) {
  const ft232r::Image original = KestoB();
  EmulatedFt232r& chip = testbed.Plug(original);
  const fs::path saved = folder_ / "saved.hex";
  ASSERT_EQ(Kesto({"backup", saved.string()}).status, 0);
  const Outcome update = Kesto({"update"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(chip.Eeprom(), WithIdentity(original, 0x6001, "KESTO-B"));
  const Outcome restore = Kesto({"restore", saved.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(chip.Eeprom(), original);
  EXPECT_EQ(Backups(), 2u);
  EXPECT_TRUE(testbed.UnhandledIoctls().empty());
}

TEST_F(KestoUsbOnUsb, UpdateAllUpdatesBothChipsAndTheNextListShowsThemUpdated) {
  EmulatedFt232r& first = testbed.Plug(KestoB(), {}, {1, "1"});
  EmulatedFt232r& second = testbed.Plug(WithIdentity(TestImage("um232r-module.hex"), 0x7101, "KL0001"), {}, {1, "2"});
  const Outcome update = Kesto({"update", "--all"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(ft232r::Decode(first.Eeprom()).decoded.strings.serialNumber, "KESTO-B");
  EXPECT_EQ(ft232r::Decode(second.Eeprom()).decoded.strings.serialNumber, "KESTO-LAB");
  const Outcome list = Kesto({"list"});
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("0: \"FT232R USB UART\", serial number \"KESTO-B\""), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("serial number \"KESTO-LAB\""), std::string::npos) << list.out;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2);
  EXPECT_EQ(list.out.find("Not updated"), std::string::npos) << list.out;
}

// A written chip comes back from its port reset a while later, at the end of the listing: update
// --all finds every chip of the listing it began with again by its port and writes each once.
TEST_F(KestoUsbOnUsb, UpdateAllWritesEachChipOnceThoughTheWrittenOnesComeBackLater) {
  ChipOptions comesBackLater;
  comesBackLater.awayAfterReset = std::chrono::milliseconds(300);
  std::vector<EmulatedFt232r*> chips;
  for (const std::string port : {"1", "2", "3"}) {
    chips.push_back(&testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB00000" + port), comesBackLater, {1, port}));
  }
  const Outcome run = Kesto({"update", "--all"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (std::size_t index = 0; index < chips.size(); ++index) {
    EXPECT_EQ(ft232r::Decode(chips[index]->Eeprom()).decoded.strings.serialNumber, "KESTO-B") << "chip " << index;
    EXPECT_EQ(chips[index]->PortResets().size(), 1u) << "chip " << index << " written once";
  }
  EXPECT_EQ(Backups(), chips.size());
}

TEST_F(KestoUsbOnUsb, ThePortIsResetAfterTheVerifyReads) {
  EmulatedFt232r& chip = testbed.Plug(KestoB());
  ASSERT_EQ(Kesto({"update"}).status, 0);
  ExpectOnePortResetAfterTheLastRead(chip);
}

TEST_F(KestoUsbOnUsb, DryRunsMakeNoWriteTransfer) {
  const ft232r::Image original = KestoB();
  EmulatedFt232r& chip = testbed.Plug(original);
  const fs::path other = folder_ / "other.hex";
  std::string error;
  ASSERT_TRUE(ft232r::WriteHexImage(other, TestImage("um232r-module.hex"), "", error)) << error;
  EXPECT_EQ(Kesto({"update", "--dry-run"}).status, 0);
  EXPECT_EQ(Kesto({"update", "--all", "--dry-run"}).status, 0);
  EXPECT_EQ(Kesto({"restore", "--dry-run", "--force", other.string()}).status, 0);
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
  EXPECT_EQ(chip.Eeprom(), original);
  EXPECT_EQ(Backups(), 0u);
}

TEST_F(KestoUsbOnUsb, RestoreOfAFileThatDoesNotDecodeMakesNoTransferToTheChip) {
  EmulatedFt232r& chip = testbed.Plug(KestoB());
  ft232r::Image corrupt = TestImage("um232r-module.hex");
  corrupt[0x30] ^= 0x40;
  const fs::path file = folder_ / "corrupt.hex";
  std::string error;
  ASSERT_TRUE(ft232r::WriteHexImage(file, corrupt, "", error)) << error;
  chip.ClearRequestLog();
  const Outcome restore = Kesto({"restore", file.string()});
  EXPECT_EQ(restore.status, 1);
  EXPECT_NE(restore.err.find("the checksum is"), std::string::npos) << restore.err;
  EXPECT_TRUE(chip.Requests().empty());
}

TEST_F(KestoUsbOnUsb, FailuresOfTheChipExitWithOne) {
  struct Case {
    const char* name;
    ChipOptions options;
    std::vector<std::string> arguments;
    const char* says;
  };
  const fs::path other = folder_ / "other.hex";
  std::string error;
  ASSERT_TRUE(ft232r::WriteHexImage(other, TestImage("um232r-module.hex"), "", error)) << error;
  ChipOptions writeFails;  // an update writes only the pairs that change: word 0x24 is the fifth pair's
  writeFails.failWriteAtWord = 0x24;
  ChipOptions productIdWriteFails;  // restore writes only the pairs of words that differ
  productIdWriteFails.failWriteAtWord = 2;
  ChipOptions clone;
  clone.keepsWrites = false;
  const Case cases[] = {
      {"update, write fails midway", writeFails, {"update"}, "FT_EE_Program - EEPROM write failed..."},
      {"restore, write fails midway",
       productIdWriteFails,
       {"restore", "--force", other.string()},
       "FT_WriteEE - EEPROM write failed..."},
      {"update, clone", clone, {"update"}, "FT_EE_Program - EEPROM write failed..."},
      {"restore, clone", clone, {"restore", "--force", other.string()}, "The device does not hold the restored image"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UsbTestbed bed;
    bed.Plug(KestoB(), c.options);
    const Outcome run = Kesto(c.arguments);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err << run.out;
  }
}

// A write that breaks off at word 0x24 (transfer error) or whose words from 0x24 on are lost (the
// backend's program checks what it wrote, so it fails as well): the JSON
// says what the device may hold, stderr names the backup and the restore command, and that command
// (no --force: the EEPROM no longer decodes) puts the chip back, writing only the pairs that differ.
TEST_F(KestoUsbOnUsb, AnUpdateThatBreaksOffIsNamedAndItsRestoreCommandPutsTheChipBack) {
  struct Case {
    const char* name;
    ChipOptions options;
    const char* outcome;
  };
  ChipOptions breaksOff;
  breaksOff.failWriteAtWord = 0x24;
  ChipOptions loses;
  loses.loseWritesFromWord = 0x24;
  for (const Case& c : {Case{"transfer error at word 0x24", breaksOff, "partial"},
                        Case{"writes from word 0x24 lost", loses, "partial"}}) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    const ft232r::Image original = KestoB();
    UsbTestbed bed;
    EmulatedFt232r& chip = bed.Plug(original, c.options);
    const Outcome update = Kesto({"update", "--json"});
    EXPECT_EQ(update.status, 1);
    const nlohmann::json device = nlohmann::json::parse(update.out)["devices"].at(0);
    EXPECT_EQ(device["outcome"], c.outcome);
    EXPECT_EQ(device["written"], false);
    const std::vector<fs::path> backups = BackupFiles(BackupsFolder());
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(device["backup"], backups[0].string());
    EXPECT_NE(update.err.find("to write it back: kesto-usb restore \"" + backups[0].string() + "\""), std::string::npos)
        << update.err;
    ASSERT_NE(chip.Eeprom(), original);
    EXPECT_NE(ft232r::Decode(chip.Eeprom()).status, FT_OK);

    chip.ClearRequestLog();
    const Outcome restore = Kesto({"restore", backups[0].string()});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(chip.Eeprom(), original);
    EXPECT_EQ(chip.CountRequests(kReadEeprom), 132u)
        << "64 words read before, 64 after, and the chip ID (0x43-0x44 and the 0x03-0x04 a wrapping EEPROM repeats)";
  }
}

std::vector<std::uint16_t> WrittenWords(const EmulatedFt232r& chip) {
  std::vector<std::uint16_t> words;
  for (const SetupPacket& setup : chip.Requests()) {
    if (setup.requestType == 0x40 && setup.request == kWriteEeprom) words.push_back(setup.index);
  }
  return words;
}

// An update writes the pairs of words that change, in word order, the checksum's last, between
// the 64 words read and the 64 read back: the serial number's pointer and length (word 9), its
// descriptor (from word 0x21) and the four factory bytes after it, which move with its length
// (7 characters for KESTO-A and KESTO-B, 9 for KESTO-LAB, where 8 were), the product id (word 2)
// where it changes, and the checksum (word 0x3f). Besides them: words 0x43-0x44 of the chip ID
// (0x03-0x04 come from the image read), the 3 commands before the first write, and one port reset.
TEST_F(KestoUsbOnUsb, AnUpdateWritesOnlyThePairsOfWordsThatChange) {
  struct Case {
    const char* name;
    std::uint16_t productId;
    const char* serialNumber;
    const char* model;
    std::vector<std::uint16_t> written;
    std::size_t transfers;
  };
  const Case cases[] = {
      {"KESTO-A",
       0x6001,
       "KA000123",
       "KESTO-A",
       {0x08, 0x09, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x3e, 0x3f},
       149},
      {"KESTO-B",
       0x7100,
       "KB000123",
       "KESTO-B",
       {0x02, 0x03, 0x08, 0x09, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x3e, 0x3f},
       151},
      {"KESTO-LAB",
       0x7101,
       "KL000123",
       "KESTO-LAB",
       {0x02, 0x03, 0x08, 0x09, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25,
        0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d, 0x3e, 0x3f},
       153},
      {"the product id only (the serial number is the model name)",
       0x7100,
       "KESTO-B",
       "KESTO-B",
       {0x02, 0x03, 0x3e, 0x3f},
       137},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ft232r::Image before = WithIdentity(TestImage("factory-a600eoe7.hex"), c.productId, c.serialNumber);
    UsbTestbed bed;
    EmulatedFt232r& chip = bed.Plug(before);
    const Outcome update = Kesto({"update"});
    EXPECT_EQ(update.status, 0) << update.out << update.err;
    EXPECT_EQ(chip.Eeprom(), WithIdentity(before, 0x6001, c.model));
    EXPECT_EQ(WrittenWords(chip), c.written);
    EXPECT_EQ(chip.CountRequests(kReadEeprom), 130u) << "every word read, and read back";
    EXPECT_EQ(chip.Requests().size(), c.transfers);
    EXPECT_EQ(chip.PortResets().size(), 1u);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}

// Cut off after its first pair (the product id) the chip keeps that pair alone, its checksum no
// longer fits, and the restore command puts it back by writing that pair again.
TEST_F(KestoUsbOnUsb, AnUpdateCutOffAfterItsFirstPairIsPutBackByRestore) {
  const ft232r::Image original = KestoB();
  ChipOptions cutOff;
  cutOff.failWriteAtWord = 0x08;
  EmulatedFt232r& chip = testbed.Plug(original, cutOff);
  const Outcome update = Kesto({"update", "--json"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(nlohmann::json::parse(update.out)["devices"].at(0)["outcome"], "partial") << update.out;
  EXPECT_EQ(WrittenWords(chip), (std::vector<std::uint16_t>{0x02, 0x03, 0x08}));
  ft232r::Image productIdOnly = original;
  productIdOnly[0x04] = 0x01;
  productIdOnly[0x05] = 0x60;
  ASSERT_EQ(chip.Eeprom(), productIdOnly);
  EXPECT_NE(ft232r::Decode(chip.Eeprom()).status, FT_OK);

  const std::vector<fs::path> backups = BackupFiles(BackupsFolder());
  ASSERT_EQ(backups.size(), 1u);
  chip.ClearRequestLog();
  const Outcome restore = Kesto({"restore", backups[0].string()});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(chip.Eeprom(), original);
  EXPECT_EQ(WrittenWords(chip), (std::vector<std::uint16_t>{0x02, 0x03}));
}

TEST_F(KestoUsbOnUsb, RestoreWritesOnlyThePairsOfWordsThatDifferAndNothingForTheImageHeld) {
  const ft232r::Image original = KestoB();
  EmulatedFt232r& chip = testbed.Plug(original);
  const fs::path same = folder_ / "same.hex";
  const fs::path serialOnly = folder_ / "serial.hex";
  std::string error;
  ASSERT_TRUE(ft232r::WriteHexImage(same, original, "", error)) << error;
  const ft232r::Image otherSerial = WithIdentity(original, 0x7100, "KB000124");
  ASSERT_TRUE(ft232r::WriteHexImage(serialOnly, otherSerial, "", error)) << error;

  const Outcome held = Kesto({"restore", same.string()});
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_NE(held.out.find("the device already holds this image"), std::string::npos) << held.out;
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
  EXPECT_EQ(Backups(), 0u);

  chip.ClearRequestLog();
  const Outcome forced = Kesto({"restore", "--force", serialOnly.string()});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(chip.Eeprom(), otherSerial);
  std::size_t differingPairs = 0;
  for (std::size_t pair = 0; pair < 32; ++pair) {
    if (!std::equal(&original[4 * pair], &original[4 * pair + 4], &otherSerial[4 * pair])) ++differingPairs;
  }
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 2 * differingPairs);
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 132u) << "and the chip ID's four words";
}

// Restore's read-back compare is its only check on this backend: a chip that loses the last word
// (the checksum) must fail it, naming the word; a read that fails part-way stops it before any
// backup or write; and the port is reset only after the verify reads.
TEST_F(KestoUsbOnUsb, RestoreChecksEveryWordReadsFirstAndResetsLast) {
  const ft232r::Image original = KestoB();
  const ft232r::Image updated = WithIdentity(original, 0x6001, "KESTO-B");
  const fs::path saved = folder_ / "saved.hex";
  std::string error;
  // A file that names no chip ID: the port it was saved from tells the unit (bus 1, port 1).
  ASSERT_TRUE(ft232r::WriteHexImage(saved, original, "Location 0x0011", error)) << error;
  {
    ChipOptions losesChecksum;
    losesChecksum.loseWritesFromWord = 63;
    UsbTestbed bed;
    bed.Plug(updated, losesChecksum);
    const Outcome run = Kesto({"restore", saved.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("EEPROM word 63 reads"), std::string::npos) << run.err;
  }
  {
    ChipOptions readFails;
    readFails.failReadAtWord = 5;
    UsbTestbed bed;
    EmulatedFt232r& chip = bed.Plug(updated, readFails);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    const Outcome run = Kesto({"restore", saved.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
    EXPECT_EQ(chip.Eeprom(), updated);
    EXPECT_EQ(Backups(), 0u);
  }
  UsbTestbed bed;
  EmulatedFt232r& chip = bed.Plug(updated);
  ASSERT_EQ(Kesto({"restore", saved.string()}).status, 0);
  ExpectOnePortResetAfterTheLastRead(chip);
}

// A Ctrl-C or SIGTERM that comes while the chip is written is held until the read-back compare
// has ended: the write completes, the outcome is printed, and kesto-usb exits with 130.
TEST_F(KestoUsbOnUsb, ASignalInTheMiddleOfAWriteIsActedOnAfterTheCompare) {
  const ft232r::Image original = KestoB();
  ChipOptions interrupted;
  interrupted.signalAtWriteOfWord = 0x24;
  interrupted.signal = SIGINT;
  EmulatedFt232r& chip = testbed.Plug(original, interrupted);
  const Outcome update = Kesto({"update", "--json"});
  EXPECT_EQ(update.status, 130) << update.err;
  EXPECT_EQ(nlohmann::json::parse(update.out)["devices"].at(0)["outcome"], "updated");
  EXPECT_EQ(chip.Eeprom(), WithIdentity(original, 0x6001, "KESTO-B"));
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 130u)
      << "read and verified in full, and the chip ID's words 0x43-0x44 (0x03-0x04 come from the image read)";
}

volatile std::sig_atomic_t passedOn = 0;
extern "C" void NotePassedOn(int signal) { passedOn = signal; }

// The hold lasts from the open until the outcome is printed and journaled: a signal during the
// port cycle that follows the write still gets both, and one during the read before the write
// means not one write transfer. A signal that escaped the hold reaches the handler set here.
TEST_F(KestoUsbOnUsb, ASignalIsHeldFromTheReadUntilTheJournalLine) {
  struct Case {
    const char* command;
    int readWord;  // the read of this word raises the signal; -1: the port reset does
    bool written;
  };
  const ft232r::Image original = KestoB();
  const fs::path journal = folder_ / "state" / "kesto-usb-update" / "journal.csv";
  const fs::path lab = folder_ / "lab.hex";
  std::string error;
  ASSERT_TRUE(ft232r::WriteHexImage(lab, WithIdentity(original, 0x7101, "KL9"), "another device", error)) << error;
  for (const Case& c :
       {Case{"update", -1, true}, Case{"restore", -1, true}, Case{"update", 3, false}, Case{"restore", 3, false}}) {
    SCOPED_TRACE(std::string(c.command) +
                 (c.written ? " with a signal at the port reset" : " with a signal at a read"));
    UsbTestbed bed;
    ChipOptions options;
    options.signal = SIGINT;
    options.signalAtReadOfWord = c.readWord;
    options.signalAtPortReset = c.readWord < 0;
    EmulatedFt232r& chip = bed.Plug(original, options);
    std::vector<std::string> arguments{c.command, "--json"};
    if (std::string(c.command) == "restore") arguments = {"restore", "--force", lab.string()};
    passedOn = 0;
    const auto previous = std::signal(SIGINT, NotePassedOn);
    const Outcome run = Kesto(arguments);
    std::signal(SIGINT, previous);
    EXPECT_EQ(passedOn, 0) << "the signal escaped the hold";
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    if (c.written) {
      EXPECT_EQ(chip.PortResets().size(), 1u);
      EXPECT_NE(chip.Eeprom(), original);
      std::ifstream journalFile(journal);
      const std::string lines{std::istreambuf_iterator<char>(journalFile), std::istreambuf_iterator<char>()};
      EXPECT_NE(lines.find(std::string(",kesto-usb,") + c.command + ",KB000123,0x7100,"), std::string::npos) << lines;
      EXPECT_NE(run.out.find(c.command == std::string("update") ? "\"updated\"" : "restored from"), std::string::npos)
          << run.out;
    } else {
      EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
      EXPECT_EQ(chip.Eeprom(), original);
      EXPECT_EQ(Backups(), 0u);
      EXPECT_FALSE(fs::exists(journal));
    }
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}

TEST_F(KestoUsbOnUsb, ABackupFolderThatCannotBeWrittenMeansNoWriteTransfer) {
  const ft232r::Image original = KestoB();
  EmulatedFt232r& chip = testbed.Plug(original);
  std::ofstream(folder_ / "state") << "a file where the folder should be";
  const Outcome update = Kesto({"update"});
  EXPECT_EQ(update.status, 1);
  EXPECT_NE(update.err.find("No backup of the EEPROM could be written to the folder"), std::string::npos) << update.err;
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
  EXPECT_EQ(chip.Eeprom(), original);
}

// kesto-usb watch on chips reached through libusb: each attached chip is handled once, a write
// that breaks off is that chip's outcome and the watch goes on, and the journal keeps each write.
TEST_F(KestoUsbOnUsb, WatchHandlesEachChipOnceAndAFailedWriteDoesNotStopIt) {
  EmulatedFt232r& fresh = testbed.Plug(KestoB(), {}, {1, "1"});
  EmulatedFt232r& done = testbed.Plug(WithIdentity(KestoB(), 0x6001, "KESTO-B"), {}, {1, "2"});
  ChipOptions breaksOff;
  breaksOff.failWriteAtWord = 0x24;
  EmulatedFt232r& broken = testbed.Plug(WithIdentity(KestoB(), 0x7101, "KL000001"), breaksOff, {1, "3"});
  const ft232r::Image doneBefore = done.Eeprom();
  const Outcome watch = Kesto({"watch", "--json", "--count", "3", "--interval", "10"});
  EXPECT_EQ(watch.status, 1) << watch.out << watch.err;
  std::istringstream lines(watch.out);
  std::vector<std::string> outcomes;
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find("\"outcome\":\"");
    if (at != std::string::npos) outcomes.push_back(line.substr(at + 11, line.find('"', at + 11) - at - 11));
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"updated", "updated-already", "partial"})) << watch.out;
  EXPECT_NE(watch.out.find("\"summary\":{\"devices\":3,\"updated\":1,\"updatedAlready\":1"), std::string::npos)
      << watch.out;
  EXPECT_EQ(ft232r::Decode(fresh.Eeprom()).decoded.strings.serialNumber, "KESTO-B");
  EXPECT_EQ(done.Eeprom(), doneBefore) << "updated already: no write";
  EXPECT_EQ(fresh.PortResets().size(), 1u);
  EXPECT_TRUE(broken.PortResets().empty());
  EXPECT_EQ(Backups(), 2u);
  const std::string text = JournalText();
  EXPECT_NE(text.find(",kesto-usb,watch,KB000123,0x7100,KESTO-B,0x6001,updated,"), std::string::npos) << text;
  EXPECT_NE(text.find(",kesto-usb,watch,KL000001,0x7101,KESTO-LAB,0x6001,partial,"), std::string::npos) << text;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// A chip whose listing (the strings the kernel keeps in sysfs) differs from what its EEPROM holds
// is one plug-in: with the chip beside it handled next, a watch that took the first for a new
// plug-in again would handle it twice.
struct ListingCase {
  const char* name;
  ft232r::Image image;
  bool updatedBefore;  // updated by an earlier run whose port reset failed: sysfs keeps the old strings
  const char* outcome;
};

// Named in test output by its name alone.
void PrintTo(const ListingCase& c, std::ostream* out) { *out << c.name; }

class WatchOverListingsOnUsb : public KestoUsbOnUsb, public testing::WithParamInterface<ListingCase> {};

TEST_P(WatchOverListingsOnUsb, EachChipIsHandledOnceWhateverItsListingSays) {
  ChipOptions options;
  if (GetParam().updatedBefore) options.resetError = EIO;
  testbed.Plug(GetParam().image, options, {1, "1"});
  testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB000999"), {}, {1, "2"});
  if (GetParam().updatedBefore) {
    const Outcome update = Kesto({"update", "--device", "0"});
    ASSERT_NE(update.out.find("outcome updated-replug"), std::string::npos) << update.out << update.err;
  }
  const Outcome watch = Kesto({"watch", "--json", "--count", "2", "--interval", "10"});
  EXPECT_EQ(watch.status, 0) << watch.out << watch.err;
  const std::vector<nlohmann::json> lines = JsonLines(watch.out);
  ASSERT_EQ(lines.size(), 4u) << watch.out;
  EXPECT_EQ(lines[1]["index"], 0);
  EXPECT_EQ(lines[1]["outcome"], GetParam().outcome) << lines[1].dump();
  EXPECT_EQ(lines[2]["serialNumberBefore"], "KB000999") << "the first chip taken for a new plug-in: " << lines[2];
  EXPECT_EQ(lines[3]["summary"]["devices"], 2);
}

INSTANTIATE_TEST_SUITE_P(
    Listings, WatchOverListingsOnUsb,
    testing::Values(ListingCase{"StaleAfterAnUpdateThatNeedsAReplug", KestoB(), true, "updated-already"},
                    ListingCase{"SerialNumberDisabled", WithSerialNumberDisabled(KestoB()), false, "updated"},
                    ListingCase{"SerialNumberHoldingAZero",
                                WithZeroInSerialNumber(WithIdentity(KestoB(), 0x1234, "XY000001"), 2), false,
                                "not-a-model"}),
    [](const testing::TestParamInfo<ListingCase>& info) { return std::string(info.param.name); });

// Why a chip was not updated is said in its own line, as it is handled.
struct ReasonCase {
  const char* name;
  ft232r::Image image;
  ChipOptions options;
  std::vector<std::string> said;
};

// Named in test output by its name alone.
void PrintTo(const ReasonCase& c, std::ostream* out) { *out << c.name; }

class WatchReasonsOnUsb : public KestoUsbOnUsb, public testing::WithParamInterface<ReasonCase> {};

TEST_P(WatchReasonsOnUsb, EachFailedChipsLineNamesItsReason) {
  for (const bool json : {true, false}) {
    // The same chip in the same port twice in one process: the advice is given for each line.
    EmulatedFt232r& chip = testbed.Plug(GetParam().image, GetParam().options, {1, "1"});
    std::vector<std::string> arguments{"watch", "--count", "1", "--interval", "10"};
    if (json) arguments.push_back("--json");
    const Outcome watch = Kesto(arguments);
    EXPECT_EQ(watch.status, 1) << watch.out << watch.err;
    std::istringstream printed(watch.out);
    std::string line;
    std::getline(printed, line);  // waiting
    std::getline(printed, line);
    const std::string reason = json ? nlohmann::json::parse(line)["message"].get<std::string>() : line;
    for (const std::string& text : GetParam().said) EXPECT_NE(reason.find(text), std::string::npos) << line;
    EXPECT_EQ(watch.err, "") << "nothing left over for the end";
    testbed.Unplug(chip);
  }
}

ft232r::Image WithBadChecksum(ft232r::Image image) {
  image[0x7E] ^= 0x01;
  return image;
}

ChipOptions HeldElsewhere() {
  ChipOptions options;
  options.claimedElsewhere = true;
  return options;
}

ChipOptions NotAnFt232r() {
  ChipOptions options;
  options.release = 0x0700;
  return options;
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, WatchReasonsOnUsb,
    testing::Values(ReasonCase{"HeldByAnotherProgram", KestoB(), HeldElsewhere(), {"in use by another program"}},
                    ReasonCase{"NotAnFt232r", KestoB(), NotAnFt232r(), {"is not an FT232R"}},
                    ReasonCase{"EepromThatDoesNotDecode",
                               WithBadChecksum(KestoB()),
                               {},
                               {"EEPROM does not decode: the checksum", "kesto-usb restore FILE",
                                "kesto-usb-update/backups"}}),
    [](const testing::TestParamInfo<ReasonCase>& info) { return std::string(info.param.name); });

// FTDI's own modules and cables keep the chip maker's manufacturer name with a description of
// their own: update --all and watch write the KESTO unit beside them and leave them byte for byte
// as they were, without a backup or a journal line, saying why; --include-generic writes them too.
struct ChipMakersProductsCase {
  const char* name;
  std::vector<std::string> arguments;
  bool json;
  bool includeGeneric;
};

// Named in test output by its name alone.
void PrintTo(const ChipMakersProductsCase& c, std::ostream* out) { *out << c.name; }

class ChipMakersProductsOnUsb : public KestoUsbOnUsb, public testing::WithParamInterface<ChipMakersProductsCase> {};

// A TTL-232R cable as FTDI programs it: the module's image with the cable's description and a
// serial number of its own.
ft232r::Image Ttl232rCable() {
  const ft232r::Image module = TestImage("um232r-module.hex");
  ft232r::Decoded decoded = DecodedOrFail(module);
  decoded.strings.description = "TTL232R-3V3";
  decoded.strings.serialNumber = "FTB6SPL4";
  const ft232r::EncodeResult encoded = ft232r::Encode(module, decoded.data, decoded.strings);
  EXPECT_EQ(encoded.status, FT_OK) << encoded.problem;
  return encoded.image;
}

// Each device's object by its serial number before, from update's JSON document or watch's lines.
std::map<std::string, nlohmann::json> ReportsBySerialNumber(const std::string& out, bool watch) {
  const std::vector<nlohmann::json> reports =
      watch ? JsonLines(out) : nlohmann::json::parse(out)["devices"].get<std::vector<nlohmann::json>>();
  std::map<std::string, nlohmann::json> bySerialNumber;
  for (const nlohmann::json& report : reports) {
    if (report.contains("serialNumberBefore")) bySerialNumber[report["serialNumberBefore"]] = report;
  }
  return bySerialNumber;
}

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

TEST_P(ChipMakersProductsOnUsb, OnlyTheKestoUnitIsWrittenUnlessGenericDevicesAreIncluded) {
  const ft232r::Image module = TestImage("um232r-module.hex");
  const ft232r::Image cable = Ttl232rCable();
  ASSERT_EQ(DecodedOrFail(module).strings.manufacturer, "FTDI");
  ASSERT_EQ(DecodedOrFail(cable).strings.manufacturer, "FTDI");
  EmulatedFt232r& moduleChip = testbed.Plug(module, {}, {1, "1"});
  EmulatedFt232r& unitChip = testbed.Plug(KestoB(), {}, {1, "2"});
  EmulatedFt232r& cableChip = testbed.Plug(cable, {}, {1, "3"});
  const Outcome run = Kesto(GetParam().arguments);
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  const bool watch = GetParam().arguments.front() == "watch";
  const std::vector<std::string> chipMakers{"FTGXSYWJ", "FTB6SPL4"};
  if (GetParam().json) {
    std::map<std::string, nlohmann::json> reports = ReportsBySerialNumber(run.out, watch);
    ASSERT_EQ(reports.size(), 3u) << run.out;
    EXPECT_EQ(reports["KB000123"]["outcome"], "updated") << run.out;
    for (const std::string& serialNumber : chipMakers) {
      const nlohmann::json& report = reports[serialNumber];
      EXPECT_EQ(report["outcome"], GetParam().includeGeneric ? "updated" : "generic-ft232r") << report;
      if (GetParam().includeGeneric) continue;
      EXPECT_EQ(report["message"], "generic FT232R (factory identity): left alone, so nothing was written") << report;
    }
  } else if (watch) {
    for (const std::string& serialNumber : chipMakers) {
      const std::string line = "serial number \"" + serialNumber + "\" -> \"" + serialNumber +
                               "\", product id 0x6001 -> 0x6001: generic FT232R (factory identity)\n";
      EXPECT_EQ(Occurrences(run.out, line), 1u) << line << run.out;
    }
  } else {
    EXPECT_EQ(Occurrences(run.out,
                          ": generic FT232R (factory identity) (product id 0x6001); nothing written "
                          "(--include-generic updates it)\n"),
              2u)
        << run.out;
  }

  EXPECT_EQ(unitChip.Eeprom(), WithIdentity(KestoB(), 0x6001, "KESTO-B"));
  const std::string journal = JournalText();
  EXPECT_NE(journal.find(",KB000123,0x7100,KESTO-B,0x6001,updated,"), std::string::npos) << journal;
  if (GetParam().includeGeneric) {
    EXPECT_EQ(moduleChip.Eeprom(), WithIdentity(module, 0x6001, "KESTO-A"));
    EXPECT_EQ(cableChip.Eeprom(), WithIdentity(cable, 0x6001, "KESTO-A"));
    EXPECT_EQ(Backups(), 3u);
    EXPECT_NE(journal.find(",FTGXSYWJ,0x6001,KESTO-A,0x6001,updated,"), std::string::npos) << journal;
    EXPECT_NE(journal.find(",FTB6SPL4,0x6001,KESTO-A,0x6001,updated,"), std::string::npos) << journal;
    return;
  }
  for (const EmulatedFt232r* chip : {&moduleChip, &cableChip}) {
    EXPECT_EQ(chip->CountRequests(kWriteEeprom), 0u);
    EXPECT_TRUE(chip->PortResets().empty());
  }
  EXPECT_EQ(moduleChip.Eeprom(), module);
  EXPECT_EQ(cableChip.Eeprom(), cable);
  EXPECT_EQ(Backups(), 1u) << "only the KESTO unit was written";
  EXPECT_EQ(journal.find("FTGXSYWJ"), std::string::npos) << journal;
  EXPECT_EQ(journal.find("FTB6SPL4"), std::string::npos) << journal;
}

INSTANTIATE_TEST_SUITE_P(
    BatchModes, ChipMakersProductsOnUsb,
    testing::Values(ChipMakersProductsCase{"UpdateAll", {"update", "--all", "--json"}, true, false},
                    ChipMakersProductsCase{"UpdateAllText", {"update", "--all"}, false, false},
                    ChipMakersProductsCase{
                        "Watch", {"watch", "--json", "--count", "3", "--interval", "10"}, true, false},
                    ChipMakersProductsCase{"WatchText", {"watch", "--count", "3", "--interval", "10"}, false, false},
                    ChipMakersProductsCase{
                        "UpdateAllIncludingGeneric", {"update", "--all", "--include-generic", "--json"}, true, true},
                    ChipMakersProductsCase{"WatchIncludingGeneric",
                                           {"watch", "--include-generic", "--json", "--count", "3", "--interval", "10"},
                                           true,
                                           true}),
    [](const testing::TestParamInfo<ChipMakersProductsCase>& info) { return std::string(info.param.name); });

// ---- kesto-usb watch while chips are plugged in and pulled out ----

extern "C" void IgnoreTerm(int) {}

// `kesto-usb watch --json` on a thread of its own; the test plugs chips in while it waits.
class WatchOnUsb : public KestoUsbOnUsb {
 protected:
  void SetUp() override {
    KestoUsbOnUsb::SetUp();
    previousTerm_ = std::signal(SIGTERM, IgnoreTerm);  // a stop sent after the watch ended does no harm
  }
  void TearDown() override {
    if (watch_.joinable()) {
      if (!ended_) std::raise(SIGTERM);
      watch_.join();
    }
    std::signal(SIGTERM, previousTerm_);
    KestoUsbOnUsb::TearDown();
  }

  void Start(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"watch", "--json"});
    watch_ = std::thread([this, arguments] {
      watchThread_ = static_cast<pid_t>(syscall(SYS_gettid));
      std::ostream out(&printed_), err(&errors_);
      status_ = RunKestoUsb(arguments, out, err);
      ended_ = true;
    });
  }
  // The object the watch printed as its line `number` (1 the first), once it printed it.
  nlohmann::json Line(std::size_t number) {
    const std::vector<std::string> lines = printed_.WaitFor(number);
    if (lines.size() < number) {
      ADD_FAILURE() << "the watch printed no line " << number << "; errors: " << Joined(errors_.Lines());
      return {};
    }
    return nlohmann::json::parse(lines[number - 1]);
  }
  // True once the watch's thread sleeps in poll() (the system call it is in, from /proc).
  bool BlockedInPoll() {
    const std::string file = "/proc/self/task/" + std::to_string(watchThread_.load()) + "/syscall";
    for (int tries = 0; tries < 1000; ++tries) {
      std::ifstream syscallFile(file);
      long number = -1;
      if (syscallFile >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  bool EndsWithin(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (ended_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ended_;
  }
  int Ended() {
    watch_.join();
    return status_;
  }
  static std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  }
  PrintedLines printed_, errors_;

 private:
  std::thread watch_;
  std::atomic<pid_t> watchThread_{0};
  std::atomic<bool> ended_{false};
  int status_ = -1;
  void (*previousTerm_)(int) = SIG_DFL;
};

TEST_F(WatchOnUsb, HearsEachChipAsItIsPluggedInAndHandlesItOncePerPlugIn) {
  Start({"--count", "5"});
  const nlohmann::json waiting = Line(1);
  EXPECT_EQ(waiting["plugEvents"], true) << waiting;
  EXPECT_FALSE(waiting.contains("intervalMs")) << "nothing is listed while no device comes or goes";

  EmulatedFt232r& first = testbed.Plug(KestoB(), {}, {1, "1"});
  EXPECT_EQ(Line(2)["outcome"], "updated");
  testbed.Plug(WithIdentity(KestoB(), 0x6001, "KESTO-B"), {}, {1, "2"});
  EXPECT_EQ(Line(3)["outcome"], "updated-already");

  ChipOptions pulledOut;
  pulledOut.unplugAtWriteOfWord = 0x24;
  EmulatedFt232r& lost = testbed.Plug(WithIdentity(KestoB(), 0x7101, "KL000001"), pulledOut, {1, "3"});
  const nlohmann::json partial = Line(4);
  EXPECT_EQ(partial["outcome"], "partial") << partial;
  EXPECT_EQ(partial["failed"], true);
  ASSERT_TRUE(partial["backup"].is_string()) << partial;
  EXPECT_TRUE(fs::exists(fs::path(partial["backup"].get<std::string>())));
  EXPECT_EQ(partial["index"], 2) << partial;  // the third chip plugged in, on port 3
  EXPECT_EQ(partial["restore"], "kesto-usb restore \"" + partial["backup"].get<std::string>() + "\"")
      << "the device as it was found" << partial;
  const ft232r::Image lostNow = lost.Eeprom();
  EXPECT_NE(lostNow, WithIdentity(KestoB(), 0x7101, "KL000001")) << "words before 0x24 were written";
  EXPECT_TRUE(
      std::equal(lostNow.begin() + 0x48, lostNow.end(), WithIdentity(KestoB(), 0x7101, "KL000001").begin() + 0x48))
      << "and none from 0x24 on";

  const ft232r::Image firstUpdated = first.Eeprom();
  testbed.Unplug(first);
  testbed.Plug(firstUpdated, {}, {1, "1"});
  EXPECT_EQ(Line(5)["outcome"], "updated-already") << "unplugged and plugged in again: a new plug-in";
  EXPECT_EQ(first.PortResets().size(), 1u) << "written once, in its first plug-in";

  testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB000777"), {}, {1, "4"});
  const nlohmann::json last = Line(6);
  EXPECT_EQ(last["outcome"], "updated") << last;
  EXPECT_EQ(last["serialNumberBefore"], "KB000777");

  EXPECT_EQ(Ended(), 1) << "one chip failed";
  const nlohmann::json summary = Line(7)["summary"];
  EXPECT_EQ(summary["devices"], 5) << summary;
  EXPECT_EQ(summary["updated"], 2);
  EXPECT_EQ(summary["updatedAlready"], 2);
  EXPECT_EQ(summary["failed"], 1);
  const std::string journal = JournalText();
  EXPECT_NE(journal.find(",kesto-usb,watch,KB000123,0x7100,KESTO-B,0x6001,updated,"), std::string::npos) << journal;
  EXPECT_NE(journal.find(",kesto-usb,watch,KL000001,0x7101,KESTO-LAB,0x6001,partial,"), std::string::npos) << journal;
  EXPECT_TRUE(testbed.UnhandledIoctls().empty());
}

TEST_F(WatchOnUsb, TwoChipsPluggedInAtOnceAreBothHandled) {
  Start({"--count", "2"});
  ASSERT_EQ(Line(1)["plugEvents"], true);
  EmulatedFt232r& one = testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB000001"), {}, {1, "1"});
  EmulatedFt232r& two = testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB000002"), {}, {2, "1"});
  std::set<std::string> before{Line(2)["serialNumberBefore"], Line(3)["serialNumberBefore"]};
  EXPECT_EQ(before, (std::set<std::string>{"KB000001", "KB000002"}));
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(ft232r::Decode(one.Eeprom()).decoded.strings.serialNumber, "KESTO-B");
  EXPECT_EQ(ft232r::Decode(two.Eeprom()).decoded.strings.serialNumber, "KESTO-B");
}

// Two chips whose serial numbers are disabled are listed alike: the second, plugged into the port
// of the first right after the first was written, is another chip all the same (its chip ID).
TEST_F(WatchOnUsb, AChipListedAsTheOneJustWrittenIsHandledToo) {
  Start({"--count", "2"});
  ASSERT_EQ(Line(1)["plugEvents"], true);
  EmulatedFt232r& first =
      testbed.Plug(WithSerialNumberDisabled(WithIdentity(KestoB(), 0x7100, "KB000001")), {}, {1, "1"});
  const nlohmann::json written = Line(2);
  ASSERT_EQ(written["outcome"], "updated") << written;
  testbed.Unplug(first);
  EmulatedFt232r& second =
      testbed.Plug(WithSerialNumberDisabled(WithIdentity(KestoB(), 0x7100, "KB000002")), {}, {1, "1"});
  const nlohmann::json next = Line(3);
  EXPECT_EQ(next["serialNumberBefore"], "KB000002") << next;
  EXPECT_EQ(next["location"], written["location"]);
  EXPECT_EQ(next["outcome"], "updated") << next;
  EXPECT_EQ(Ended(), 0);
  EXPECT_EQ(ft232r::Decode(second.Eeprom()).decoded.data.ProductID, 0x6001);
}

// Chips on root-hub ports 15 and 16, and two that differ only in their seventh port, have
// locations of their own: each is handled once, and the chip plugged in next is the next line.
// Disabled while it fails under load: now and then the chip on port 16, back from its port cycle,
// is taken for a new plug-in and listed as "updated-already" (nothing is written to it). The
// cause is not found yet; UsbBackendTest.EveryPortPathHasALocationOfItsOwn holds the locations.
TEST_F(WatchOnUsb, ChipsWhosePortsDifferBeyondTheVendorsNumberingAreEachHandledOnce) {
  Start({"--count", "5"});
  ASSERT_EQ(Line(1)["plugEvents"], true);
  std::set<std::string> expected;
  for (const std::string port : {"15", "16", "1.2.3.4.5.6.7", "1.2.3.4.5.6.8"}) {
    const std::string serial = "KB00" + std::to_string(expected.size());
    testbed.Plug(WithIdentity(KestoB(), 0x7100, serial), {}, {1, port});
    expected.insert(serial);
  }
  std::set<std::string> handled;
  std::set<std::uint32_t> locations;
  for (std::size_t line = 2; line <= 5; ++line) {
    const nlohmann::json device = Line(line);
    EXPECT_EQ(device["outcome"], "updated") << device;
    handled.insert(device["serialNumberBefore"].get<std::string>());
    locations.insert(device["location"].get<std::uint32_t>());
  }
  EXPECT_EQ(handled, expected);
  EXPECT_EQ(locations.size(), 4u);
  testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB000999"), {}, {1, "2"});
  const nlohmann::json next = Line(6);
  EXPECT_EQ(next["serialNumberBefore"], "KB000999") << "a chip handled before was taken for a new plug-in: " << next;
  EXPECT_EQ(Ended(), 0);
}

// A chip that failed is tried again once it was unplugged and plugged in again, even when both
// happen while the watch writes another chip: no listing shows its port empty, only the departure
// the watch heard tells the two plug-ins apart.
TEST_F(WatchOnUsb, AFailedChipRepluggedWhileAnotherIsWrittenIsTriedAgain) {
  Start({"--count", "3"});
  ASSERT_EQ(Line(1)["plugEvents"], true);
  ChipOptions refusesWrites;
  refusesWrites.failWriteAtWord = 2;  // the first word an update writes
  const ft232r::Image failing = WithIdentity(KestoB(), 0x7100, "KB000001");
  EmulatedFt232r& first = testbed.Plug(failing, refusesWrites, {1, "1"});
  const nlohmann::json failed = Line(2);
  ASSERT_EQ(failed["failed"], true) << failed;
  ASSERT_EQ(first.Eeprom(), failing) << "nothing reached it";

  EmulatedFt232r* replugged = nullptr;
  ChipOptions replugMeanwhile;
  replugMeanwhile.actAtWriteOfWord = 0x24;
  replugMeanwhile.act = [&] {
    testbed.Unplug(first);
    replugged = &testbed.Plug(failing, {}, {1, "1"});
  };
  testbed.Plug(WithIdentity(KestoB(), 0x7100, "KB000002"), replugMeanwhile, {1, "2"});
  const nlohmann::json other = Line(3);
  EXPECT_EQ(other["serialNumberBefore"], "KB000002") << other;
  EXPECT_EQ(other["outcome"], "updated") << other;
  const nlohmann::json retried = Line(4);
  ASSERT_TRUE(retried.is_object()) << "the replugged chip was not tried again";
  EXPECT_EQ(retried["serialNumberBefore"], "KB000001") << retried;
  EXPECT_EQ(retried["location"], failed["location"]);
  EXPECT_EQ(retried["outcome"], "updated") << retried;
  EXPECT_EQ(Ended(), 1) << "the first try failed";
  ASSERT_NE(replugged, nullptr);
  EXPECT_EQ(ft232r::Decode(replugged->Eeprom()).decoded.strings.serialNumber, "KESTO-B");
}

// The stop is raised on the test's thread: only the wake-up the signal handler leaves behind can
// end the watch's wait in poll() on its own thread.
TEST_F(WatchOnUsb, ASignalWhileItWaitsEndsItAtOnceWithItsSummary) {
  Start({});
  ASSERT_EQ(Line(1)["plugEvents"], true);
  ASSERT_TRUE(BlockedInPoll());
  std::raise(SIGTERM);
  if (!EndsWithin(std::chrono::seconds(10))) {
    ADD_FAILURE() << "the watch slept on after the signal";
    testbed.Plug(KestoB());  // a plug-in wakes it, and it ends once that device is handled
  }
  EXPECT_EQ(Ended(), kExitInterrupted) << "ended by a signal";
  const nlohmann::json summary = Line(2)["summary"];
  EXPECT_EQ(summary["devices"], 0) << summary;
}

}  // namespace
}  // namespace usbtest

namespace usbtest {
namespace {

ChipOptions WithChipId(std::uint16_t word44, int failWriteAtWord = -1) {
  ChipOptions options;
  options.chipIdWords = std::array<std::uint16_t, 2>{0x1234, word44};
  options.failWriteAtWord = failWriteAtWord;
  return options;
}

// Two units, chip IDs 0xbcb86b9c (port 1) and 0xbcb8699c (port 2). The write to the second breaks
// off: the restore command printed names no device and, pasted, finds the second by its chip ID and
// puts it back; named onto the first chip, restore refuses, naming both chip IDs.
TEST_F(KestoUsbOnUsb, ThePrintedRestoreCommandReachesOnlyTheChipItsBackupCameFrom) {
  const ft232r::Image first = WithIdentity(KestoB(), 0x6001, "KESTO-B");
  const ft232r::Image second = WithIdentity(KestoB(), 0x7100, "KB000124");
  EmulatedFt232r& firstChip = testbed.Plug(first, WithChipId(0x5678), {1, "1"});
  EmulatedFt232r& secondChip = testbed.Plug(second, WithChipId(0x5679, 0x24), {1, "2"});
  const Outcome update = Kesto({"update", "--device", "1"});
  EXPECT_EQ(update.status, 1);
  const std::vector<fs::path> backups = BackupFiles(BackupsFolder());
  ASSERT_EQ(backups.size(), 1u);
  const std::string command = "kesto-usb restore \"" + backups[0].string() + "\"";
  EXPECT_NE(update.err.find("to write it back: " + command), std::string::npos) << update.err;

  const Outcome ontoTheFirst = Kesto({"restore", "--device", "0", backups[0].string()});
  EXPECT_EQ(ontoTheFirst.status, 1);
  EXPECT_NE(ontoTheFirst.err.find("another chip (chip ID 0xbcb86b9c) than the unit's (chip ID 0xbcb8699c)"),
            std::string::npos)
      << ontoTheFirst.err;
  EXPECT_EQ(firstChip.Eeprom(), first);

  const Outcome pasted = Kesto({"restore", backups[0].string()});  // the command's words
  EXPECT_EQ(pasted.status, 0) << pasted.err;
  EXPECT_EQ(secondChip.Eeprom(), second);
  EXPECT_EQ(firstChip.Eeprom(), first);
}

// After both are updated they hold the same identity: the chip ID keeps one unit's backup off the
// other unless --force, also off a clone whose EEPROM wraps (it gives none): the backup's chip is
// attached elsewhere. Without --device restore finds the backup's own chip.
TEST_F(KestoUsbOnUsb, RestoreTellsTwoUpdatedUnitsApartByTheirChipIds) {
  const ft232r::Image first = KestoB();
  ChipOptions wraps;
  wraps.factoryWords = ChipOptions::FactoryWords::WrapsAt64Words;
  EmulatedFt232r& firstChip = testbed.Plug(first, WithChipId(0x5678), {1, "1"});
  EmulatedFt232r& secondChip = testbed.Plug(WithIdentity(first, 0x7100, "KB000124"), WithChipId(0x5679), {1, "2"});
  EmulatedFt232r& clone = testbed.Plug(WithIdentity(first, 0x7100, "KB000125"), wraps, {1, "3"});
  ASSERT_EQ(Kesto({"update", "--all"}).status, 0);
  fs::path firstBackup;
  for (const fs::path& backup : BackupFiles(BackupsFolder())) {
    if (backup.filename().string().starts_with("KB000123_")) firstBackup = backup;
  }
  ASSERT_FALSE(firstBackup.empty());
  const ft232r::Image updated = secondChip.Eeprom();
  const ft232r::Image cloneUpdated = clone.Eeprom();

  const Outcome refused = Kesto({"restore", "--device", "1", firstBackup.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("another chip (chip ID 0xbcb8699c) than the unit's (chip ID 0xbcb86b9c)"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(secondChip.Eeprom(), updated);

  const Outcome onTheClone = Kesto({"restore", "--device", "2", firstBackup.string()});
  EXPECT_EQ(onTheClone.status, 1) << onTheClone.out;
  EXPECT_NE(onTheClone.err.find("device 2 is another unit than the one the file was read from: the unit's chip (chip "
                                "ID 0xbcb86b9c) is device 0"),
            std::string::npos)
      << onTheClone.err;
  EXPECT_EQ(clone.Eeprom(), cloneUpdated);

  const Outcome forced = Kesto({"restore", "--force", "--device", "1", firstBackup.string()});
  EXPECT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(secondChip.Eeprom(), first);
  EXPECT_EQ(Kesto({"restore", firstBackup.string()}).status, 0) << "its own chip takes it";
  EXPECT_EQ(firstChip.Eeprom(), first);
}

// Two clones without chip IDs (EEPROMs that wrap): the first's write breaks off, the second is
// updated, and they are replugged into each other's ports. Nothing tells which one the backup's
// unit is while both are attached: restore refuses, names --force, writes nothing. Alone, the
// broken unit takes its backup.
TEST_F(KestoUsbOnUsb, AClonesBackupIsNeverWrittenOntoAnotherCloneReplugged) {
  ChipOptions breaks;
  breaks.factoryWords = ChipOptions::FactoryWords::WrapsAt64Words;
  breaks.failWriteAtWord = 0x24;  // the serial number's descriptor, which the update writes
  ChipOptions wraps;
  wraps.factoryWords = ChipOptions::FactoryWords::WrapsAt64Words;
  const ft232r::Image original = KestoB();
  EmulatedFt232r& brokenChip = testbed.Plug(original, breaks, {1, "1"});
  EmulatedFt232r& healthyChip = testbed.Plug(WithIdentity(original, 0x7100, "KB000124"), wraps, {1, "2"});
  EXPECT_EQ(Kesto({"update", "--all"}).status, 1);
  fs::path backup;
  for (const fs::path& file : BackupFiles(BackupsFolder())) {
    if (file.filename().string().starts_with("KB000123_")) backup = file;
  }
  ASSERT_FALSE(backup.empty());
  const ft232r::Image broken = brokenChip.Eeprom();
  const ft232r::Image healthy = healthyChip.Eeprom();
  ASSERT_NE(ft232r::Decode(broken).status, FT_OK);
  testbed.Unplug(brokenChip);
  testbed.Unplug(healthyChip);

  wraps.failWriteAtWord = -1;
  EmulatedFt232r& healthyAgain = testbed.Plug(healthy, wraps, {1, "1"});  // in the backup's port
  EmulatedFt232r& brokenAgain = testbed.Plug(broken, wraps, {1, "2"});
  for (const std::vector<std::string>& command : {std::vector<std::string>{"restore", backup.string()},
                                                  {"restore", "--device", "0", backup.string()},
                                                  {"restore", "--device", "1", backup.string()}}) {
    const Outcome refused = Kesto(command);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_NE(refused.err.find("could equally be the unit"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--force"), std::string::npos) << refused.err;
  }
  EXPECT_EQ(healthyAgain.Eeprom(), healthy);
  EXPECT_EQ(brokenAgain.Eeprom(), broken);

  testbed.Unplug(healthyAgain);
  const Outcome alone = Kesto({"restore", backup.string()});
  EXPECT_EQ(alone.status, 0) << alone.err;
  EXPECT_EQ(brokenAgain.Eeprom(), original);
}

}  // namespace
}  // namespace usbtest
