// kesto-usb's commands over the emulated device library: what they print, the exit status, and
// what becomes of the devices' image files and the backups.
#include "updater/cli/kesto_usb_command.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "device/utf8_text.h"
#include "support/child_process.h"
#include "updater/cli/kesto_usb_fixture.h"
#include "updater/device_update.h"
#include "updater/journal.h"
#include "updater/signal_hold.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using namespace kesto_usb_test;

TEST_F(KestoUsbCommand, ListShowsEveryDeviceWithTheWindowsStatus) {
  Attach({kDemoImage, kImages / "um232r-module.hex"});
  const Outcome text = Kesto({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "0: \"KESTO USB Interface\", serial number \"KB000123\", manufacturer \"KESTO\", 0x0403:7100, model "
            "KESTO-B, chip ID 0xaa36f5d3: Not updated\n"
            "1: \"UM232R USB <-> Serial\", serial number \"FTGXSYWJ\", manufacturer \"FTDI\", 0x0403:6001, model "
            "KESTO-A, chip ID 0xaa36b7d3: Not updated; update --all and watch skip it: generic FT232R (factory "
            "identity)\n");

  const Outcome json = Kesto({"list", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(Json::parse(json.out)["schemaVersion"], 1);
  const Json devices = Json::parse(json.out)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[0], Json::parse(R"({"index":0,"description":"KESTO USB Interface","serialNumber":"KB000123",
              "manufacturer":"KESTO","vendorId":1027,"vendorIdHex":"0x0403","productId":28928,
              "productIdHex":"0x7100","model":"KESTO-B","chipId":"0xaa36f5d3","chipIdSharedWith":[],"status":"Not updated",
              "updated":false,"replugToShow":false,"batchSkip":null,"problem":null})"));
  EXPECT_EQ(devices[1]["index"], 1);
  EXPECT_TRUE(json.err.empty()) << json.err;
}

// Each device's texts are listed into the same buffers; a shorter serial number of even length
// carries no zero unit of its own, so what ends it is its zero byte, not the buffer's old bytes.
TEST_F(KestoUsbCommand, ListEndsEachTextAtItsOwnZeroByte) {
  const fs::path shortSerial =
      Variant("short-serial.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x7100, "AB12CD"); });
  Attach({kDemoImage, shortSerial});
  const Outcome text = Kesto({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("1: \"KESTO USB Interface\", serial number \"AB12CD\", manufacturer"), std::string::npos)
      << text.out;
  const Json devices = Json::parse(Kesto({"list", "--json"}).out)["devices"];
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["serialNumber"], "AB12CD");
}

TEST_F(KestoUsbCommand, ShowDecodesTheImageAndGivesItsRawBytes) {
  Attach({kDemoImage});
  const Outcome run = Kesto({"show", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json shown = Json::parse(run.out);
  const ft232r::Image image = ImageOf(kDemoImage);
  const ft232r::Decoded decoded = DecodedOrFail(image);
  EXPECT_EQ(shown["raw"], ft232r::HexLines(image));
  EXPECT_EQ(shown["image"]["serialNumber"], "KB000123");
  EXPECT_EQ(shown["image"]["productId"], 0x7100);
  EXPECT_EQ(shown["image"]["maxPowerMilliamperes"], decoded.data.MaxPower);
  EXPECT_EQ(shown["image"]["cbus"], Json::array({decoded.data.Cbus0, decoded.data.Cbus1, decoded.data.Cbus2,
                                                 decoded.data.Cbus3, decoded.data.Cbus4}));
  EXPECT_EQ(shown["image"]["invert"]["TXD"], decoded.data.InvertTXD != 0);

  const Outcome text = Kesto({"show"});
  EXPECT_EQ(text.status, 0);
  EXPECT_NE(text.out.find("  serialNumber: \"KB000123\"\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(ft232r::HexLines(image)), std::string::npos) << text.out;
  ASSERT_EQ(decoded.data.InvertTXD | decoded.data.InvertRXD | decoded.data.InvertRI, 0) << "the demo inverts no pin";
  EXPECT_NE(text.out.find("  invert: none\n"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("\n\n"), std::string::npos) << "no empty line: " << text.out;
}

// FTDI's own modules and cables keep the chip maker's manufacturer name with a description of their
// own: a batch leaves them alone, whatever the description, and says why.
TEST_F(KestoUsbCommand, UpdateAllLeavesTheChipMakersOwnModulesAndCablesAlone) {
  const fs::path cable = Variant("ttl232r-cable.hex", [](ft232r::Image& image) {
    ft232r::Decoded decoded = DecodedOrFail(image);
    decoded.data.ProductID = 0x6001;
    decoded.strings.manufacturer = "FTDI";
    decoded.strings.description = "TTL232R-3V3";
    decoded.strings.serialNumber = "FTB6SPL4";
    const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
    ASSERT_EQ(encoded.status, FT_OK) << encoded.problem;
    image = encoded.image;
  });
  Attach({kDemoImage, kImages / "um232r-module.hex", cable});
  const std::string module = FileText(Device(1));
  const std::string cableText = FileText(Device(2));
  const Outcome run = Kesto({"update", "--all", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Json devices = Json::parse(run.out)["devices"];
  ASSERT_EQ(devices.size(), 3u) << run.out;
  EXPECT_EQ(devices[0]["outcome"], "updated") << devices[0];
  for (std::size_t index : {1u, 2u}) {
    EXPECT_EQ(devices[index]["outcome"], "generic-ft232r") << devices[index];
    EXPECT_EQ(devices[index]["written"], false) << devices[index];
  }
  EXPECT_EQ(devices[1]["serialNumberAfter"], "FTGXSYWJ");
  EXPECT_EQ(devices[2]["serialNumberAfter"], "FTB6SPL4");
  EXPECT_EQ(FileText(Device(1)), module);
  EXPECT_EQ(FileText(Device(2)), cableText);
  EXPECT_EQ(Backups().size(), 1u) << "only the KESTO unit was written";
}

TEST_F(KestoUsbCommand, UpdateAllChangesEveryDeviceNotUpdatedAndTheNextListSaysSo) {
  Attach({kDemoImage, kImages / "um232r-module.hex"});  // no re-enumeration without the port cycle
  const Outcome run = Kesto({"update", "--all", "--include-generic"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("device 0: serial number \"KB000123\" -> \"KESTO-B\", product id 0x7100 -> 0x6001\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("device 1: serial number \"FTGXSYWJ\" -> \"KESTO-A\", product id 0x6001 -> 0x6001\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(1))).strings.serialNumber, "KESTO-A");
  EXPECT_EQ(Backups().size(), 2u);

  const Json devices = Json::parse(Kesto({"list", "--json"}).out)["devices"];
  EXPECT_EQ(devices[0]["status"], "Updated");
  EXPECT_EQ(devices[0]["model"], "KESTO-B") << "the model its serial number names";
  EXPECT_EQ(devices[1]["status"], "Updated");
  EXPECT_EQ(devices[1]["model"], "KESTO-A");
  const Outcome again = Kesto({"update", "--all", "--include-generic", "--json"});
  EXPECT_EQ(again.status, 0);
  const Json tried = Json::parse(again.out);
  EXPECT_EQ(tried["dryRun"], false);
  ASSERT_EQ(tried["devices"].size(), 2u) << "every device tried is in the JSON";
  for (const Json& device : tried["devices"]) {
    EXPECT_EQ(device["outcome"], "updated-already") << device;
    EXPECT_EQ(device["written"], false) << device;
  }
  EXPECT_EQ(Backups().size(), 2u) << "nothing to write, nothing backed up";
}

TEST_F(KestoUsbCommand, DryRunPrintsTheChangeAndWritesNothing) {
  Attach({kDemoImage, kImages / "um232r-module.hex"});
  const std::string before0 = FileText(Device(0));
  const std::string before1 = FileText(Device(1));
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"update", "--dry-run"},
        {"update", "--all", "-n", "--json"},
        {"restore", "--dry-run", "--force", (kImages / "factory-b001amjh.hex").string()}}) {
    const Outcome run = Kesto(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(arguments[0] == "update" && arguments.size() == 4 ? "\"dryRun\": true"
                                                                             : "dry run: nothing written"),
              std::string::npos)
        << run.out;
  }
  EXPECT_EQ(FileText(Device(0)), before0);
  EXPECT_EQ(FileText(Device(1)), before1);
  EXPECT_FALSE(fs::exists(BackupFolder()));
}

TEST_F(KestoUsbCommand, BackupUpdateRestoreGivesBackTheOriginalImage) {
  Attach({kImages / "um232r-module.hex"});
  const ft232r::Image original = ImageOf(Device(0));
  const fs::path saved = folder_ / "saved.hex";
  ASSERT_EQ(Kesto({"backup", saved.string()}).status, 0);
  EXPECT_EQ(ImageOf(saved), original);
  const Outcome again = Kesto({"backup", saved.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("saved.hex"), std::string::npos) << again.err;

  ASSERT_EQ(Kesto({"update"}).status, 0);
  ASSERT_NE(ImageOf(Device(0)), original);
  const Outcome restore = Kesto({"restore", saved.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  EXPECT_EQ(ImageOf(Device(0)), original);
  EXPECT_EQ(Backups().size(), 2u) << "one before the update, one before the restore";
  EXPECT_EQ(Json::parse(Kesto({"list", "--json"}).out)["devices"][0]["serialNumber"], "FTGXSYWJ")
      << "the restored identity is listed after the port cycle";

  // The backup the update made restores just as well.
  ASSERT_EQ(Kesto({"update"}).status, 0);
  ASSERT_EQ(Backups().size(), 3u);
  const fs::path updateBackup =
      Backups().front().filename().string().rfind("FTGXSYWJ", 0) == 0 ? Backups().front() : Backups().back();
  ASSERT_EQ(Kesto({"restore", updateBackup.string()}).status, 0);
  EXPECT_EQ(ImageOf(Device(0)), original);
}

TEST_F(KestoUsbCommand, BackupWhoseReadFailsPartWaySavesNothing) {
  Attach({kDemoImage}, "fail FT_ReadEE FT_EEPROM_READ_FAILED once after 5\n");
  const fs::path saved = folder_ / "saved.hex";
  const Outcome run = Kesto({"backup", saved.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "FT_ReadEE - EEPROM read failed...\n");
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(fs::exists(saved));
  for (const auto& entry : fs::directory_iterator(folder_)) {
    EXPECT_EQ(entry.path().filename().string().find("saved.hex"), std::string::npos) << entry.path();
  }
}

TEST_F(KestoUsbCommand, RestoreRefusesAFileThatDoesNotDecodeBeforeAnyWrite) {
  Attach({kDemoImage});
  const std::string before = FileText(Device(0));
  const struct {
    const char* name;
    fs::path file;
    const char* says;
  } cases[] = {
      {"bad checksum", Variant("corrupt.hex", [](ft232r::Image& image) { image[0x20] ^= 0x01; }), "the checksum is"},
      {"blank", Variant("blank.hex", [](ft232r::Image& image) { image.fill(0xFF); }), "blank"},
      {"wrong chip",  // strings where an FT232B keeps them, inside the FT232R's option bytes
       Variant("ft232b.hex",
               [](ft232r::Image& image) {
                 image[0x0E] = 0x94;
                 const std::uint16_t checksum = ft232r::Checksum(image);
                 image[0x7E] = checksum & 0xFF;
                 image[0x7F] = checksum >> 8;
               }),
       "descriptor"},
      {"missing", folder_ / "absent.hex", "absent.hex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome run = Kesto({"restore", c.file.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(FileText(Device(0)), before);
  }
  EXPECT_FALSE(fs::exists(BackupFolder()));
}

TEST_F(KestoUsbCommand, AWriteFailingMidwayIsAFailure) {
  Attach({kDemoImage}, "fail FT_WriteEE FT_EEPROM_WRITE_FAILED once after 10\n");
  ASSERT_EQ(Kesto({"update"}).status, 0);
  ASSERT_EQ(Backups().size(), 1u);
  const Outcome run = Kesto({"restore", Backups()[0].string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("FT_WriteEE - EEPROM write failed...\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("restored from"), std::string::npos) << run.out;

  Attach({kDemoImage}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once\n");
  const Outcome update = Kesto({"update"});
  EXPECT_EQ(update.status, 1);
  EXPECT_EQ(update.err, "FT_EE_Program - EEPROM write failed...\n");
}

TEST_F(KestoUsbCommand, ACloneChipThatKeepsNothingIsAFailure) {
  Attach({kDemoImage}, "");
  std::ofstream(folder_ / "emulation.conf", std::ios::trunc) << "device device0.hex clone\n";
  ASSERT_EQ(ReloadEmulation(), 1u);
  const Outcome update = Kesto({"update"});
  EXPECT_EQ(update.status, 1);
  EXPECT_NE(update.err.find("The device did not keep what was written to its EEPROM"), std::string::npos) << update.err;
  const Outcome restore = Kesto({"restore", "--force", (kImages / "um232r-module.hex").string()});
  EXPECT_EQ(restore.status, 1);
  EXPECT_NE(restore.err.find("The device does not hold the restored image: EEPROM word"), std::string::npos)
      << restore.err;
}

// update --json says what the device may hold; after a write that broke off, stderr names the
// backup and the command that writes it back, and that command puts the device back as it was.
TEST_F(KestoUsbCommand, UpdateJsonSaysWhatTheDeviceMayHold) {
  struct Case {
    const char* name;
    std::string extra;
    bool clone;
    const char* outcome;
    bool written;
    int status;  // a failed port cycle after a good write leaves the write standing
    bool restoreAdvice;
  };
  const Case cases[] = {
      {"updated", "", false, "updated", true, 0, false},
      {"port cycle fails", "fail FT_CyclePort FT_IO_ERROR once\n", false, "updated-replug", true, 0, false},
      {"program refused", "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once\n", false, "not-written", false, 1, false},
      {"program breaks off", "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 6\n", false, "partial", false, 1,
       true},
      {"clone", "", true, "not-kept", false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(BackupFolder(), ignored);
    Attach({kDemoImage}, c.extra);
    if (c.clone) {
      std::ofstream(folder_ / "emulation.conf", std::ios::trunc) << "device device0.hex clone\n";
      ASSERT_EQ(ReloadEmulation(), 1u);
    }
    const Outcome run = Kesto({"update", "--json"});
    EXPECT_EQ(run.status, c.status) << run.err;
    const Json device = Json::parse(run.out)["devices"].at(0);
    EXPECT_EQ(device["outcome"], c.outcome);
    EXPECT_EQ(device["written"], c.written);
    ASSERT_EQ(Backups().size(), 1u);
    EXPECT_EQ(device["backup"], Backups()[0].string()) << "the backup file, not its folder";
    const std::string command = PrintedRestoreCommand(Backups()[0]);
    EXPECT_EQ(run.err.find(command) != std::string::npos, c.restoreAdvice) << run.err;
    if (!c.restoreAdvice) continue;
    // The command as printed, without --force: the device's EEPROM need not decode.
    Attach({Device(0)});
    const Outcome restore = Kesto({"restore", Backups()[0].string()});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
  }
}

// The emulated library's FT_EE_Program writes as the libftdi backend does: only the pairs of words
// that change, in word order, so a write that breaks off after two words has written the product
// id's pair (words 2-3) and nothing else, and restore writes that pair back.
TEST_F(KestoUsbCommand, AnUpdateThatBreaksOffAfterItsFirstPairLeavesThatPairAlone) {
  Attach({kDemoImage}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 2\n");
  const Outcome update = Kesto({"update", "--json"});
  EXPECT_EQ(update.status, 1) << update.err;
  EXPECT_EQ(Json::parse(update.out)["devices"].at(0)["outcome"], "partial");
  ft232r::Image productIdOnly = ImageOf(kDemoImage);
  productIdOnly[0x04] = 0x01;
  productIdOnly[0x05] = 0x60;
  EXPECT_EQ(ImageOf(Device(0)), productIdOnly);
  ASSERT_EQ(Backups().size(), 1u);
  Attach({Device(0)});
  const Outcome restore = Kesto({"restore", Backups()[0].string()});
  EXPECT_EQ(restore.status, 0) << restore.err;
  EXPECT_NE(restore.out.find("1 of 64 words differ"), std::string::npos) << restore.out;  // word 3 is unchanged
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
}

// A port cycle that fails after a good write leaves the write standing: the command succeeds and
// says to replug the device, whichever command wrote it.
TEST_F(KestoUsbCommand, AFailedPortCycleAfterAGoodWriteIsNoFailure) {
  const struct {
    const char* command;
    std::vector<std::string> arguments;
    const char* said;
  } cases[] = {
      {"update", {"update"}, "device 0: outcome updated-replug\n"},
      {"restore", {"restore", "--force", (kImages / "um232r-module.hex").string()}, "device 0: restored from"},
      {"watch", {"watch", "--count", "1", "--interval", "10"}, ": updated-replug"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    Attach({kDemoImage}, "fail FT_CyclePort FT_IO_ERROR always\n");
    const Outcome run = Kesto(c.arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
    EXPECT_NE((run.out + run.err).find("FT_CyclePort - General IO error..."), std::string::npos) << run.err;
    EXPECT_NE((run.out + run.err).find("Unplug it and plug it in again"), std::string::npos) << run.err;
  }
}

// Every device a command tried is in its JSON, with its outcome, the reason as a code and the
// message a person sees on stderr: a device held by another program, an EEPROM that does not decode.
TEST_F(KestoUsbCommand, EveryDeviceTriedIsInTheJsonWithItsOutcomeAndReason) {
  const fs::path undecodable = Variant("undecodable.hex", [](ft232r::Image& image) { image[0x7e] ^= 0x01; });
  const struct {
    const char* name;
    fs::path image;
    const char* options;
    const char* reason;
    const char* said;
  } cases[] = {
      {"held by another program", kDemoImage, " in-use", "device-not-opened", "FT_OpenEx - Device not opened..."},
      {"EEPROM that does not decode", undecodable, "", "eeprom-does-not-decode", "FT_EE_Read  - EEPROM read failed..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach({kDemoImage, c.image});
    ASSERT_EQ(Configure("device device0.hex\ndevice device1.hex" + std::string(c.options) + "\n"), 2u);
    const Outcome update = Kesto({"update", "--all", "--json"});
    EXPECT_EQ(update.status, 1);
    const Json document = Json::parse(update.out);
    EXPECT_EQ(document["schemaVersion"], 1);
    ASSERT_EQ(document["devices"].size(), 2u) << update.out;
    EXPECT_EQ(document["devices"][0]["outcome"], "updated");
    EXPECT_EQ(document["devices"][0]["reason"], nullptr);
    EXPECT_EQ(document["devices"][0]["productIdBeforeHex"], "0x7100");
    const Json& failed = document["devices"][1];
    EXPECT_EQ(failed["index"], 1);
    EXPECT_EQ(failed["outcome"], "not-written");
    EXPECT_EQ(failed["reason"], c.reason);
    EXPECT_EQ(failed["written"], false);
    EXPECT_NE(failed["message"].get<std::string>().find(c.said), std::string::npos) << failed;
    EXPECT_NE(update.err.find(c.said), std::string::npos) << update.err;

    const Outcome again = Kesto({"update", "--all", "--json"});
    const Json already = Json::parse(again.out)["devices"][0];
    EXPECT_EQ(already["outcome"], "updated-already") << "a device updated already is tried too";
    EXPECT_EQ(already["productIdAfterHex"], "0x6001");

    const Outcome show = Kesto({"show", "--device", "1", "--json"});
    EXPECT_EQ(show.status, 1);
    const Json shown = Json::parse(show.out);
    EXPECT_EQ(shown["schemaVersion"], 1);
    EXPECT_EQ(shown["index"], 1);
    EXPECT_EQ(shown["reason"], c.reason);
    EXPECT_TRUE(shown["problem"].is_string()) << shown;
    EXPECT_EQ(shown["image"], nullptr);
  }
}

// An image that holds its new identity is not written again; the device needs a replug only when
// it is still listed with the identity it enumerated with before its update.
TEST_F(KestoUsbCommand, AnImageThatHoldsItsNewIdentityIsNotUpdatedAgain) {
  const fs::path updated =
      Variant("updated.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x6001, "Kesto-B"); });
  Attach({updated}, "fail FT_WriteEE FT_IO_ERROR always\nfail FT_EE_Program FT_IO_ERROR always\n");
  const Outcome listed = Kesto({"update"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "device 0: already updated (serial number \"Kesto-B\", product id 0x6001); nothing written\n");
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(updated));
  EXPECT_TRUE(Backups().empty());

  Attach({kDemoImage}, "fail FT_CyclePort FT_IO_ERROR once\n");
  ASSERT_NE(Kesto({"update"}).out.find("outcome updated-replug"), std::string::npos);
  const ft232r::Image written = ImageOf(Device(0));
  const Outcome stale = Kesto({"update"});
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_EQ(stale.out, "device 0: " + AlreadyUpdatedAdvice(u"KESTO-B") + "\n") << "still listed as KB000123";
  EXPECT_EQ(ImageOf(Device(0)), written);

  // A listing that cannot be asked for the serial number shows none: replugging is the advice.
  Attach({updated}, "fail FT_ListDevices FT_IO_ERROR always\nfail FT_EE_Program FT_IO_ERROR always\n");
  const Outcome unlisted = Kesto({"update"});
  EXPECT_EQ(unlisted.status, 0) << unlisted.err;
  EXPECT_EQ(unlisted.out, "device 0: " + AlreadyUpdatedAdvice(u"Kesto-B") + "\n");
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(updated));
}

// Where the EEPROM was read whole, the model and status are what it holds, and the row says when
// the listing still shows what the device enumerated with before.
TEST_F(KestoUsbCommand, ListTakesTheStatusFromTheEepromAndSaysWhenAReplugShowsIt) {
  const struct {
    const char* name;
    ft232r::Image image;
    bool updateFirst;
    const char* fault;
    const char* row;
    bool updated;
    bool replugToShow;
  } cases[] = {
      {"updated, its port cycle failed", ImageOf(kDemoImage), true, "fail FT_CyclePort FT_IO_ERROR once\n",
       "serial number \"KB000123\", manufacturer \"KESTO\", 0x0403:6001, model KESTO-B, chip ID 0xaa36f5d3: Updated "
       "(unplug and replug "
       "to show it)\n",
       true, true},
      {"serial number disabled", WithSerialNumberDisabled(ImageOf(kDemoImage)), false, "",
       "serial number \"\", manufacturer \"KESTO\", 0x0403:7100, model KESTO-B, chip ID 0xaa36f5d3: Not updated\n",
       false, false},
      {"serial number disabled, updated", WithSerialNumberDisabled(ImageOf(kDemoImage)), true, "",
       "serial number \"\", manufacturer \"KESTO\", 0x0403:6001, model KESTO-B, chip ID 0xaa36f5d3: Updated\n", true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = Variant("listed.hex", [&](ft232r::Image& bytes) { bytes = c.image; });
    Attach({image}, c.fault);
    if (c.updateFirst) {
      ASSERT_NE(Kesto({"update"}).out.find("outcome updated"), std::string::npos);
    }
    const Outcome text = Kesto({"list"});
    EXPECT_EQ(text.out, std::string("0: \"KESTO USB Interface\", ") + c.row);
    const Json device = Json::parse(Kesto({"list", "--json"}).out)["devices"][0];
    EXPECT_EQ(device["updated"], c.updated) << device;
    EXPECT_EQ(device["replugToShow"], c.replugToShow) << device;
    EXPECT_EQ(device["model"], "KESTO-B");
  }
}

// The one rule of what fits, in the dry runs and the update alike, said in words with the bytes
// needed and free; nothing is backed up or written when it does not fit.
//  - Manufacturer 21 characters (44 bytes), description 16 (34), serial number 4 (10): 88 of the 96
//    bytes for descriptors are taken, so a serial number may take 18 bytes; KESTO-LAB needs 20.
//  - The factory layout with serial number KL000001 (18 bytes, ending at 0x54) and a byte 0x55 at
//    0x7d: the descriptors would have room, but the bytes kept after them would be pushed into the
//    checksum word.
TEST_F(KestoUsbCommand, AModelNameThatDoesNotFitIsRefusedInWordsByTheDryRunAndTheUpdateAlike) {
  const auto crowded = [](ft232r::Image& image) {
    ft232r::Decoded decoded = DecodedOrFail(image);
    decoded.data.ProductID = 0x7101;
    decoded.strings = {"KESTO Instruments Ltd", "KL", "KESTO Lab Box 16", "KL01"};
    const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
    ASSERT_EQ(encoded.status, FT_OK) << encoded.problem;
    image = encoded.image;
  };
  const auto byteBeforeTheChecksum = [](ft232r::Image& image) {
    image = WithIdentity(ImageOf(kImages / "factory-a600eoe7.hex"), 0x7101, "KL000001");
    image[0x7d] = 0x55;
    const std::uint16_t checksum = ft232r::Checksum(image);
    image[0x7e] = static_cast<std::uint8_t>(checksum & 0xff);
    image[0x7f] = static_cast<std::uint8_t>(checksum >> 8);
  };
  const struct {
    const char* name;
    std::function<void(ft232r::Image&)> layout;
    std::string said;
  } cases[] = {
      {"descriptors full", crowded,
       "The model name \"KESTO-LAB\" does not fit into the device's EEPROM: as its serial number it needs 20 bytes, "
       "and beside the manufacturer and the description only 18 bytes are free. Nothing was written.\n"},
      {"byte 0x7d kept", byteBeforeTheChecksum,
       "The model name \"KESTO-LAB\" does not fit into the device's EEPROM: as its serial number it needs 20 bytes, "
       "and beside the manufacturer, the description and the 42 bytes kept after the strings (up to the checksum "
       "word at 0x7e) only 18 bytes are free. Nothing was written.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path image = Variant("layout.hex", c.layout);
    Attach({image});
    for (const char* dryRun : {"--dry-run", ""}) {
      SCOPED_TRACE(dryRun);
      std::vector<std::string> arguments{"update"};
      if (*dryRun) arguments.push_back(dryRun);
      const Outcome run = Kesto(arguments);
      EXPECT_EQ(run.status, 1) << run.out;
      EXPECT_EQ(run.err, c.said);
      EXPECT_EQ(run.out.find("outcome updated"), std::string::npos) << run.out;
      EXPECT_EQ(ImageOf(Device(0)), ImageOf(image));
      EXPECT_TRUE(Backups().empty()) << "refused before the backup";
    }
    const Outcome watch = Kesto({"watch", "--dry-run", "--count", "1", "--interval", "10"});
    EXPECT_EQ(watch.status, 1);
    EXPECT_NE(watch.out.find(": failed: " + c.said.substr(0, c.said.size() - 1)), std::string::npos) << watch.out;
  }
}

// Manufacturer 20 characters (42 bytes), description 16 (34), serial number 4 (10): 86 of the 96
// bytes for descriptors are taken, so the 20 bytes KESTO-LAB needs are free exactly.
TEST_F(KestoUsbCommand, AModelNameThatFitsExactlyIsWritten) {
  const fs::path exact = Variant("exact.hex", [](ft232r::Image& image) {
    ft232r::Decoded decoded = DecodedOrFail(image);
    decoded.data.ProductID = 0x7101;
    decoded.strings = {"KESTO Instruments Lt", "KL", "KESTO Lab Box 16", "KL01"};
    const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
    ASSERT_EQ(encoded.status, FT_OK) << encoded.problem;
    image = encoded.image;
  });
  Attach({exact});
  const Outcome dryRun = Kesto({"update", "--dry-run"});
  EXPECT_EQ(dryRun.status, 0) << dryRun.err;
  EXPECT_EQ(dryRun.out,
            "device 0: serial number \"KL01\" -> \"KESTO-LAB\", product id 0x7101 -> 0x6001 (dry run: nothing "
            "written)\n");
  const Outcome update = Kesto({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-LAB");
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.manufacturer, "KESTO Instruments Lt");
}

// A device index past the listing: the library's text, then how many devices there are.
TEST_F(KestoUsbCommand, ADeviceThatIsNotThereIsNamedWithHowManyAreAttached) {
  const struct {
    std::size_t attached;
    const char* device;
    const char* said;
  } cases[] = {
      {1, "99", "kesto-usb: there is no device 99: 1 device is attached, device 0.\n"},
      {3, "3", "kesto-usb: there is no device 3: 3 devices are attached, devices 0 to 2.\n"},
  };
  for (const auto& c : cases) {
    Attach(std::vector<fs::path>(c.attached, kDemoImage));
    const std::vector<std::vector<std::string>> commands{
        {"show"}, {"update"}, {"backup", (folder_ / "saved.hex").string()}, {"restore", kDemoImage.string()}};
    for (std::vector<std::string> command : commands) {
      SCOPED_TRACE(command[0] + " --device " + c.device);
      command.insert(command.begin() + 1, {"--device", c.device});
      const Outcome run = Kesto(command);
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(run.err, std::string("FT_Open - Device not found...\n") + c.said);
    }
  }
}

// A restore reads the device first and writes only what differs; an image the device holds
// already is not written at all (any write would fail here).
TEST_F(KestoUsbCommand, RestoreOfTheImageTheDeviceHoldsWritesNothing) {
  Attach({kDemoImage}, "fail FT_WriteEE FT_IO_ERROR always\n");
  const Outcome run = Kesto({"restore", kDemoImage.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "device 0: the device already holds this image; nothing written\n");
  EXPECT_TRUE(run.err.empty()) << run.err;
  EXPECT_TRUE(Backups().empty());
}

// Issue 17: a read that fails part-way must stop the restore before anything is backed up or written.
TEST_F(KestoUsbCommand, RestoreStopsWhenTheDeviceCannotBeRead) {
  Attach({kDemoImage}, "fail FT_ReadEE FT_EEPROM_READ_FAILED once after 5\n");
  const std::string before = FileText(Device(0));
  const fs::path other =
      Variant("other.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x6001, "KESTO-B"); });
  const Outcome run = Kesto({"restore", other.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "FT_ReadEE - EEPROM read failed...\n");
  EXPECT_EQ(FileText(Device(0)), before);
  EXPECT_TRUE(Backups().empty());
}

// Another device's backup is refused before any write, naming both identities; the device's own
// identity, the identity an update of the file writes at the location the backup names, or an
// EEPROM that does not decode let it in. Without a location (a file older than locations) the
// identity an update writes proves nothing: every updated unit of the model holds it.
TEST_F(KestoUsbCommand, RestoreRefusesAnotherDevicesFileUnlessForced) {
  struct Case {
    const char* name;
    std::uint16_t deviceProductId;
    const char* deviceSerial;
    std::uint16_t fileProductId;
    const char* fileSerial;
    bool allowed;
  };
  const Case cases[] = {
      {"another device's backup onto an updated KESTO-B", 0x6001, "KESTO-B", 0x7101, "KL009999", false},
      {"another serial number, same product id", 0x7100, "KB000124", 0x7100, "KB000123", false},
      {"the same serial number, another product id", 0x7101, "KB000123", 0x7100, "KB000123", false},
      {"the update's serial number without its product id", 0x7100, "KESTO-B", 0x7100, "KB000123", false},
      {"the file of an updated device onto an updated KESTO-A", 0x6001, "KESTO-A", 0x6001, "KESTO-B", false},
      {"the device's own identity", 0x7100, "KB000123", 0x7100, "KB000123", true},
      {"undoing the update", 0x6001, "kesto-b", 0x7100, "KB000123", true},
      {"undoing the update of a product id outside the table", 0x6001, "X1", 0x6010, "X1", true},
      {"undoing the update, a file without its location", 0x6001, "kesto-b", 0x7100, "KB000123", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(BackupFolder(), ignored);
    const fs::path device = Variant("device.hex", [&](ft232r::Image& image) {
      image = WithIdentity(image, c.deviceProductId, c.deviceSerial);
      image[0x0A] ^= 0x04;  // and an option differs, so there is something to write
      const std::uint16_t checksum = ft232r::Checksum(image);
      image[0x7E] = checksum & 0xFF;
      image[0x7F] = checksum >> 8;
    });
    const fs::path file = folder_ / "file.hex";
    std::string error;
    fs::remove(file);
    ASSERT_TRUE(ft232r::WriteHexImage(file, WithIdentity(ImageOf(kDemoImage), c.fileProductId, c.fileSerial),
                                      std::string(c.name).ends_with("without its location") ? "" : "Location 0x0111",
                                      error))
        << error;
    Attach({device});
    const Outcome run = Kesto({"restore", file.string()});
    EXPECT_EQ(run.status, c.allowed ? 0 : 1) << run.err;
    if (c.allowed) {
      EXPECT_EQ(ImageOf(Device(0)), ImageOf(file));
      continue;
    }
    char deviceIdentity[80];
    std::snprintf(deviceIdentity, sizeof deviceIdentity, "serial number \"%s\", product id 0x%04x", c.deviceSerial,
                  c.deviceProductId);
    EXPECT_NE(run.err.find(deviceIdentity), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--force"), std::string::npos) << run.err;
    EXPECT_EQ(ImageOf(Device(0)), ImageOf(device));
    EXPECT_TRUE(Backups().empty());
    const Outcome forced = Kesto({"restore", "--force", file.string()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(ImageOf(Device(0)), ImageOf(file));
    fs::remove_all(BackupFolder(), ignored);
  }
  // A device whose EEPROM does not decode takes any file without --force.
  const fs::path broken = Variant("broken.hex", [](ft232r::Image& image) { image[0x20] ^= 0x01; });
  const fs::path lab = Variant("lab.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x7101, "KL9"); });
  Attach({broken});
  EXPECT_EQ(Kesto({"restore", lab.string()}).status, 0);
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(lab));
}

#ifndef _WIN32
// A signal that comes while a device is written is held: the write and its read-back finish, the
// outcome is printed, then kesto-usb stops with 130 and writes no further device.
TEST_F(KestoUsbCommand, ASignalDuringAWriteIsActedOnAfterItWithExit130) {
  Attach({kDemoImage, kImages / "um232r-module.hex"}, "fail FT_EE_Program FT_OK once signal 2\n");
  const std::string secondBefore = FileText(Device(1));
  const Outcome update = Kesto({"update", "--all"});
  EXPECT_EQ(update.status, kExitInterrupted);
  EXPECT_NE(update.out.find("device 0: outcome updated\n"), std::string::npos) << update.out;
  EXPECT_EQ(update.out.find("device 1"), std::string::npos) << update.out;
  EXPECT_NE(update.err.find("interrupted (signal 2)"), std::string::npos) << update.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(FileText(Device(1)), secondBefore);

  const fs::path backup = Backups().at(0);
  Attach({Device(0)}, "fail FT_WriteEE FT_OK once after 1 signal 15\n");
  const Outcome restore = Kesto({"restore", backup.string()});
  EXPECT_EQ(restore.status, kExitInterrupted) << restore.err;
  EXPECT_NE(restore.out.find("restored from"), std::string::npos) << restore.out;
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
  struct sigaction term {};
  ASSERT_EQ(sigaction(SIGTERM, nullptr, &term), 0);
  EXPECT_EQ(term.sa_handler, SIG_DFL);
}

// update --all stopped by Ctrl-C while the second device is opened (at its location), after the
// first was written: the message counts every device of the command, not "nothing was written".
TEST_F(KestoUsbCommand, AnInterruptedUpdateOfAllDevicesCountsEachDevice) {
  Attach({kDemoImage, kDemoImage, kDemoImage}, "fail FT_OpenEx FT_OK once after 1 signal 2\n");
  const Outcome update = Kesto({"update", "--all"});
  EXPECT_EQ(update.status, kExitInterrupted) << update.err;
  EXPECT_NE(update.out.find("device 0: outcome updated\n"), std::string::npos) << update.out;
  EXPECT_EQ(update.err,
            "kesto-usb: interrupted (signal 2) while device 1 was opened or read, before its write began; no further "
            "device was written. Of the 3 devices attached, 1 was written (0) and 2 were not (1 and 2).\n");
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(ImageOf(Device(1)), ImageOf(kDemoImage));
  EXPECT_EQ(ImageOf(Device(2)), ImageOf(kDemoImage));
}

// Every --json run prints a JSON document, also one that fails before it reaches a device or the
// journal; update --json names each device's chip and, after a write that may have left part of
// itself, the command that writes the backup back.
TEST_F(KestoUsbCommand, EveryJsonRunPrintsADocumentAndUpdateNamesTheChipAndTheRestoreCommand) {
  const Outcome noLibrary = KestoWithoutLibrary({"--library", "/nonexistent/libftd2xx.so", "list", "--json"});
  EXPECT_EQ(noLibrary.status, kExitDeviceFailure);
  const Json failed = Json::parse(noLibrary.out);
  EXPECT_EQ(failed["schemaVersion"], 1);
  EXPECT_NE(failed["error"].get<std::string>().find("/nonexistent/libftd2xx.so could not be loaded"), std::string::npos)
      << noLibrary.out;
  fs::create_directories(fs::path(JournalFile()));
  const Outcome noJournal = KestoWithoutLibrary({"history", "--json"});
  EXPECT_EQ(noJournal.status, kExitDeviceFailure);
  EXPECT_EQ(Json::parse(noJournal.out)["error"],
            "the journal " + fs::path(JournalFile()).string() + " is a folder, not a regular file, so it is not read")
      << noJournal.out;
  fs::remove(fs::path(JournalFile()));

  Attach({kDemoImage, kDemoImage}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 20\n");
  const Outcome update = Kesto({"update", "--all", "--json"});
  const Json devices = Json::parse(update.out)["devices"];
  ASSERT_EQ(devices.size(), 2u) << update.out;
  EXPECT_EQ(devices[0]["outcome"], "partial");
  const std::string restore = devices[0]["restore"].get<std::string>();
  EXPECT_EQ(restore.rfind("kesto-usb --library ", 0), 0u) << restore;
  EXPECT_NE(restore.find(" restore "), std::string::npos) << restore;
  EXPECT_EQ(devices[1]["outcome"], "updated");
  EXPECT_TRUE(devices[1]["restore"].is_null());
  std::vector<JournalEntry> journal;
  std::string problem;
  ASSERT_TRUE(ReadJournal(fs::path(JournalFile()), journal, problem)) << problem;
  ASSERT_EQ(journal.size(), 2u);
  for (std::size_t device = 0; device < 2; ++device) {
    EXPECT_EQ(devices[device]["chipId"], journal[device].chipId) << devices[device].dump();
    EXPECT_EQ(journal[device].chipId.rfind("0x", 0), 0u) << journal[device].chipId;
  }
}

// Stopped while the first device's write failed: it is counted and named among those not written.
TEST_F(KestoUsbCommand, AnInterruptedUpdateOfAllDevicesCountsAFailedWriteAsNotWritten) {
  Attach({kDemoImage, kDemoImage, kDemoImage}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once signal 2\n");
  const Outcome update = Kesto({"update", "--all"});
  EXPECT_EQ(update.status, kExitInterrupted) << update.err;
  EXPECT_NE(update.out.find("device 0: outcome not-written\n"), std::string::npos) << update.out;
  EXPECT_NE(update.err.find("kesto-usb: interrupted (signal 2) during the update of device 0, which failed; no "
                            "further device was written. Of the 3 devices attached, 0 were written and 3 were not "
                            "(0, 1 and 2).\n"),
            std::string::npos)
      << update.err;
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
}

// A signal at any point of a restore's write or of its read-back compare waits for the outcome:
// "restored from", its journal line and the port cycle, then exit 130. kesto-usb runs as a
// process of its own, so that a signal it does not hold ends it and not the test.
TEST_F(KestoUsbCommand, ASignalDuringARestoreWaitsForItsOutcome) {
  const struct {
    const char* name;
    const char* fault;
    int signal;
  } cases[] = {
      {"Ctrl-C while a word is written", "fail FT_WriteEE FT_OK once after 1 signal 2\n", SIGINT},
      // 64 words are read before the write and 64 after it
      {"SIGTERM while the device is read back", "fail FT_ReadEE FT_OK once after 100 signal 15\n", SIGTERM},
      {"Ctrl-\\ while a word is written", "fail FT_WriteEE FT_OK once after 1 signal 3\n", SIGQUIT},
  };
  const fs::path updated =
      Variant("updated.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x6001, "KESTO-B"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    Attach({updated}, c.fault);
    const ChildRun run =
        ChildProcess(KESTO_USB_PROGRAM, {"--library", kEmulatorLibrary, "restore", "--force", kDemoImage.string()},
                     folder_, "restore")
            .Wait();
    EXPECT_EQ(run.status, kExitInterrupted) << run.out << run.err;
    EXPECT_NE(run.out.find("device 0: restored from " + files::NameForMessage(kDemoImage) + "\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("interrupted (signal " + std::to_string(c.signal) +
                           "); the write under way was finished and checked first."),
              std::string::npos)
        << run.err;
    EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
    std::vector<JournalEntry> journal;
    std::string problem;
    ASSERT_TRUE(ReadJournal(fs::path(JournalFile()), journal, problem)) << problem;
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].outcome, "restored") << "the port cycle made it enumerate again";
  }
}

// A failure reported before the signal does not hide it: the command still ends as interrupted,
// with 130 and the interrupted message, whatever failed first.
TEST_F(KestoUsbCommand, ASignalAfterAReportedFailureStillExits130) {
  const struct {
    const char* name;
    std::string config;
    std::vector<std::string> arguments;
  } cases[] = {
      {"update --all: device 0 held by another program, the signal during device 1's write",
       "device device0.hex in-use\ndevice device1.hex\nfail FT_EE_Program FT_OK once signal 2\n",
       {"update", "--all"}},
      {"restore: the signal during the write, whose fourth word then fails",
       "device device0.hex\nfail FT_WriteEE FT_OK once after 1 signal 2\nfail FT_WriteEE FT_EEPROM_WRITE_FAILED once "
       "after 2\n",
       {"restore", "--force", (kImages / "um232r-module.hex").string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach({kDemoImage, kDemoImage});
    ASSERT_GE(Configure(c.config), 1u);
    const Outcome run = Kesto(c.arguments);
    EXPECT_EQ(run.status, kExitInterrupted) << run.out << run.err;
    EXPECT_NE(run.err.find("kesto-usb: interrupted (signal 2)"), std::string::npos) << run.err;
  }
}

volatile std::sig_atomic_t passedOn = 0;
extern "C" void NotePassedOn(int signal) { passedOn = signal; }

// The hold lasts from before the device is opened until the outcome is printed and the journal
// keeps it. A signal during the port cycle still gets the outcome and its journal line; one during
// the open or the read means nothing is written. A signal that escaped the hold reaches the
// handler installed here instead of ending the test.
TEST_F(KestoUsbCommand, ASignalIsHeldFromTheOpenUntilTheOutcomeIsJournaled) {
  struct Case {
    const char* fault;
    const char* command;
    int signal;
    bool written;
    const char* printed;    // the outcome on stdout
    const char* journaled;  // the journal line's outcome; empty: no line
  };
  const Case cases[] = {
      {"fail FT_CyclePort FT_OK once signal 2", "update", SIGINT, true, "device 0: outcome updated\n", ",updated,"},
      {"fail FT_CyclePort FT_OK once signal 15", "restore", SIGTERM, true, "device 0: restored from", ",restored,"},
      // a failure reported after the signal leaves the exit status 130
      {"fail FT_EE_Program FT_OK once signal 2\nfail FT_CyclePort FT_IO_ERROR once", "update", SIGINT, true,
       "device 0: outcome updated-replug\n", ",updated-replug,"},
      {"fail FT_Open FT_OK once signal 2", "update", SIGINT, false, "", ""},
      {"fail FT_EE_Read FT_OK once signal 1", "update", SIGHUP, false, "", ""},
      {"fail FT_Open FT_OK once signal 2", "restore", SIGINT, false, "", ""},
      {"fail FT_ReadEE FT_OK once after 5 signal 15", "restore", SIGTERM, false, "", ""},
  };
  const fs::path lab = Variant("lab.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x7101, "KL9"); });
  const fs::path journal = folder_ / "state" / "kesto-usb-update" / "journal.csv";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " with " + c.fault);
    Attach({kDemoImage}, std::string(c.fault) + "\n");
    std::vector<std::string> arguments{c.command};
    if (std::string(c.command) == "restore") arguments.insert(arguments.end(), {"--force", lab.string()});
    passedOn = 0;
    const auto previous = std::signal(c.signal, NotePassedOn);
    const Outcome run = Kesto(arguments);
    std::signal(c.signal, previous);
    EXPECT_EQ(passedOn, 0) << "the signal escaped the hold";
    EXPECT_EQ(run.status, kExitInterrupted) << run.out << run.err;
    EXPECT_NE(run.err.find("interrupted (signal " + std::to_string(c.signal) + ")"), std::string::npos) << run.err;
    if (c.written) {
      EXPECT_NE(run.out.find(c.printed), std::string::npos) << run.out;
      EXPECT_NE(run.err.find("the write under way was finished and checked first"), std::string::npos) << run.err;
      EXPECT_NE(FileText(journal).find(c.journaled), std::string::npos) << FileText(journal);
      EXPECT_NE(ImageOf(Device(0)), ImageOf(kDemoImage));
    } else {
      EXPECT_NE(run.err.find("nothing was written to the device"), std::string::npos) << run.err;
      if (std::string(c.command) == "restore") {
        EXPECT_EQ(run.out, "") << "not even the words that differ";
      }
      EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
      EXPECT_TRUE(Backups().empty());
      EXPECT_FALSE(fs::exists(journal));
    }
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}
#endif

#ifndef _WIN32
// kesto-usb with the emulated library run by sh, so that the shell's ulimit and redirections apply
// to it as to a user's; "$0" is the program, "$@" its arguments.
ChildRun KestoInShell(const std::string& shellWords, const std::vector<std::string>& arguments,
                      const fs::path& scratch) {
  std::vector<std::string> words{"-c", shellWords + "; exec \"$0\" \"$@\"", KESTO_USB_PROGRAM, "--library",
                                 kEmulatorLibrary};
  words.insert(words.end(), arguments.begin(), arguments.end());
  return RunChild("/bin/sh", words, scratch);
}

// kesto-usb whose stderr (or stdout) is a pipe that nobody reads any more (its reader has gone);
// the other goes into a file. The exit status, 128 + the signal when a signal ended it, as a
// shell gives it.
ChildRun KestoWithReaderGone(int gone, const std::vector<std::string>& arguments, const fs::path& scratch) {
  const fs::path kept = scratch / "reader-gone.out";
  const pid_t child = fork();
  if (child == 0) {
    int ends[2];
    if (pipe(ends) != 0) _exit(120);
    close(ends[0]);
    dup2(ends[1], gone);
    const int file = open(kept.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(file, gone == 2 ? 1 : 2);
    std::signal(SIGPIPE, SIG_DFL);  // as a user's shell starts it (the commands run in this test ignore it)
    std::vector<std::string> words{KESTO_USB_PROGRAM, "--library", kEmulatorLibrary};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    execv(KESTO_USB_PROGRAM, argv.data());
    _exit(121);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ChildRun run;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
  (gone == 2 ? run.out : run.err) = FileText(kept);
  return run;
}

ChildRun KestoWithStderrGone(const std::vector<std::string>& arguments, const fs::path& scratch) {
  return KestoWithReaderGone(2, arguments, scratch);
}

// What would end the process in the middle of a write or its record, without a word: the journal
// line reaching the file-size limit (ulimit -f), a stderr whose reader has gone while the write
// breaks off. The outcome is printed, the journal keeps what it can, the status says what happened.
TEST_F(KestoUsbCommand, AFileSizeLimitOrAClosedStderrNeverCutsOffTheRecord) {
  Attach({kDemoImage});
  const fs::path journal = fs::path(JournalFile());
  fs::create_directories(journal.parent_path());
  JournalEntry earlier;
  earlier.time = "2026-12-15T08:07:43Z";
  earlier.serialBefore = "KB1";
  std::string full = JournalHeader();
  while (full.size() < 4096) full += JournalLine(earlier);
  std::ofstream(journal, std::ios::binary) << full;
  // dash counts ulimit -f in blocks of 512 bytes, bash in 1024: room for the backup, not the journal
  const ChildRun limited = KestoInShell("ulimit -f 3", {"update"}, folder_);
  EXPECT_EQ(limited.status, kExitDeviceFailure) << limited.out << limited.err;
  EXPECT_NE(limited.out.find("device 0: outcome updated\n"), std::string::npos) << limited.out;
  EXPECT_NE(limited.err.find(" could not be written: File too large. The write to the device was made (updated)"),
            std::string::npos)
      << limited.err;
  EXPECT_EQ(FileText(journal), full) << "no part of a line";
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");

  fs::remove(journal);
  Attach({kDemoImage}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 6\n");
  const ChildRun gone = KestoWithStderrGone({"update"}, folder_);
  EXPECT_EQ(gone.status, kExitDeviceFailure) << gone.out;
  EXPECT_NE(gone.out.find("device 0: outcome partial\n"), std::string::npos) << gone.out;
  EXPECT_NE(FileText(journal).find(",partial,"), std::string::npos) << FileText(journal);
}

// With no room for any file (ulimit -f 0) every write fails with its reason and leaves nothing
// behind: no backup, no half-written temporary beside it.
TEST_F(KestoUsbCommand, AFailedBackupLeavesNothingBehind) {
  const fs::path saved = folder_ / "saved" / "unit.hex";
  fs::create_directories(saved.parent_path());
  const struct {
    const char* name;
    std::vector<std::string> arguments;
  } cases[] = {
      {"update", {"update"}},
      {"restore", {"restore", "--force", (kImages / "factory-b001amjh.hex").string()}},
      {"backup", {"backup", saved.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach({kDemoImage});
    // (its stdout and stderr files cannot take a byte either: the status tells)
    const ChildRun run = KestoInShell("ulimit -f 0", c.arguments, folder_);
    EXPECT_EQ(run.status, kExitDeviceFailure);
    EXPECT_TRUE(Backups().empty()) << Backups().front();
    EXPECT_TRUE(fs::is_empty(saved.parent_path())) << fs::directory_iterator(saved.parent_path())->path();
    EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
  }
}

// An answer that cannot be written (a full disk) is a failure, said on stderr, not a success.
TEST_F(KestoUsbCommand, OutputThatCannotBeWrittenIsAFailure) {
  Attach({kDemoImage});
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"list", "--json"}, {"list"}, {"show"}, {"--version"}, {"--help"}, {"history"}}) {
    SCOPED_TRACE(arguments.front());
    const ChildRun run = KestoInShell("exec >/dev/full", arguments, folder_);
    EXPECT_EQ(run.status, kExitDeviceFailure) << run.err;
    EXPECT_EQ(run.err.rfind("kesto-usb: the output could not be written", 0), 0u) << run.err;
  }
}

// `kesto-usb update | true`: a command that writes keeps its write and its record, and fails
// saying that its output could not be written; one that only reads ends quietly, as git does.
TEST_F(KestoUsbCommand, AnOutputWhoseReaderHasGoneFailsAWriteAndEndsAReadQuietly) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    bool said;  // "the output could not be written" on stderr
    std::size_t journalLines;
  } cases[] = {
      {"update", {"update"}, 1, true, 1},
      {"restore", {"restore"}, 1, true, 2},  // the update's backup, which names its unit
      {"list", {"list"}, 128 + SIGPIPE, false, 2},
      {"show", {"show"}, 128 + SIGPIPE, false, 2},
      {"history", {"history"}, 128 + SIGPIPE, false, 2},
  };
  Attach({kDemoImage});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    if (arguments == std::vector<std::string>{"restore"}) {
      ASSERT_EQ(Backups().size(), 1u);
      arguments.push_back(Backups().front().string());
    }
    const ChildRun run = KestoWithReaderGone(1, arguments, folder_);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_EQ(run.err.find("kesto-usb: the output could not be written: ") != std::string::npos, c.said) << run.err;
    std::vector<JournalEntry> journal;
    std::string problem;
    ASSERT_TRUE(ReadJournal(fs::path(JournalFile()), journal, problem)) << problem;
    EXPECT_EQ(journal.size(), c.journalLines);
  }
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage)) << "updated, then restored";
}

// The restore command printed after a write that broke off is pasted into a shell as it stands:
// it names the device library and the device the write was made with, however odd their names:
// each character a shell takes in double quotes, one folder each, and all of them in one.
TEST_F(KestoUsbCommand, ThePrintedRestoreCommandWorksAsPasted) {
  for (const char* folder :
       {"lib $HOME", "lib \"q\"", "lib 'x'", "lib `y`", "lib \\\\ z", "lib !", "lib $HOME \"q\" 'x' `y` \\ !"}) {
    SCOPED_TRACE(folder);
    const fs::path odd = folder_ / folder;
    fs::create_directories(odd);
    const fs::path library = odd / "libftd2xx-emulated.so";
    fs::copy_file(kEmulatorLibrary, library);
    Attach({kImages / "um232r-module.hex", kDemoImage}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 6\n");
    const Outcome update = KestoWithoutLibrary({"--library", library.string(), "update", "--device", "1"});
    ASSERT_EQ(update.status, 1) << update.err;
    const std::string::size_type at = update.err.find("to write it back: ");
    ASSERT_NE(at, std::string::npos) << update.err;
    const std::string command = update.err.substr(at + 18, update.err.find('\n', at) - at - 18);
    EXPECT_NE(ImageOf(Device(1)), ImageOf(kDemoImage));
    const ChildRun pasted = Pasted(command);
    EXPECT_EQ(pasted.status, 0) << command << "\n" << pasted.out << pasted.err;
    EXPECT_EQ(ImageOf(Device(1)), ImageOf(kDemoImage)) << command;
    EXPECT_EQ(ImageOf(Device(0)), ImageOf(kImages / "um232r-module.hex"));
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}
#endif

TEST_F(KestoUsbCommand, ABackupFolderThatCannotBeWrittenStopsTheUpdate) {
  Attach({kDemoImage});
  const std::string before = FileText(Device(0));
  std::ofstream(folder_ / "state") << "a file where the folder should be";
  for (const char* command : {"update", "restore"}) {
    std::vector<std::string> arguments{command};
    if (std::string(command) == "restore") arguments.push_back((kImages / "factory-b001amjh.hex").string());
    if (std::string(command) == "restore") arguments.push_back("--force");
    const Outcome run = Kesto(arguments);
    EXPECT_EQ(run.status, 1) << command;
    EXPECT_EQ(run.err.rfind("No backup of the EEPROM could be written to the folder " +
                                files::NameForMessage(BackupFolder()) + ": ",
                            0),
              0u)
        << run.err;
    EXPECT_NE(run.err.find("Nothing was written to the device.\n"), std::string::npos) << run.err;
    EXPECT_EQ(FileText(Device(0)), before);
  }
}

TEST_F(KestoUsbCommand, FailedLibraryCallsAreReportedWithTheErrorBoxTexts) {
  Attach({kDemoImage}, "fail FT_ListDevices FT_IO_ERROR always\n");
  const Outcome list = Kesto({"list"});
  EXPECT_EQ(list.status, 1);
  EXPECT_EQ(list.err, "GetFTDeviceCount - General IO error...\n");
  const Outcome show = Kesto({"show", "--device", "3"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.err, "FT_Open - Device not found...\n");
}

// Each usage error exits 2 with one message in a user's words, never the parser's: which value an
// option needs, how many FILEs a command takes, an unknown command or option with the nearest one
// (also for one typed in other letter case).
TEST_F(KestoUsbCommand, WrongUsageExitsWithTwoAndSaysWhatIsWrongInWords) {
  struct Case {
    std::vector<std::string> arguments;
    const char* message;  // all of stderr
  };
  const std::string commands =
      "kesto-usb: the commands are list, show, update, backup, restore, watch, history, report, check, help";
  const std::vector<Case> cases = {
      {{},
       "kesto-usb: a command is required: list, show, update, backup, restore, watch, history, report, check, help "
       "(kesto-usb --help tells more)\n"},
      {{"lst"}, "kesto-usb: unknown command \"lst\"; did you mean list?\n"},
      {{"LIST"}, "kesto-usb: unknown command \"LIST\"; did you mean list?\n"},
      {{"Restore", "a.hex"}, "kesto-usb: unknown command \"Restore\"; did you mean restore?\n"},
      {{"histroy", "--json"}, "kesto-usb: unknown command \"histroy\"; did you mean history?\n"},
      {{"frobnicate"}, "kesto-usb: unknown command \"frobnicate\"\n"},
      {{"help", "lsit"},
       "kesto-usb: no command or help topic \"lsit\"; did you mean list?\n"
       "kesto-usb: the commands are list, show, update, backup, restore, watch, history, report, check, help; the "
       "topics "
       "exit-status, journal, json\n"},
      {{"help", "JSN"},
       "kesto-usb: no command or help topic \"JSN\"; did you mean json?\n"
       "kesto-usb: the commands are list, show, update, backup, restore, watch, history, report, check, help; the "
       "topics "
       "exit-status, journal, json\n"},
      {{"hist"}, "kesto-usb: unknown command \"hist\"; did you mean history?\n"},
      {{"help", "exit"},
       "kesto-usb: no command or help topic \"exit\"; did you mean exit-status?\n"
       "kesto-usb: the commands are list, show, update, backup, restore, watch, history, report, check, help; the "
       "topics exit-status, journal, json\n"},
      {{"history", "--chip"},
       "kesto-usb: --chip needs a chip ID, such as 0x1234abcd (list shows it) (kesto-usb help history shows the "
       "usage)\n"},
      {{"history", "--chip", "0x1", "--chip", "0x2"},
       "kesto-usb: --chip is given twice (kesto-usb help history shows the usage)\n"},
      {{"history", "--serial", "--json"},
       "kesto-usb: --serial needs a serial number, such as KB000123; \"--json\" is an option (a value that begins "
       "with - is written --serial=VALUE) (kesto-usb help history shows the usage)\n"},
      {{"update", "--device", "1", "-d", "2"},
       "kesto-usb: --device is given twice (kesto-usb help update shows the usage)\n"},
      {{"help", "list", "show"},
       "kesto-usb: help takes one COMMAND or topic; 2 were given (kesto-usb help help shows the usage)\n"},
      {{"list", "--jsn"},
       "kesto-usb: unknown option \"--jsn\"; did you mean --json? (kesto-usb help list shows the options)\n"},
      {{"list", "--JSON"},
       "kesto-usb: unknown option \"--JSON\"; did you mean --json? (kesto-usb help list shows the options)\n"},
      {{"list", "--frob"}, "kesto-usb: unknown option \"--frob\" (kesto-usb help list shows the options)\n"},
      {{"--frob", "list"}, "kesto-usb: unknown option \"--frob\" (kesto-usb help list shows the options)\n"},
      {{"--libary", "x.so", "list"},
       "kesto-usb: unknown option \"--libary\"; did you mean --library? (kesto-usb help list shows the options)\n"},
      {{"restore", "--forse", "file.hex"},
       "kesto-usb: unknown option \"--forse\"; did you mean --force? (kesto-usb help restore shows the options)\n"},
      {{"watch", "--intervall=20"},
       "kesto-usb: unknown option \"--intervall=20\"; did you mean --interval? (kesto-usb help watch shows the "
       "options)\n"},
      {{"list", "extra"}, "kesto-usb: list takes only options, not \"extra\" (kesto-usb help list shows the usage)\n"},
      {{"restore", "a.hex", "b.hex"},
       "kesto-usb: restore takes one FILE; 2 were given (kesto-usb help restore shows the usage)\n"},
      {{"backup", "a.hex", "b.hex", "c.hex"},
       "kesto-usb: backup takes one FILE; 3 were given (kesto-usb help backup shows the usage)\n"},
      {{"backup"}, "kesto-usb: backup takes one FILE; none was given (kesto-usb help backup shows the usage)\n"},
      {{"restore", "--dry-run"},
       "kesto-usb: restore takes one FILE; none was given (kesto-usb help restore shows the usage)\n"},
      {{"update", "--all", "--device", "1"},
       "kesto-usb: update takes --device N or --all, not both (kesto-usb help update shows the usage)\n"},
      {{"update", "--all", "--force"},
       "kesto-usb: update takes --force or --all, not both (kesto-usb help update shows the usage)\n"},
      {{"show", "--device"},
       "kesto-usb: --device needs a device number, such as 0 (kesto-usb help show shows the usage)\n"},
      {{"show", "--device", "abc"},
       "kesto-usb: --device needs a device number, such as 0; \"abc\" is not one (kesto-usb help show shows the "
       "usage)\n"},
      {{"show", "-d", "-1"},
       "kesto-usb: --device needs a device number, such as 0; \"-1\" is not one (kesto-usb help show shows the "
       "usage)\n"},
      {{"update", "--device", "4294967296"},
       "kesto-usb: --device needs a device number, such as 0; \"4294967296\" is not one (kesto-usb help update "
       "shows the usage)\n"},
      {{"watch", "--interval", "abc"},
       "kesto-usb: --interval needs a number of milliseconds from 10 to 60000, such as 250; \"abc\" is not one "
       "(kesto-usb help watch shows the usage)\n"},
      {{"watch", "--interval", "5"},
       "kesto-usb: --interval needs a number of milliseconds from 10 to 60000, such as 250; \"5\" is not one "
       "(kesto-usb help watch shows the usage)\n"},
      {{"watch", "--count", "0"},
       "kesto-usb: --count needs a number of devices from 1 to 1000000, such as 10; \"0\" is not one (kesto-usb "
       "help watch shows the usage)\n"},
      {{"watch", "--count"},
       "kesto-usb: --count needs a number of devices from 1 to 1000000, such as 10 (kesto-usb help watch shows "
       "the usage)\n"},
      {{"history", "--serial"},
       "kesto-usb: --serial needs a serial number, such as KB000123 (kesto-usb help history shows the usage)\n"},
      {{"list", "--library"},
       "kesto-usb: --library needs a device library file, such as ./libftd2xx.so (kesto-usb help list shows the "
       "usage)\n"},
      {{"list", "--json=abc"}, "kesto-usb: --json takes no value (kesto-usb help list shows the usage)\n"},
      // the beginning of update alone; three edits from list and from show alike; four from list
      {{"upd"}, "kesto-usb: unknown command \"upd\"; did you mean update?\n"},
      {{"stat"}, "kesto-usb: unknown command \"stat\"\n"},
      {{"zzzzlist"}, "kesto-usb: unknown command \"zzzzlist\"\n"},
  };
  for (const Case& c : cases) {
    const Outcome run = KestoWithoutLibrary(c.arguments);
    EXPECT_EQ(run.status, kExitUsage) << testing::PrintToString(c.arguments);
    std::string expected = c.message;
    if (expected.find("unknown command") != std::string::npos)
      expected += commands + " (kesto-usb --help tells more)\n";
    EXPECT_EQ(run.err, expected) << testing::PrintToString(c.arguments);
    EXPECT_EQ(run.out, "");
  }
}

// The program's help lists the commands and the topics of the reference; each topic holds its part
// once; each command's help is its usage, options, rules and examples, on one screen; all of it
// fits 80 columns where no terminal says otherwise.
TEST_F(KestoUsbCommand, HelpListsTheTopicsAndEachTopicHoldsItsPartOfTheReference) {
  const auto fits = [](const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 80) return "over 80 columns: " + line;
    }
    return std::string();
  };
  const Outcome help = KestoWithoutLibrary({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("  kesto-usb help exit-status  exit statuses, and where failures are reported\n"
                          "  kesto-usb help journal      backups and journal: folders, names, format\n"
                          "  kesto-usb help json         the text output's quoting and every --json field\n"),
            std::string::npos)
      << help.out;
  EXPECT_EQ(help.out.find("\"serialNumberBefore\""), std::string::npos) << "the reference is in the topics";
  EXPECT_EQ(fits(help.out), "");
  EXPECT_EQ(KestoWithoutLibrary({"help"}).out, help.out);
  const struct {
    const char* topic;
    std::vector<const char*> holds;
  } topics[] = {
      {"exit-status", {"Exit status:\n  0    success; also a write that stands", "130  interrupted", "stderr"}},
      {"journal", {"kesto-usb-update/backups", "journal.csv", "= + - @ or '", "RFC 4180"}},
      {"json", {"--json output", "\"serialNumberBefore\"", "\"raw\"", "\"updated-replug\"", "\"unreadableLines\""}},
  };
  for (const auto& t : topics) {
    const Outcome topic = KestoWithoutLibrary({"help", t.topic});
    EXPECT_EQ(topic.status, 0) << t.topic;
    for (const char* text : t.holds) EXPECT_NE(topic.out.find(text), std::string::npos) << t.topic << ": " << text;
    EXPECT_EQ(fits(topic.out), "") << t.topic;
    for (const auto& other : topics) {
      if (&other == &t) continue;
      EXPECT_EQ(topic.out.find(other.holds[0]), std::string::npos) << t.topic << " holds " << other.topic;
    }
  }
  for (const char* command : {"list", "show", "update", "backup", "restore", "watch", "history", "help"}) {
    const Outcome own = KestoWithoutLibrary({command, "--help"});
    EXPECT_EQ(own.status, 0) << command;
    EXPECT_NE(own.out.find(std::string("\nUsage: kesto-usb ") + command + " [OPTIONS]"), std::string::npos) << own.out;
    EXPECT_NE(own.out.find(std::string("\n  kesto-usb ") + command), std::string::npos) << "an example: " << own.out;
    EXPECT_EQ(own.out.find("\"serialNumberBefore\""), std::string::npos) << "the reference again: " << own.out;
    EXPECT_EQ(own.out.find("journal.csv"), std::string::npos) << own.out;
    EXPECT_LE(std::count(own.out.begin(), own.out.end(), '\n'), 30) << own.out;
    EXPECT_EQ(fits(own.out), "") << command;
    EXPECT_EQ(KestoWithoutLibrary({"help", command}).out, own.out) << command;
    EXPECT_EQ(KestoWithoutLibrary({"--library", "libftd2xx.so", "help", command}).out, own.out) << command;
  }
  EXPECT_NE(KestoWithoutLibrary({"restore", "--help"}).out.find("unless --force"), std::string::npos);
  const Outcome version = KestoWithoutLibrary({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("kesto-usb (KESTO USB Update) ", 0), 0u) << version.out;
}

TEST_F(KestoUsbCommand, ALibraryThatCannotBeLoadedIsNamed) {
  const std::string missing = (folder_ / "no-such-library").string();
  const Outcome run = KestoWithoutLibrary({"--library", missing, "list"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find(missing), std::string::npos) << run.err;
}

}  // namespace
