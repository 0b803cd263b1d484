// What kesto-usb prints about devices that hold unusual texts or cannot be read: JSON that always
// prints (never an abort after a write), text that cannot steer the terminal, EEPROMs that do not
// decode named as such with the way back, and a device another process holds open.
#include <gtest/gtest.h>

#include <algorithm>

#include "device/utf8_text.h"
#include "support/child_process.h"
#include "updater/cli/kesto_usb_fixture.h"
#include "updater/device_text.h"
#include "updater/device_update.h"
#include "updater/journal.h"

namespace {

using namespace kesto_usb_test;

// The advice names the program as the user starts it (on Windows the full path of kesto-usb.exe)
// with the device library it was given.
std::string RestoreFileCommand() {
  return utf8::FromUtf16(CommandLineProgram()) + " --library " +
         utf8::FromUtf16(ShellArgument(utf8::ToUtf16(kEmulatorLibrary))) + " restore FILE";
}

const fs::path kKestoUsbProgram = KESTO_USB_PROGRAM;

// The demo image with other manufacturer and description bytes (one byte per character).
ft232r::Image WithTexts(const std::string& manufacturer, const std::string& description) {
  const ft232r::Image image = ImageOf(kDemoImage);
  ft232r::Decoded decoded = DecodedOrFail(image);
  decoded.strings.manufacturer = manufacturer;
  decoded.strings.description = description;
  const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
  EXPECT_EQ(encoded.status, FT_OK) << encoded.problem;
  return encoded.image;
}

void RewriteChecksum(ft232r::Image& image) {
  const std::uint16_t checksum = ft232r::Checksum(image);
  image[0x7E] = checksum & 0xFF;
  image[0x7F] = checksum >> 8;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class KestoUsbOutput : public KestoUsbCommand {
 protected:
  fs::path WithTextsFile(const std::string& name, const std::string& manufacturer, const std::string& description) {
    return Variant(name, [&](ft232r::Image& image) { image = WithTexts(manufacturer, description); });
  }
};

TEST_F(KestoUsbOutput, AnEepromThatDoesNotDecodeIsListedWithWhyAndTheWayBack) {
  const struct {
    const char* name;
    std::function<void(ft232r::Image&)> change;
    const char* why;
  } cases[] = {
      {"bad checksum", [](ft232r::Image& image) { image[0x20] ^= 0x01; }, "the checksum is 0x"},
      {"blank", [](ft232r::Image& image) { image.fill(0xFF); }, "the EEPROM is blank"},
      {"another chip's layout",  // strings where an FT232B keeps them, inside the FT232R's option bytes
       [](ft232r::Image& image) {
         image[0x0E] = 0x94;
         RewriteChecksum(image);
       },
       "descriptor starts at 0x14"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach({kDemoImage, Variant("undecodable.hex", c.change)});
    const std::string problem = "the EEPROM does not decode: ";

    const Outcome text = Kesto({"list"});
    EXPECT_EQ(text.status, 0) << "every device was listed";
    EXPECT_TRUE(Has(text.out, "0: \"KESTO USB Interface\", serial number \"KB000123\"")) << text.out;
    const std::string row1 = text.out.substr(text.out.find("\n1: ") + 1);
    EXPECT_TRUE(
        Has(row1, "serial number \"\", manufacturer, ids, model and status unknown, chip ID 0xaa36b7d3: " + problem))
        << row1;
    EXPECT_FALSE(Has(row1, "?")) << row1;
    EXPECT_TRUE(Has(row1, c.why)) << row1;
    EXPECT_EQ(text.err.rfind("FT_EE_Read  - EEPROM ", 0), 0u) << "the read's box first: " << text.err;
    EXPECT_TRUE(Has(text.err, RestoreFileCommand())) << text.err;
    EXPECT_TRUE(Has(text.err, files::NameForMessage(BackupFolder()))) << text.err;

    const Outcome json = Kesto({"list", "--json"});
    EXPECT_EQ(json.status, 0);
    const Json devices = Json::parse(json.out)["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_TRUE(devices[0]["problem"].is_null());
    EXPECT_EQ(devices[1]["problem"].get<std::string>().rfind(problem, 0), 0u) << devices[1];
    EXPECT_TRUE(Has(devices[1]["problem"], c.why)) << devices[1];
    EXPECT_TRUE(devices[1]["manufacturer"].is_null());

    const Outcome show = Kesto({"show", "--device", "1"});
    EXPECT_EQ(show.status, 1) << "the image could not be read";
    EXPECT_TRUE(Has(show.out, "  image: none, " + problem)) << show.out;
    EXPECT_TRUE(Has(show.out, c.why)) << show.out;
    EXPECT_TRUE(Has(show.out, ft232r::HexLines(ImageOf(Device(1))))) << "the raw bytes as the device holds them";
    EXPECT_TRUE(Has(show.err, RestoreFileCommand())) << show.err;
    const Json shown = Json::parse(Kesto({"show", "--device", "1", "--json"}).out);
    EXPECT_TRUE(shown["image"].is_null());
    EXPECT_EQ(shown["problem"].get<std::string>().rfind(problem, 0), 0u) << shown;
  }
}

// A read that fails for another reason than the contents says which call failed, and no restore.
TEST_F(KestoUsbOutput, ListMarksADeviceItCouldNotOpenOrReadAndStillExitsZero) {
  const struct {
    const char* fault;
    const char* problem;
    const char* box;
  } cases[] = {
      // Each device is opened at its listed location.
      {"fail FT_OpenEx FT_DEVICE_NOT_OPENED once\n", "FT_Open failed (FT_DEVICE_NOT_OPENED)",
       "FT_OpenEx - Device not opened...\n"},
      {"fail FT_EE_Read FT_IO_ERROR once\n", "FT_EE_Read failed (FT_IO_ERROR)", "General IO error...\n"},
      {"fail FT_EE_Read FT_EEPROM_READ_FAILED once\n", "FT_EE_Read failed (FT_EEPROM_READ_FAILED)",
       "EEPROM read failed...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Attach({kDemoImage, kDemoImage}, c.fault);
    const Outcome list = Kesto({"list", "--json"});
    EXPECT_EQ(list.status, 0) << "both devices are listed";
    const Json devices = Json::parse(list.out)["devices"];
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0]["problem"], c.problem);
    EXPECT_EQ(devices[0]["serialNumber"], "KB000123") << "the listing's texts are still there";
    EXPECT_TRUE(devices[1]["problem"].is_null());
    EXPECT_TRUE(Has(list.err, c.box)) << list.err;
    EXPECT_FALSE(Has(list.err, " restore ")) << "the image is fine: " << list.err;
  }
  // Every other command fails with a failed call.
  Attach({kDemoImage}, "fail FT_Open FT_DEVICE_NOT_OPENED once\n");
  EXPECT_EQ(Kesto({"show"}).status, 1);
  Attach({kDemoImage}, "fail FT_EE_Read FT_IO_ERROR once\n");
  EXPECT_EQ(Kesto({"update"}).status, 1);
}

TEST_F(KestoUsbOutput, TextOutputEscapesControlCharactersAndQuotes) {
  const fs::path odd = WithTextsFile("odd.hex", "K\xC9STO", std::string("Evil\x1b[2J \"dev\"\nice\\ \x9b") + "1");
  Attach({odd, kDemoImage});
  const std::string description = R"("Evil\x1b[2J \"dev\"\x0aice\\ \u009b1")";
  const Outcome list = Kesto({"list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), 2) << "one line per device: " << list.out;
  EXPECT_EQ(list.out.rfind("0: " + description + ", serial number \"KB000123\", manufacturer \"K\xC3\x89STO\"", 0), 0u)
      << list.out;
  EXPECT_EQ(list.out.find('\x1b'), std::string::npos);

  const Outcome show = Kesto({"show"});
  ASSERT_EQ(show.status, 0) << show.err;
  EXPECT_TRUE(Has(show.out, "  description: " + description + "\n")) << show.out;
  EXPECT_TRUE(Has(show.out, "  manufacturer: \"K\xC3\x89STO\"\n")) << show.out;
  EXPECT_EQ(show.out.find('\x1b'), std::string::npos);
}

// No raw control byte: a C0 control other than the line ends, DEL, or a C1 control in UTF-8.
bool HoldsRawControl(const std::string& text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<unsigned char>(text[at]);
    if ((byte < 0x20 && byte != '\n' && byte != '\r') || byte == 0x7F) return true;
    if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) < 0xA0 &&
        static_cast<unsigned char>(text[at + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

// A clone chip that keeps nothing of the write, with a hostile serial number: every message that
// names it quotes it as the text output does, and neither the journal nor the backup holds a raw
// control byte.
TEST_F(KestoUsbOutput, EveryMessageQuotesADevicesSerialNumber) {
  for (const std::string& serial :
       {std::string("\x1b[2J\x1b]0;x\a"), std::string("<h1>KESTO</h1>"), std::string("K\"B\\\"1"),
        std::string("KB\x9b"
                    "1")}) {
    const std::string quoted = utf8::Quoted(Utf8OfDeviceText(serial), 64);
    SCOPED_TRACE(quoted);
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
    Attach({Variant("hostile.hex", [&](ft232r::Image& image) { image = WithIdentity(image, 0x7100, serial); })});
    ASSERT_EQ(Configure("device device0.hex clone\n"), 1u);
    const std::string kept = "it holds product id 0x7100 and serial number " + quoted + " after product id 0x6001";
    const Outcome update = Kesto({"update"});
    EXPECT_EQ(update.status, 1);
    EXPECT_TRUE(Has(update.err, kept)) << update.err;
    EXPECT_FALSE(HoldsRawControl(update.out + update.err)) << update.out << update.err;

    Configure("device device0.hex clone\n");
    const Outcome watch = Kesto({"watch", "--count", "1", "--interval", "10"});
    EXPECT_TRUE(Has(watch.out, kept)) << watch.out;
    EXPECT_FALSE(HoldsRawControl(watch.out + watch.err)) << watch.out << watch.err;

    const std::string journal = FileText(JournalFile());
    EXPECT_FALSE(HoldsRawControl(journal)) << journal;
    ASSERT_EQ(Backups().size(), 2u);
    for (const fs::path& backup : Backups()) {
      const std::string text = FileText(backup);
      EXPECT_FALSE(HoldsRawControl(text)) << text;
      EXPECT_TRUE(Has(text, "# Serial number " + quoted + ", product id 0x7100")) << text;
    }
    std::vector<JournalEntry> entries;
    std::string problem;
    ASSERT_TRUE(ReadJournal(JournalFile(), entries, problem)) << problem;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].serialBefore, Utf8OfDeviceText(serial)) << "the journal gives the text back as it was";
  }
}

// Every command that prints JSON, over a device whose texts are Latin-1 (É is 0xC9 on the device)
// and hold control characters: exit 0 and the texts as UTF-8.
TEST_F(KestoUsbOutput, JsonCarriesDeviceTextsAsUtf8) {
  const std::string manufacturer = "K\xC9STO";
  const std::string description = "Caf\xE9\x01\x7f";
  const fs::path latin1 = WithTextsFile("latin1.hex", manufacturer, description);
  const std::string manufacturerUtf8 = "K\xC3\x89STO";
  const std::string descriptionUtf8 = "Caf\xC3\xA9\x01\x7f";
  const struct {
    std::vector<std::string> arguments;
    std::function<void(const Json&)> check;
  } cases[] = {
      {{"list", "--json"},
       [&](const Json& json) {
         EXPECT_EQ(json["devices"][0]["manufacturer"], manufacturerUtf8);
         EXPECT_EQ(json["devices"][0]["description"], descriptionUtf8);
       }},
      {{"show", "--json"},
       [&](const Json& json) {
         EXPECT_EQ(json["image"]["manufacturer"], manufacturerUtf8);
         EXPECT_EQ(json["image"]["description"], descriptionUtf8);
       }},
      {{"update", "--dry-run", "--json"},
       [](const Json& json) { EXPECT_EQ(json["devices"][0]["serialNumberAfter"], "KESTO-B"); }},
      {{"update", "--json"},
       [](const Json& json) {
         EXPECT_EQ(json["devices"][0]["written"], true);
         EXPECT_EQ(json["devices"][0]["backup"].get<std::string>().find(files::NameForMessage(BackupFolder())), 0u);
       }},
  };
  Attach({latin1});
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    const Outcome run = Kesto(c.arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    Json json;
    ASSERT_NO_THROW(json = Json::parse(run.out)) << run.out;
    c.check(json);
  }
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.manufacturer, manufacturer) << "kept as it was";
}

#ifndef _WIN32
// A state folder whose name is not UTF-8: the device is programmed, then the report still prints,
// the byte replaced by U+FFFD, and the backup is where the folder says.
TEST_F(KestoUsbOutput, UpdateJsonPrintsWhenTheBackupPathIsNotUtf8) {
  SetEnvironment("XDG_STATE_HOME", (folder_ / "st\xff\xfe"
                                              "ate")
                                       .string());
  Attach({kDemoImage});
  const Outcome run = Kesto({"update", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  Json json;
  ASSERT_NO_THROW(json = Json::parse(run.out)) << run.out;
  EXPECT_EQ(json["devices"][0]["written"], true);
  const std::string backup = json["devices"][0]["backup"];
  EXPECT_TRUE(Has(backup, "/st\xEF\xBF\xBD")) << backup;
  EXPECT_TRUE(Has(backup, "ate/kesto-usb-update/backups/KB000123_7100_")) << backup;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(ImageOf(Backups().front()), ImageOf(kDemoImage));
}
#endif

// The device opened in this process; kesto-usb runs as a second process, as a user would start two.
class DeviceHeldOpen : public KestoUsbOutput {
 protected:
  template <typename Function>
  static Function Entry(const char* name) {
#ifdef _WIN32
    HMODULE library = LoadLibraryA(kEmulatorLibrary.c_str());
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
#else
    void* library = dlopen(kEmulatorLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
    return reinterpret_cast<Function>(dlsym(library, name));
#endif
  }

  ChildRun KestoProcess(const std::vector<std::string>& arguments, const std::string& name = "kesto") {
    std::vector<std::string> all{"--library", kEmulatorLibrary};
    all.insert(all.end(), arguments.begin(), arguments.end());
    return ChildProcess(kKestoUsbProgram, all, folder_, name).Wait();
  }
};

TEST_F(DeviceHeldOpen, ASecondProcessCannotOpenTheDeviceAndWritesNothing) {
  Attach({kDemoImage});
  const auto open = Entry<FT_STATUS(FTD2XX_API*)(int, FtHandle*)>("FT_Open");
  const auto close = Entry<FT_STATUS(FTD2XX_API*)(FtHandle)>("FT_Close");
  ASSERT_TRUE(open && close);
  FtHandle handle = nullptr;
  ASSERT_EQ(open(0, &handle), FT_OK);

  const ChildRun refused = KestoProcess({"update"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "FT_Open - Device not opened...\n");
  EXPECT_EQ(ImageOf(Device(0)), ImageOf(kDemoImage));
  EXPECT_TRUE(Backups().empty());
  const ChildRun listed = KestoProcess({"list", "--json"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Json::parse(listed.out)["devices"][0]["problem"], "FT_Open failed (FT_DEVICE_NOT_OPENED)");

  ASSERT_EQ(close(handle), FT_OK);
  const ChildRun updated = KestoProcess({"update"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(Backups().size(), 1u);
}

// Two updates started together: whichever opens second either finds the device open or finds it
// updated; the device is updated once, with one backup.
TEST_F(DeviceHeldOpen, TwoUpdatesAtOnceUpdateTheDeviceOnce) {
  Attach({kDemoImage});
  std::vector<std::string> arguments{"--library", kEmulatorLibrary, "update"};
  ChildProcess first(kKestoUsbProgram, arguments, folder_, "first");
  ChildProcess second(kKestoUsbProgram, arguments, folder_, "second");
  const ChildRun runs[] = {first.Wait(), second.Wait()};
  int wrote = 0;
  for (const ChildRun& run : runs) {
    wrote += Has(run.out, "-> \"KESTO-B\"") ? 1 : 0;
    if (run.status != 0) {
      EXPECT_EQ(run.err, "FT_Open - Device not opened...\n");
    }
  }
  EXPECT_EQ(wrote, 1) << runs[0].out << runs[1].out;
  EXPECT_EQ(Backups().size(), 1u);
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
}

}  // namespace
