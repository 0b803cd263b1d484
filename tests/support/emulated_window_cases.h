// The cases the Qt window and the Win32 window must pass alike over the emulated device library,
// written once. Each window's test includes this file once and instantiates the cases with its own
// fixture (Window below), which shows its window in SetUp and drives it:
//   void ClickRefresh(), ClickUpdate()    click as a user can (a disabled button takes no click)
//   bool RefreshEnabled(), UpdateEnabled()
//   std::vector<std::string> Rows()       each row's three columns joined by '|', UTF-8
//   std::vector<std::string> BoxTexts()   every box shown so far, UTF-8;  void ForgetBoxes()
//   void ExpectErrorBox(index, text)      the box is the program's error box showing this text
//   bool IsInformationBox(index)
//   void ExpectBoxesShowPlainText()       no box took a device's text as markup
//   std::string RestoreProgram()          how a box names kesto-usb in a restore command
//   DWORD ReloadEmulation()               a fresh plug-in: the devices the library attached
// EEPROM images on disk are listed, judged and rewritten, then read back after the devices
// enumerate again.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "support/environment.h"
#include "support/image_files.h"
#include "updater/eeprom_backup.h"

namespace emulated_window {

namespace fs = std::filesystem;

const fs::path kImages = KESTO_TEST_IMAGES;
constexpr std::size_t kProductIdBytes[] = {0x04, 0x05};
constexpr std::size_t kSerialPointer = 0x12;  // offset byte, then length byte of the serial descriptor
constexpr std::size_t kChecksumStart = 0x7E;

// The image a real factory part would carry with this product id and serial number.
inline ft232r::Image ImageWith(std::uint16_t productId, const std::string& serial) {
  return WithIdentity(ImageOf(kImages / "factory-b001amjh.hex"), productId, serial);
}

// What Update must leave on the device: the image as read with product id 0x6001 and the serial.
inline ft232r::Image UpdatedImage(const ft232r::Image& before, const std::string& serial) {
  return WithIdentity(before, 0x6001, serial);
}

// With a serial number of unchanged length only the product id, the serial number's characters
// and the checksum may differ.
inline void ExpectOnlyIdentityBytesChanged(const ft232r::Image& before, const ft232r::Image& after) {
  ASSERT_EQ(after[kSerialPointer], before[kSerialPointer]);
  ASSERT_EQ(after[kSerialPointer + 1], before[kSerialPointer + 1]);
  const std::size_t serialText = (before[kSerialPointer] & 0x7Fu) + 2;
  const std::size_t serialEnd = (before[kSerialPointer] & 0x7Fu) + before[kSerialPointer + 1];
  for (std::size_t byte = 0; byte < before.size(); ++byte) {
    const bool identity = byte == kProductIdBytes[0] || byte == kProductIdBytes[1] || byte >= kChecksumStart ||
                          (byte >= serialText && byte < serialEnd);
    if (!identity) {
      EXPECT_EQ(after[byte], before[byte]) << "byte " << byte;
    }
  }
}

// A path as the boxes show it.
inline std::string Shown(const fs::path& path) {
  const std::u16string wide = path.u16string();
  return utf8::FromUtf16(wide);
}

inline std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += text + "\n";
  return joined;
}

// The window's fixture with a scratch folder of device images and backups.
template <class Window>
class EmulatedDevices : public Window {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("kesto-window-") + std::to_string(std::random_device()()) + "-" + test->name();
    for (char& c : name) {
      if (c == '/') c = '-';  // which would make a folder within a folder
    }
    folder_ = fs::temp_directory_path() / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    Window::SetUp();
  }

  void TearDown() override {
    Window::TearDown();
    SetEnvironment("KESTO_FTD2XX_EMULATION", "");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  // Writes one image file per device and a configuration naming them, then plugs them in.
  void Attach(const std::vector<ft232r::Image>& images, const std::string& extraLines = {}) {
    std::ofstream config(folder_ / "emulation.conf", std::ios::binary | std::ios::trunc);
    for (std::size_t index = 0; index < images.size(); ++index) {
      std::string error;
      ASSERT_TRUE(ft232r::WriteHexImage(ImageFile(index), images[index], "test device", error)) << error;
      config << "device " << ImageFile(index).filename().string() << "\n";
    }
    config << extraLines;
    config.close();
    SetEnvironment("KESTO_FTD2XX_EMULATION", (folder_ / "emulation.conf").string());
    Reenumerate(images.size());
  }

  // The configuration replaced by these lines, the devices plugged in again.
  void Configure(const std::string& lines, std::size_t expectedDevices) {
    std::ofstream(folder_ / "emulation.conf", std::ios::binary | std::ios::trunc) << lines;
    Reenumerate(expectedDevices);
  }

  // A fresh plug-in of every device: the library reads the configuration and images again.
  void Reenumerate(std::size_t expectedDevices) { EXPECT_EQ(this->ReloadEmulation(), expectedDevices); }

  fs::path ImageFile(std::size_t index) const { return folder_ / ("device" + std::to_string(index) + ".hex"); }

  std::string Status() const {
    const std::vector<std::string> rows = this->Rows();
    if (rows.size() != 1) return "<" + std::to_string(rows.size()) + " rows>";
    return rows[0].substr(rows[0].find('|', rows[0].find('|') + 1) + 1);
  }

  static std::vector<fs::path> Backups() {
    std::vector<fs::path> files;
    const fs::path folder = BackupFolder();
    if (fs::exists(folder)) {
      for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    }
    return files;
  }

 private:
  fs::path folder_;
};

TYPED_TEST_SUITE_P(EmulatedDevices);

// Refresh, Update, and Refresh after a fresh enumeration, for identities of every kind.
TYPED_TEST_P(EmulatedDevices, RefreshUpdateAndRefreshAgain) {
  const struct {
    const char* name;
    std::uint16_t productId;
    const char* serial;
    const char* statusBefore;
    const char* serialWritten;  // null: Update stays disabled
    const char* statusAfter;    // after Update and a fresh enumeration
  } journeys[] = {
      {"KESTO-B before its update", 0x7100, "KB00123", "Not updated", "KESTO-B", "Updated"},
      {"updated, its serial number in other case", 0x6001, "kesto-A", "Updated", nullptr, nullptr},
      {"the updated id with a foreign serial number", 0x6001, "KA00123", "Not updated", "KESTO-A", "Updated"},
      {"KESTO-B named already", 0x7100, "KESTO-B", "Not updated", "KESTO-B", "Updated"},
      {"KESTO-LAB, a longer name", 0x7101, "KL0012", "Not updated", "KESTO-LAB", "Updated"},
      {"a product id outside the table", 0x6010, "B001AMJH", "Not updated", "B001AMJH", "Not updated"},
  };
  for (const auto& journey : journeys) {
    SCOPED_TRACE(journey.name);
    this->ForgetBoxes();
    const ft232r::Image before = ImageWith(journey.productId, journey.serial);
    this->Attach({before});

    this->ClickRefresh();
    EXPECT_EQ(this->Rows(), std::vector<std::string>{std::string("FT232R USB UART|FTDI|") + journey.statusBefore});
    EXPECT_EQ(this->UpdateEnabled(), journey.serialWritten != nullptr);
    if (journey.serialWritten) {
      this->ClickUpdate();
      EXPECT_TRUE(this->RefreshEnabled());
      EXPECT_FALSE(this->UpdateEnabled());
      const ft232r::Image after = ImageOf(this->ImageFile(0));
      EXPECT_EQ(after, UpdatedImage(before, journey.serialWritten));
      const ft232r::Decoded written = DecodedOrFail(after);
      EXPECT_EQ(written.data.ProductID, 0x6001);
      EXPECT_EQ(written.strings.serialNumber, journey.serialWritten);
      if (std::string(journey.serial).size() == std::string(journey.serialWritten).size()) {
        ExpectOnlyIdentityBytesChanged(before, after);
      }
      this->Reenumerate(1);
      this->ClickRefresh();
      EXPECT_EQ(this->Status(), journey.statusAfter);
      EXPECT_EQ(this->UpdateEnabled(), std::string(journey.statusAfter) == "Not updated");
    } else {
      this->ClickUpdate();
      EXPECT_EQ(ImageOf(this->ImageFile(0)), before);
    }
    EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{});
  }
}

TYPED_TEST_P(EmulatedDevices, OnlyTheFirstOfTwoDevicesIsListedAndUpdated) {
  const ft232r::Image first = ImageWith(0x7100, "KB00123");
  this->Attach({first, ImageWith(0x7101, "KL00123")});
  const std::string secondBefore = FileText(this->ImageFile(1));

  this->ClickRefresh();
  EXPECT_EQ(this->Rows(), std::vector<std::string>{"FT232R USB UART|FTDI|Not updated"});
  this->ClickUpdate();
  EXPECT_EQ(ImageOf(this->ImageFile(0)), UpdatedImage(first, "KESTO-B"));
  EXPECT_EQ(FileText(this->ImageFile(1)), secondBefore);
  EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{});
}

TYPED_TEST_P(EmulatedDevices, NoDeviceLeavesTheListEmptyWithoutABox) {
  this->Attach({});
  this->ClickRefresh();
  EXPECT_TRUE(this->Rows().empty());
  EXPECT_FALSE(this->UpdateEnabled());
  EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{});
}

TYPED_TEST_P(EmulatedDevices, FailedWriteShowsTheErrorBoxAndLeavesTheImage) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  this->Attach({before}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED always\n");
  this->ClickRefresh();
  this->ClickUpdate();

  ASSERT_EQ(this->BoxTexts().size(), 1u) << Joined(this->BoxTexts());
  this->ExpectErrorBox(0, "FT_EE_Program - EEPROM write failed...");
  EXPECT_EQ(ImageOf(this->ImageFile(0)), before);
  EXPECT_TRUE(this->RefreshEnabled());
  EXPECT_FALSE(this->UpdateEnabled());
}

// The device is closed again after a read that failed: the next Update opens it and programs it.
TYPED_TEST_P(EmulatedDevices, UpdateWritesNothingWhenTheReadFails) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  this->Attach({before});
  this->ClickRefresh();
  ASSERT_TRUE(this->UpdateEnabled());
  const std::string fileBefore = FileText(this->ImageFile(0));
  this->Attach({before}, "fail FT_EE_Read FT_EEPROM_READ_FAILED once\n");

  this->ClickUpdate();
  EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{"FT_EE_Read  - EEPROM read failed..."});
  EXPECT_EQ(FileText(this->ImageFile(0)), fileBefore);
  EXPECT_TRUE(this->RefreshEnabled());
  EXPECT_FALSE(this->UpdateEnabled());

  this->ClickRefresh();
  ASSERT_TRUE(this->UpdateEnabled());
  this->ClickUpdate();
  EXPECT_EQ(this->BoxTexts().size(), 1u) << Joined(this->BoxTexts());
  EXPECT_EQ(ImageOf(this->ImageFile(0)), UpdatedImage(before, "KESTO-B"));
}

TYPED_TEST_P(EmulatedDevices, TheRefreshAfterAnUpdateShowsUpdatedWithoutAReplug) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  this->Attach({before});  // without reenumerate-after-program: only the port cycle re-enumerates
  this->ClickRefresh();
  ASSERT_EQ(this->Status(), "Not updated");
  this->ClickUpdate();
  this->ClickRefresh();
  EXPECT_EQ(this->Rows(), std::vector<std::string>{"FT232R USB UART|FTDI|Updated"});
  EXPECT_FALSE(this->UpdateEnabled());
  EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{});

  const std::vector<fs::path> backups = this->Backups();
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0].filename().string().rfind("KB00123_7100_", 0), 0u) << backups[0];
  EXPECT_EQ(ImageOf(backups[0]), before);
}

// The status is what the EEPROM holds: a device whose port cycle failed is listed with its old
// serial number but shows Updated (and a replug shows it listed so); a device whose EEPROM has the
// serial number disabled is listed without one and still shows Updated after its update.
TYPED_TEST_P(EmulatedDevices, RefreshAfterUpdateShowsUpdatedAndDisablesUpdate) {
  const struct {
    const char* name;
    ft232r::Image image;
    const char* extraLines;
    std::size_t boxesAfterUpdate;  // the port cycle's error box and the replug information
    const char* statusAfter;
  } cases[] = {
      {"port cycle failed", ImageWith(0x7100, "KB00123"), "fail FT_CyclePort FT_IO_ERROR always\n", 2,
       "Updated (unplug and replug to show it)"},
      {"serial number disabled", WithSerialNumberDisabled(ImageWith(0x7100, "KB00123")), "", 0, "Updated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->ForgetBoxes();
    this->Attach({c.image}, c.extraLines);
    this->ClickRefresh();
    ASSERT_EQ(this->Status(), "Not updated");
    this->ClickUpdate();
    ASSERT_EQ(this->BoxTexts().size(), c.boxesAfterUpdate) << Joined(this->BoxTexts());
    const ft232r::Image written = ImageOf(this->ImageFile(0));
    ASSERT_EQ(DecodedOrFail(written).strings.serialNumber, "KESTO-B");

    this->ClickRefresh();
    EXPECT_EQ(this->Status(), c.statusAfter) << Joined(this->BoxTexts());
    EXPECT_FALSE(this->UpdateEnabled()) << "nothing left to update";
    EXPECT_EQ(this->Rows().size(), 1u) << "the same columns";
    this->Reenumerate(1);
    this->ClickRefresh();
    EXPECT_EQ(this->Status(), "Updated") << "replugged: listed as its EEPROM holds it";
    EXPECT_EQ(ImageOf(this->ImageFile(0)), written);
  }
}

// FT_EE_Program writes the first words and fails: the device is left with part of the write, and
// the boxes say so, naming the backup and the command that writes it back.
TYPED_TEST_P(EmulatedDevices, AWriteThatBreaksOffNamesTheBackupAndTheRestoreCommand) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  this->Attach({before}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 3\n");
  this->ClickRefresh();
  this->ClickUpdate();
  const ft232r::Image held = ImageOf(this->ImageFile(0));
  EXPECT_NE(held, before) << "the first words were written";
  EXPECT_NE(ft232r::Decode(held).status, FT_OK) << "and the checksum no longer fits";
  const std::vector<fs::path> backups = this->Backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string backup = Shown(backups[0]);
  ASSERT_EQ(this->BoxTexts().size(), 2u) << Joined(this->BoxTexts());
  this->ExpectErrorBox(0, "FT_EE_Program - EEPROM write failed...");
  this->ExpectErrorBox(1,
                       "The write to the EEPROM broke off: the device may hold part of it. The EEPROM as it was "
                       "before is saved in " +
                           backup + "; to write it back: " + this->RestoreProgram() + " restore \"" + backup + "\"");
  EXPECT_EQ(ImageOf(backups[0]), before);
}

// A clone chip that keeps nothing, whose serial number is markup or holds control characters: the
// box says what it holds as plain text, the serial number quoted as the text output shows it.
TYPED_TEST_P(EmulatedDevices, TheBoxShowsADevicesTextAsPlainQuotedText) {
  for (const std::string& serial : {std::string("<h1>KESTO</h1>"), std::string("K\x1b[2J\"1\"")}) {
    SCOPED_TRACE(serial);
    this->Attach({ImageWith(0x7100, serial)});
    this->Configure("device device0.hex clone\n", 1);
    this->ForgetBoxes();
    this->ClickRefresh();
    this->ClickUpdate();
    ASSERT_FALSE(this->BoxTexts().empty());
    this->ExpectBoxesShowPlainText();
    const std::string texts = Joined(this->BoxTexts());
    EXPECT_NE(texts.find("it holds product id 0x7100 and serial number " + utf8::Quoted(serial, 64) + " after"),
              std::string::npos)
        << texts;
    EXPECT_EQ(texts.find('\x1b'), std::string::npos);
  }
}

TYPED_TEST_P(EmulatedDevices, ABackupFolderThatCannotBeWrittenStopsTheUpdateWithItsFolderAndReason) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  this->Attach({before});
  const fs::path state = fs::path(BackupFolder()).parent_path();
  fs::create_directories(state.parent_path());
  std::ofstream(state) << "a file where the folder should be";
  const std::string fileBefore = FileText(this->ImageFile(0));
  this->ClickRefresh();
  this->ClickUpdate();

  ASSERT_EQ(this->BoxTexts().size(), 1u) << Joined(this->BoxTexts());
  const std::string text = this->BoxTexts()[0];
  this->ExpectErrorBox(0, text);
  const std::string folder = "No backup of the EEPROM could be written to the folder " + Shown(BackupFolder()) + ": ";
  EXPECT_EQ(text.rfind(folder, 0), 0u) << text;
  const std::string nothing = "Nothing was written to the device.";
  EXPECT_EQ(text.substr(text.size() - std::min(text.size(), nothing.size())), nothing) << text;
  EXPECT_EQ(FileText(this->ImageFile(0)), fileBefore);
  EXPECT_TRUE(this->RefreshEnabled());
  fs::remove(state);
}

// After the read's error box, one information box says why the EEPROM does not decode and how
// to restore a backup, naming the backup folder and the command; Update never programs it.
TYPED_TEST_P(EmulatedDevices, AnEepromThatDoesNotDecodeIsExplainedOnceAndNeverProgrammed) {
  ft232r::Image blank{};
  blank.fill(0xFF);
  ft232r::Image badChecksum = ImageWith(0x7100, "KB00123");
  badChecksum[0x7E] ^= 0x01;
  const struct {
    const char* name;
    ft232r::Image image;
    const char* box;
    const char* why;
  } cases[] = {
      {"blank", blank, "FT_EE_Read  - EEPROM not programmed...", "The EEPROM does not decode: the EEPROM is blank"},
      {"bad checksum", badChecksum, "FT_EE_Read  - EEPROM read failed...",
       "The EEPROM does not decode: the checksum is 0x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->ForgetBoxes();
    this->Attach({c.image});
    const std::string fileBefore = FileText(this->ImageFile(0));

    this->ClickRefresh();
    const std::vector<std::string> boxes = this->BoxTexts();
    ASSERT_EQ(boxes.size(), 2u) << Joined(boxes);
    EXPECT_EQ(boxes[0], c.box);
    EXPECT_TRUE(this->IsInformationBox(1));
    EXPECT_EQ(boxes[1].rfind(c.why, 0), 0u) << boxes[1];
    EXPECT_NE(boxes[1].find(this->RestoreProgram() + " restore FILE"), std::string::npos) << boxes[1];
    EXPECT_NE(boxes[1].find(Shown(BackupFolder())), std::string::npos) << boxes[1];
    EXPECT_EQ(this->Rows(), std::vector<std::string>{"FT232R USB UART||Not updated"});
    ASSERT_TRUE(this->UpdateEnabled());
    this->ClickUpdate();
    EXPECT_EQ(this->BoxTexts().size(), 3u) << "Update shows the read's box";
    EXPECT_EQ(this->BoxTexts().back(), c.box);
    EXPECT_EQ(FileText(this->ImageFile(0)), fileBefore);
  }
}

// Update writes only the unit its row shows: when another chip has become device 0 since the
// Refresh, one box says so and nothing is written; a new Refresh lists the device attached now.
TYPED_TEST_P(EmulatedDevices, UpdateWritesNothingWhenAnotherDeviceReplacedTheOneShown) {
  this->Attach({ImageWith(0x7100, "KB00123"), ImageOf(kImages / "um232r-module.hex")});
  // The chips answer chip IDs 0xaa36f5d3 and 0xaa36b791 (words 0x43-0x44 as FTDI decodes them).
  this->Configure("device device0.hex chip-id 0x4B55 0x0101\n", 1);
  this->ClickRefresh();
  ASSERT_EQ(this->Rows(), std::vector<std::string>{"FT232R USB UART|FTDI|Not updated"});
  ASSERT_TRUE(this->UpdateEnabled());
  const std::string unitBefore = FileText(this->ImageFile(0));
  const std::string moduleBefore = FileText(this->ImageFile(1));

  this->Configure("device device1.hex chip-id 0x4B55 0x0202\n", 1);  // the unit unplugged, the module attached
  this->ClickUpdate();
  EXPECT_EQ(FileText(this->ImageFile(0)), unitBefore);
  EXPECT_EQ(FileText(this->ImageFile(1)), moduleBefore);
  EXPECT_EQ(this->Backups(), std::vector<fs::path>{});
  ASSERT_EQ(this->BoxTexts().size(), 1u) << Joined(this->BoxTexts());
  const std::string box =
      "The device shown is no longer the first attached device (another chip (chip ID 0xaa36b791) than the "
      "unit's (chip ID 0xaa36f5d3)). Nothing was written. Press Refresh to show the device attached now.";
  EXPECT_EQ(this->BoxTexts()[0], box);
  this->ExpectErrorBox(0, box);
  EXPECT_TRUE(this->RefreshEnabled());

  this->ForgetBoxes();
  this->ClickRefresh();
  EXPECT_EQ(this->Rows(), std::vector<std::string>{"UM232R USB <-> Serial|FTDI|Not updated"});
  EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{});
}

// Update checks by the chip ID that device 0 is still the unit shown and records the same chip ID
// with the write: words 0x43-0x44 are read once, not once for each.
TYPED_TEST_P(EmulatedDevices, UpdateReadsTheChipIdOnce) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  this->Attach({before}, "call-log calls.txt\n");
  const fs::path log = this->ImageFile(0).parent_path() / "calls.txt";
  this->ClickRefresh();
  ASSERT_TRUE(this->UpdateEnabled());
  fs::remove(log);

  this->ClickUpdate();
  ASSERT_EQ(DecodedOrFail(ImageOf(this->ImageFile(0))).strings.serialNumber, "KESTO-B");
  std::vector<std::string> factoryWordReads;  // reads beyond the 64 user words (0x00-0x3f)
  std::ifstream calls(log);
  for (std::string line; std::getline(calls, line);) {
    if (line.rfind("FT_ReadEE 0x", 0) == 0 && std::stoul(line.substr(10), nullptr, 16) >= 0x40) {
      factoryWordReads.push_back(line);
    }
  }
  EXPECT_EQ(factoryWordReads, (std::vector<std::string>{"FT_ReadEE 0x43", "FT_ReadEE 0x44"}));
  EXPECT_EQ(this->BoxTexts(), std::vector<std::string>{});
}

REGISTER_TYPED_TEST_SUITE_P(EmulatedDevices, RefreshUpdateAndRefreshAgain, OnlyTheFirstOfTwoDevicesIsListedAndUpdated,
                            NoDeviceLeavesTheListEmptyWithoutABox, FailedWriteShowsTheErrorBoxAndLeavesTheImage,
                            UpdateWritesNothingWhenTheReadFails, TheRefreshAfterAnUpdateShowsUpdatedWithoutAReplug,
                            RefreshAfterUpdateShowsUpdatedAndDisablesUpdate,
                            AWriteThatBreaksOffNamesTheBackupAndTheRestoreCommand,
                            TheBoxShowsADevicesTextAsPlainQuotedText,
                            ABackupFolderThatCannotBeWrittenStopsTheUpdateWithItsFolderAndReason,
                            AnEepromThatDoesNotDecodeIsExplainedOnceAndNeverProgrammed,
                            UpdateWritesNothingWhenAnotherDeviceReplacedTheOneShown, UpdateReadsTheChipIdOnce);

}  // namespace emulated_window
