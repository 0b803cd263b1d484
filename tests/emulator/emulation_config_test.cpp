#include "emulator/emulation_config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace emulator {
namespace {

const std::filesystem::path kFolder = std::filesystem::path("some") / "folder";

Config Parsed(std::string_view text) {
  Config config;
  std::string error;
  EXPECT_TRUE(ParseConfig(text, "emulation.conf", kFolder, config, error)) << error;
  EXPECT_EQ(error, "");
  return config;
}

TEST(EmulationConfig, ReadsDevicesInOrderRelativeToTheConfigFolder) {
  const Config config = Parsed(
      "# two devices\n"
      "device demo.hex\n"
      "\n"
      "   device \"other image.hex\" clone   # a clone chip\n");
  ASSERT_EQ(config.devices.size(), 2u);
  EXPECT_EQ(config.devices[0].image, kFolder / "demo.hex");
  EXPECT_FALSE(config.devices[0].clone);
  EXPECT_EQ(config.devices[0].line, 2);
  EXPECT_EQ(config.devices[1].image, kFolder / "other image.hex");
  EXPECT_TRUE(config.devices[1].clone);
  EXPECT_EQ(config.devices[1].line, 4);
  EXPECT_FALSE(config.reenumerateAfterProgram);
  EXPECT_TRUE(config.faults.empty());
}

TEST(EmulationConfig, ACallLogIsNamedRelativeToTheConfigFolder) {
  EXPECT_EQ(Parsed("device demo.hex\n").callLog, std::filesystem::path()) << "no log unless named";
  EXPECT_EQ(Parsed("call-log \"the calls.txt\"\n").callLog, kFolder / "the calls.txt");
}

TEST(EmulationConfig, AbsoluteImagePathStaysAsGiven) {
  const std::filesystem::path absolute = std::filesystem::current_path() / "x.hex";
  const Config config = Parsed("device \"" + absolute.string() + "\"\r\n");
  ASSERT_EQ(config.devices.size(), 1u);
  EXPECT_EQ(config.devices[0].image, absolute);
}

TEST(EmulationConfig, ReadsSwitchAndFaultsInFileOrder) {
  const Config config = Parsed(
      "reenumerate-after-program\r\n"
      "fail FT_Open 4 once\r\n"
      "fail FT_EE_Program FT_EEPROM_WRITE_FAILED always\r\n"
      "fail FT_ListDevices 0x11 once\n"
      "fail FT_Close 0 always\n"
      "fail FT_EE_Read 4294967295 once\n"
      "fail FT_WriteEE FT_IO_ERROR once after 20\n"
      "fail FT_CyclePort 4 always after 0\n"
      "fail FT_ReadEE 11 once\n"
      "fail FT_EE_Program 12 once after 1 words 20\n"
      "fail FT_EE_Program 12 always words 0\n"
      "fail FT_WriteEE 0 once after 3 signal 15");
  EXPECT_TRUE(config.reenumerateAfterProgram);
  ASSERT_EQ(config.faults.size(), 11u);
  const Fault expected[] = {{Entry::Open, FT_IO_ERROR, false},
                            {Entry::EeProgram, FT_EEPROM_WRITE_FAILED, true},
                            {Entry::ListDevices, FT_OTHER_ERROR, false},
                            {Entry::Close, FT_OK, true},
                            {Entry::EeRead, 0xFFFFFFFFu, false},
                            {Entry::WriteEe, FT_IO_ERROR, false, 20},
                            {Entry::CyclePort, FT_IO_ERROR, true, 0},
                            {Entry::ReadEe, FT_EEPROM_READ_FAILED, false},
                            {Entry::EeProgram, FT_EEPROM_WRITE_FAILED, false, 1, 20},
                            {Entry::EeProgram, FT_EEPROM_WRITE_FAILED, true, 0, 0},
                            {Entry::WriteEe, FT_OK, false, 3, 0, 15}};
  for (std::size_t i = 0; i < config.faults.size(); ++i) {
    EXPECT_EQ(config.faults[i].entry, expected[i].entry) << i;
    EXPECT_EQ(config.faults[i].status, expected[i].status) << i;
    EXPECT_EQ(config.faults[i].always, expected[i].always) << i;
    EXPECT_EQ(config.faults[i].after, expected[i].after) << i;
    EXPECT_EQ(config.faults[i].words, expected[i].words) << i;
    EXPECT_EQ(config.faults[i].signal, expected[i].signal) << i;
  }
}

TEST(EmulationConfig, ReadsEachDevicesPlugScheduleAndPort) {
  const Config config = Parsed(
      "device a.hex\n"
      "device b.hex plug-at 3 unplug-at 6 clone\n"
      "device c.hex location 0x211 unplug-after-writes 20 in-use\n"
      "device d.hex unplug-at-open 2\n"
      "device e.hex present-while plugged/e\n");
  ASSERT_EQ(config.devices.size(), 5u);
  EXPECT_EQ(config.devices[0].location, kFirstLocation);
  EXPECT_EQ(config.devices[0].plugAt, 0u);
  EXPECT_EQ(config.devices[0].unplugAt, 0u);
  EXPECT_EQ(config.devices[1].location, kFirstLocation + 1);
  EXPECT_EQ(config.devices[1].plugAt, 3u);
  EXPECT_EQ(config.devices[1].unplugAt, 6u);
  EXPECT_TRUE(config.devices[1].clone);
  EXPECT_EQ(config.devices[2].location, 0x211u);
  EXPECT_EQ(config.devices[2].unplugAfterWrites, 20u);
  EXPECT_TRUE(config.devices[2].inUse);
  EXPECT_FALSE(config.devices[3].inUse);
  EXPECT_EQ(config.devices[2].unplugAtOpen, 0u);
  EXPECT_EQ(config.devices[3].unplugAtOpen, 2u);
  EXPECT_EQ(config.devices[3].location, kFirstLocation + 3);
  EXPECT_TRUE(config.devices[3].presentWhile.empty());
  EXPECT_EQ(config.devices[4].presentWhile, kFolder / "plugged/e");
}

TEST(EmulationConfig, EachDeviceHasAChipIdOfItsOwnUnlessTold) {
  const Config config = Parsed(
      "device a.hex\n"
      "device b.hex\n"
      "device c.hex chip-id 0x1234 0x5678\n"
      "device d.hex chip-id blank\n"
      "device e.hex clone\n"
      "device f.hex chip-id 0xBEEF 1 clone\n"
      "device g.hex chip-id wraps\n");
  ASSERT_EQ(config.devices.size(), 7u);
  using Words = std::array<std::uint16_t, 2>;
  const struct {
    ChipId kind;
    Words words;
  } expected[] = {{ChipId::Words, {0x4B55, 0x0101}},
                  {ChipId::Words, {0x4B55, 0x0102}},
                  {ChipId::Words, {0x1234, 0x5678}},
                  {ChipId::Blank, {}},
                  {ChipId::Wraps, {}},
                  {ChipId::Words, {0xBEEF, 0x0001}},
                  {ChipId::Wraps, {}}};
  for (std::size_t at = 0; at < std::size(expected); ++at) {
    EXPECT_EQ(config.devices[at].chipId, expected[at].kind) << at;
    if (expected[at].kind == ChipId::Words) {
      EXPECT_EQ(config.devices[at].chipIdWords, expected[at].words) << at;
    }
  }
}

TEST(EmulationConfig, EmptyTextMeansNoDevices) {
  const Config config = Parsed("");
  EXPECT_TRUE(config.devices.empty());
  EXPECT_TRUE(config.faults.empty());
}

struct Malformed {
  std::string_view text;
  const char* error;
};

class MalformedConfig : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedConfig, NamesFileAndLineAndKeepsNothing) {
  Config config;
  config.reenumerateAfterProgram = true;
  config.devices.push_back({});
  std::string error;
  EXPECT_FALSE(ParseConfig(GetParam().text, "emulation.conf", kFolder, config, error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_TRUE(config.devices.empty());
  EXPECT_TRUE(config.faults.empty());
  EXPECT_FALSE(config.reenumerateAfterProgram);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, MalformedConfig,
    testing::Values(
        Malformed{"device a.hex\n# fine\ndevise b.hex\n", "emulation.conf:3: unknown word 'devise'"},
        Malformed{"device\n", "emulation.conf:1: expected 'device <image file> [options]'"},
        Malformed{"device a.hex clone extra\n", "emulation.conf:1: unknown device option 'extra'"},
        Malformed{"device a.hex plug-at\n", "emulation.conf:1: 'plug-at' needs a number"},
        Malformed{"device a.hex unplug-at x\n", "emulation.conf:1: 'unplug-at' needs a number"},
        Malformed{"device a.hex location 0x\n", "emulation.conf:1: 'location' needs a number"},
        Malformed{"device a.hex plug-at 4 unplug-at 4\n", "emulation.conf:1: 'unplug-at' must come after 'plug-at'"},
        Malformed{"device a.hex present-while\n", "emulation.conf:1: 'present-while' needs a file name"},
        Malformed{"device a.hex present-while p unplug-at 4\n",
                  "emulation.conf:1: 'present-while' takes the place of 'plug-at' and 'unplug-at'"},
        Malformed{"device a.hex klone\n", "emulation.conf:1: unknown device option 'klone'"},
        Malformed{"device a.hex chip-id\n", "emulation.conf:1: 'chip-id' needs 'blank', 'wraps' or two 16-bit words"},
        Malformed{"device a.hex chip-id 0x1234\n",
                  "emulation.conf:1: 'chip-id' needs 'blank', 'wraps' or two 16-bit words"},
        Malformed{"device a.hex chip-id 0x10000 0\n",
                  "emulation.conf:1: 'chip-id' needs 'blank', 'wraps' or two 16-bit words"},
        Malformed{"device a.hex chip-id none\n",
                  "emulation.conf:1: 'chip-id' needs 'blank', 'wraps' or two 16-bit words"},
        Malformed{"device \"a.hex\n", "emulation.conf:1: unterminated quoted word"},
        Malformed{"device \"a\".hex\n", "emulation.conf:1: a quoted word must be followed by a space"},
        Malformed{"call-log\n", "emulation.conf:1: 'call-log' needs one file name"},
        Malformed{"reenumerate-after-program yes\n", "emulation.conf:1: 'reenumerate-after-program' takes no value"},
        Malformed{"\n\nfail FT_Open 4\n",
                  "emulation.conf:3: expected 'fail <entry point> <status> once|always [after <calls>] [words <words>] "
                  "[signal <number>]'"},
        Malformed{"fail FT_WriteEE 4 once after\n",
                  "emulation.conf:1: expected 'fail <entry point> <status> once|always [after <calls>] [words <words>] "
                  "[signal <number>]'"},
        Malformed{"fail FT_WriteEE 4 once before 3\n",
                  "emulation.conf:1: expected 'after <number of calls>' or 'words <number of words>', not 'before 3'"},
        Malformed{"fail FT_EE_Program 12 once words 20 after 1\n",
                  "emulation.conf:1: expected 'after <number of calls>' or 'words <number of words>', "
                  "not 'after 1'"},
        Malformed{"fail FT_WriteEE 12 once words 20\n", "emulation.conf:1: 'words' is for FT_EE_Program only"},
        Malformed{"fail FT_EE_Program 12 once words 65\n", "emulation.conf:1: an FT232R EEPROM has 64 words, not 65"},
        Malformed{"fail FT_WriteEE 4 once after -3\n",
                  "emulation.conf:1: expected 'after <number of calls>', not 'after -3'"},
        Malformed{"fail FT_Write 4 once\n", "emulation.conf:1: unknown entry point 'FT_Write'"},
        Malformed{"fail FT_Open FT_BROKEN once\n", "emulation.conf:1: unknown status 'FT_BROKEN'"},
        Malformed{"fail FT_Open 4x once\n", "emulation.conf:1: unknown status '4x'"},
        Malformed{"fail FT_Open -1 once\n", "emulation.conf:1: unknown status '-1'"},
        Malformed{"fail FT_Open 0x once\n", "emulation.conf:1: unknown status '0x'"},
        Malformed{"fail FT_Open 4294967296 once\n", "emulation.conf:1: unknown status '4294967296'"},
        Malformed{"fail FT_Open 4 twice\n", "emulation.conf:1: expected 'once' or 'always', not 'twice'"},
        // an empty name would be the configuration folder itself; a NUL would cut the name short
        Malformed{"device a.hex\ndevice \"\"\n", "emulation.conf:2: the image file name is empty"},
        Malformed{"device \"\" clone\n", "emulation.conf:1: the image file name is empty"},
        Malformed{"device .\n", "emulation.conf:1: '.' names a folder, not an image file"},
        Malformed{"device images/..\n", "emulation.conf:1: 'images/..' names a folder, not an image file"},
        Malformed{"device images/\n", "emulation.conf:1: 'images/' names a folder, not an image file"},
        Malformed{std::string_view("device a.hex\0.conf\n", 19),
                  "emulation.conf:1: the image file name holds a NUL byte"},
        Malformed{std::string_view("device \"a\0b.hex\"\n", 17),
                  "emulation.conf:1: the image file name holds a NUL byte"}));

TEST(EmulationConfig, StatusNamesMatchTheLibraryNumbering) {
  EXPECT_EQ(StatusNamed("FT_OK"), FT_OK);
  EXPECT_EQ(StatusNamed("FT_INVALID_HANDLE"), FT_INVALID_HANDLE);
  EXPECT_EQ(StatusNamed("FT_EEPROM_NOT_PROGRAMMED"), FT_EEPROM_NOT_PROGRAMMED);
  EXPECT_EQ(StatusNamed("FT_OTHER_ERROR"), FT_OTHER_ERROR);
  EXPECT_EQ(StatusNamed("ft_ok"), std::nullopt);
}

TEST(EmulationConfig, EntryNamesAreTheFiveEntryPoints) {
  EXPECT_EQ(EntryNamed("FT_ListDevices"), Entry::ListDevices);
  EXPECT_EQ(EntryNamed("FT_Open"), Entry::Open);
  EXPECT_EQ(EntryNamed("FT_Close"), Entry::Close);
  EXPECT_EQ(EntryNamed("FT_EE_Read"), Entry::EeRead);
  EXPECT_EQ(EntryNamed("FT_EE_Program"), Entry::EeProgram);
  EXPECT_EQ(EntryNamed("FT_CreateDeviceInfoList"), Entry::CreateDeviceInfoList);
  EXPECT_EQ(EntryNamed("FT_GetDeviceInfoDetail"), Entry::GetDeviceInfoDetail);
  EXPECT_EQ(EntryNamed("FT_OpenEx"), Entry::OpenEx);
  EXPECT_EQ(EntryNamed("FT_GetNumDevices"), std::nullopt);
}

TEST(EmulationConfig, ExampleFileUsesEveryWordAndNamesExistingImages) {
  const std::filesystem::path folder = KESTO_EMULATOR_FOLDER;
  std::ifstream in(folder / "example.conf", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  Config config;
  std::string error;
  ASSERT_TRUE(ParseConfig(text.str(), "example.conf", folder, config, error)) << error;
  ASSERT_EQ(config.devices.size(), 7u);
  for (const DeviceLine& device : config.devices) {
    EXPECT_TRUE(std::filesystem::is_regular_file(device.image)) << device.image;
  }
  EXPECT_FALSE(config.devices[0].clone);
  EXPECT_TRUE(config.devices[1].clone);
  EXPECT_EQ(config.devices[2].plugAt, 3u);
  EXPECT_EQ(config.devices[2].unplugAt, 9u);
  EXPECT_EQ(config.devices[2].location, 0x211u);
  EXPECT_EQ(config.devices[2].unplugAfterWrites, 6u);
  EXPECT_TRUE(config.devices[3].inUse);
  EXPECT_EQ(config.devices[3].chipId, ChipId::Words);
  EXPECT_EQ(config.devices[3].chipIdWords, (std::array<std::uint16_t, 2>{0x1234, 0x5678}));
  EXPECT_EQ(config.devices[1].chipId, ChipId::Wraps);
  EXPECT_EQ(config.devices[4].cycleAway, 2u);
  EXPECT_EQ(config.devices[4].unplugAtOpen, 3u);
  EXPECT_EQ(config.devices[5].cycleAway, kNeverBack);
  EXPECT_EQ(config.devices[5].flakyWord, 0x43u);
  EXPECT_TRUE(config.devices[5].noOpenedFlag);
  EXPECT_FALSE(config.devices[4].noOpenedFlag);
  EXPECT_EQ(config.devices[6].presentWhile, folder / "plugged-in");
  EXPECT_TRUE(config.reenumerateAfterProgram);
  EXPECT_TRUE(config.openIndexReversed);
  EXPECT_EQ(config.callLog, folder / "calls.txt");
  ASSERT_EQ(config.faults.size(), 5u);
  EXPECT_EQ(config.faults[0].status, FT_DEVICE_NOT_OPENED);
  EXPECT_TRUE(config.faults[1].always);
  EXPECT_EQ(config.faults[2].entry, Entry::WriteEe);
  EXPECT_EQ(config.faults[2].after, 20u);
  EXPECT_EQ(config.faults[3].entry, Entry::EeProgram);
  EXPECT_EQ(config.faults[3].words, 6u);
  EXPECT_EQ(config.faults[4].signal, 15);
}

}  // namespace
}  // namespace emulator
