// The window over the emulated device library: EEPROM images on disk are listed, judged and
// rewritten, then read back after the devices enumerate again.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "support/image_files.h"
#include "updater/eeprom_backup.h"
#include "updater/error_box.h"
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path kImages = KESTO_TEST_IMAGES;
const char* const kEmulatedLibrary = KESTO_EMULATED_LIBRARY;
constexpr std::size_t kProductIdBytes[] = {0x04, 0x05};
constexpr std::size_t kSerialPointer = 0x12;  // offset byte, then length byte of the serial descriptor
constexpr std::size_t kChecksumStart = 0x7E;

// The image a real factory part would carry with this product id and serial number.
ft232r::Image ImageWith(std::uint16_t productId, const std::string& serial) {
  return WithIdentity(ImageOf(kImages / "factory-b001amjh.hex"), productId, serial);
}

// What Update must leave on the device: the image as read with product id 0x6001 and the serial.
ft232r::Image UpdatedImage(const ft232r::Image& before, const std::string& serial) {
  return WithIdentity(before, 0x6001, serial);
}

// With a serial number of unchanged length only the product id, the serial number's characters
// and the checksum may differ.
void ExpectOnlyIdentityBytesChanged(const ft232r::Image& before, const ft232r::Image& after) {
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

class EmulatedDevices : public ShownWindowTest {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    // A parameterised case's name holds a '/', which would make a folder within a folder.
    std::string name = "kesto-window-" + std::to_string(::getpid()) + "-" + test->name();
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = fs::temp_directory_path() / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const D2xxBinding binding = BindD2xxLibrary(kEmulatedLibrary);
    ASSERT_TRUE(binding.loaded()) << binding.problem;
    D2XXUnit::UseEntryPoints(binding.entryPoints);
    ShowWindow();
  }

  void TearDown() override {
    ShownWindowTest::TearDown();
    unsetenv("KESTO_FTD2XX_EMULATION");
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
    ASSERT_EQ(setenv("KESTO_FTD2XX_EMULATION", (folder_ / "emulation.conf").c_str(), 1), 0);
    Reenumerate(images.size());
  }

  // A fresh plug-in of every device: the library reads the configuration and images again.
  void Reenumerate(std::size_t expectedDevices) {
    void* library = dlopen(kEmulatedLibrary, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    using ReloadFunction = DWORD (*)();
    auto reload = reinterpret_cast<ReloadFunction>(dlsym(library, "KestoEmulator_Reload"));
    ASSERT_NE(reload, nullptr) << dlerror();
    EXPECT_EQ(reload(), expectedDevices);
    dlclose(library);
  }

  fs::path ImageFile(std::size_t index) const { return folder_ / ("device" + std::to_string(index) + ".hex"); }

  void ClickRefresh() { QTest::mouseClick(form->Button1, Qt::LeftButton); }
  void ClickUpdate() { QTest::mouseClick(form->Button2, Qt::LeftButton); }

  QString Status() const {
    const QStringList rows = RowTexts(*form);
    return rows.size() == 1 ? rows[0].section(u'|', 2) : QStringLiteral("<%1 rows>").arg(rows.size());
  }

 private:
  fs::path folder_;
};

struct Journey {
  const char* name;
  std::uint16_t productId;
  const char* serial;
  const char* statusBefore;
  const char* serialWritten;  // null: Update stays disabled
  const char* statusAfter;    // after Update and a fresh enumeration
};

void PrintTo(const Journey& journey, std::ostream* out) { *out << journey.name; }

class DeviceJourney : public EmulatedDevices, public ::testing::WithParamInterface<Journey> {};

TEST_P(DeviceJourney, RefreshUpdateAndRefreshAgain) {
  const Journey& journey = GetParam();
  const ft232r::Image before = ImageWith(journey.productId, journey.serial);
  Attach({before});

  ClickRefresh();
  EXPECT_EQ(RowTexts(*form), QStringList{QStringLiteral("FT232R USB UART|FTDI|") + journey.statusBefore});
  EXPECT_EQ(form->Button2->isEnabled(), journey.serialWritten != nullptr);
  if (journey.serialWritten) {
    ClickUpdate();
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button2->isEnabled());
    const ft232r::Image after = ImageOf(ImageFile(0));
    EXPECT_EQ(after, UpdatedImage(before, journey.serialWritten));
    const ft232r::Decoded written = DecodedOrFail(after);
    EXPECT_EQ(written.data.ProductID, 0x6001);
    EXPECT_EQ(written.strings.serialNumber, journey.serialWritten);
    if (std::string(journey.serial).size() == std::string(journey.serialWritten).size()) {
      ExpectOnlyIdentityBytesChanged(before, after);
    }
    Reenumerate(1);
    ClickRefresh();
    EXPECT_EQ(Status(), journey.statusAfter);
    EXPECT_EQ(form->Button2->isEnabled(), std::string(journey.statusAfter) == "Not updated");
  } else {
    ClickUpdate();
    EXPECT_EQ(ImageOf(ImageFile(0)), before);
  }
  EXPECT_TRUE(closer->boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Window, DeviceJourney,
    ::testing::Values(Journey{"KestoBBeforeItsUpdate", 0x7100, "KB00123", "Not updated", "KESTO-B", "Updated"},
                      Journey{"UpdatedWithSerialInOtherCase", 0x6001, "kesto-A", "Updated", nullptr, nullptr},
                      Journey{"UpdatedIdWithForeignSerial", 0x6001, "KA00123", "Not updated", "KESTO-A", "Updated"},
                      Journey{"KestoBAlreadyNamed", 0x7100, "KESTO-B", "Not updated", "KESTO-B", "Updated"},
                      Journey{"KestoLabLongerName", 0x7101, "KL0012", "Not updated", "KESTO-LAB", "Updated"},
                      Journey{"ProductIdOutsideTheTable", 0x6010, "B001AMJH", "Not updated", "B001AMJH",
                              "Not updated"}),
    [](const ::testing::TestParamInfo<Journey>& info) { return std::string(info.param.name); });

TEST_F(EmulatedDevices, OnlyTheFirstOfTwoDevicesIsListedAndUpdated) {
  const ft232r::Image first = ImageWith(0x7100, "KB00123");
  Attach({first, ImageWith(0x7101, "KL00123")});
  const std::string secondBefore = FileText(ImageFile(1));

  ClickRefresh();
  EXPECT_EQ(RowTexts(*form), QStringList{"FT232R USB UART|FTDI|Not updated"});
  ClickUpdate();
  EXPECT_EQ(ImageOf(ImageFile(0)), UpdatedImage(first, "KESTO-B"));
  EXPECT_EQ(FileText(ImageFile(1)), secondBefore);
  EXPECT_TRUE(closer->boxes.empty());
}

TEST_F(EmulatedDevices, FailedWriteShowsTheErrorBoxAndLeavesTheImage) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  Attach({before}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED always\n");
  ClickRefresh();
  ClickUpdate();

  ASSERT_EQ(closer->boxes.size(), 1u);
  ExpectErrorBox(closer->boxes[0], QStringLiteral("FT_EE_Program - EEPROM write failed..."));
  EXPECT_EQ(ImageOf(ImageFile(0)), before);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->Button2->isEnabled());
}

TEST_F(EmulatedDevices, UpdateWritesNothingWhenTheReadFails) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  Attach({before});
  ClickRefresh();
  ASSERT_TRUE(form->Button2->isEnabled());
  const std::string fileBefore = FileText(ImageFile(0));
  Attach({before}, "fail FT_EE_Read FT_EEPROM_READ_FAILED once\n");

  ClickUpdate();
  EXPECT_EQ(closer->Texts(), QStringList{"FT_EE_Read  - EEPROM read failed..."});
  EXPECT_EQ(FileText(ImageFile(0)), fileBefore);
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->Button2->isEnabled());

  // The device was closed again: the next Update opens it and programs it.
  form->Button2->setEnabled(true);
  ClickUpdate();
  EXPECT_EQ(closer->boxes.size(), 1u);
  EXPECT_EQ(ImageOf(ImageFile(0)), UpdatedImage(before, "KESTO-B"));
}

TEST_F(EmulatedDevices, TheRefreshAfterAnUpdateShowsUpdatedWithoutAReplug) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  Attach({before});  // without reenumerate-after-program: only the port cycle re-enumerates
  ClickRefresh();
  ASSERT_EQ(Status(), "Not updated");
  ClickUpdate();
  ClickRefresh();
  EXPECT_EQ(RowTexts(*form), QStringList{"FT232R USB UART|FTDI|Updated"});
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_TRUE(closer->boxes.empty());

  ASSERT_EQ(std::distance(fs::directory_iterator(backupFolder), fs::directory_iterator()), 1);
  const fs::path backup = fs::directory_iterator(backupFolder)->path();
  EXPECT_EQ(backup.filename().string().rfind("KB00123_7100_", 0), 0u) << backup;
  EXPECT_EQ(ImageOf(backup), before);
}

// The status is what the EEPROM holds: a device whose port cycle failed is listed with its old
// serial number but shows Updated (and a replug shows it listed so); a device whose EEPROM has the
// serial number disabled is listed without one and still shows Updated after its update.
struct StatusCase {
  const char* name;
  ft232r::Image image;
  const char* extraLines;
  int boxesAfterUpdate;  // the port cycle's error box and the replug information
  const char* statusAfter;
};

void PrintTo(const StatusCase& status, std::ostream* out) { *out << status.name; }

class StatusFromTheEeprom : public EmulatedDevices, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusFromTheEeprom, RefreshAfterUpdateShowsUpdatedAndDisablesUpdate) {
  Attach({GetParam().image}, GetParam().extraLines);
  ClickRefresh();
  ASSERT_EQ(Status(), "Not updated");
  ClickUpdate();
  ASSERT_EQ(closer->boxes.size(), static_cast<std::size_t>(GetParam().boxesAfterUpdate))
      << closer->Texts().join(u'\n').toStdString();
  const ft232r::Image written = ImageOf(ImageFile(0));
  ASSERT_EQ(DecodedOrFail(written).strings.serialNumber, "KESTO-B");

  ClickRefresh();
  EXPECT_EQ(Status(), GetParam().statusAfter) << closer->Texts().join(u'\n').toStdString();
  EXPECT_FALSE(form->Button2->isEnabled()) << "nothing left to update";
  EXPECT_EQ(RowTexts(*form).size(), 1) << "the same columns";
  Reenumerate(1);
  ClickRefresh();
  EXPECT_EQ(Status(), "Updated") << "replugged: listed as its EEPROM holds it";
  EXPECT_EQ(ImageOf(ImageFile(0)), written);
}

INSTANTIATE_TEST_SUITE_P(
    Window, StatusFromTheEeprom,
    ::testing::Values(StatusCase{"PortCycleFailed", ImageWith(0x7100, "KB00123"),
                                 "fail FT_CyclePort FT_IO_ERROR always\n", 2, "Updated (unplug and replug to show it)"},
                      StatusCase{"SerialNumberDisabled", WithSerialNumberDisabled(ImageWith(0x7100, "KB00123")), "", 0,
                                 "Updated"}),
    [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// FT_EE_Program writes the first words and fails: the device is left with part of the write, and
// the boxes say so, naming the backup and the command that writes it back.
TEST_F(EmulatedDevices, AWriteThatBreaksOffNamesTheBackupAndTheRestoreCommand) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  Attach({before}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 3\n");
  ClickRefresh();
  ClickUpdate();
  const ft232r::Image held = ImageOf(ImageFile(0));
  EXPECT_NE(held, before) << "the first words were written";
  EXPECT_NE(ft232r::Decode(held).status, FT_OK) << "and the checksum no longer fits";
  ASSERT_EQ(std::distance(fs::directory_iterator(backupFolder), fs::directory_iterator()), 1);
  const fs::path backup = fs::directory_iterator(backupFolder)->path();
  ASSERT_EQ(closer->boxes.size(), 2u) << closer->Texts().join(u'\n').toStdString();
  ExpectErrorBox(closer->boxes[0], QStringLiteral("FT_EE_Program - EEPROM write failed..."));
  ExpectErrorBox(closer->boxes[1],
                 QStringLiteral("The write to the EEPROM broke off: the device may hold part of it. The EEPROM as "
                                "it was before is saved in ") +
                     QString::fromStdString(backup.string()) +
                     QStringLiteral("; to write it back: kesto-usb restore \"") +
                     QString::fromStdString(backup.string()) + QStringLiteral("\""));
  EXPECT_EQ(ImageOf(backup), before);
}

// A clone chip that keeps nothing, whose serial number is markup or holds control characters: the
// box says what it holds as plain text, the serial number quoted as the text output shows it.
TEST_F(EmulatedDevices, TheBoxShowsADevicesTextAsPlainQuotedText) {
  for (const std::string& serial : {std::string("<h1>KESTO</h1>"), std::string("K\x1b[2J\"1\"")}) {
    SCOPED_TRACE(serial);
    Attach({ImageWith(0x7100, serial)});
    std::ofstream(ImageFile(0).parent_path() / "emulation.conf", std::ios::trunc) << "device device0.hex clone\n";
    Reenumerate(1);
    closer->boxes.clear();
    ClickRefresh();
    ClickUpdate();
    ASSERT_FALSE(closer->boxes.empty());
    for (const ShownBox& box : closer->boxes) EXPECT_EQ(box.format, Qt::PlainText) << box.text.toStdString();
    const QString kept = QStringLiteral("it holds product id 0x7100 and serial number ") +
                         QString::fromStdString(utf8::Quoted(serial, 64)) + QStringLiteral(" after");
    EXPECT_TRUE(closer->Texts().join(u'\n').contains(kept)) << closer->Texts().join(u'\n').toStdString();
    EXPECT_FALSE(closer->Texts().join(u'\n').contains(QChar(0x1b)));
  }
}

TEST_F(EmulatedDevices, ABackupFolderThatCannotBeWrittenStopsTheUpdateWithItsFolderAndReason) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  Attach({before});
  std::ofstream(stateFolder / "kesto-usb-update") << "a file where the folder should be";
  const std::string fileBefore = FileText(ImageFile(0));
  ClickRefresh();
  ClickUpdate();

  ASSERT_EQ(closer->boxes.size(), 1u);
  const QString text = closer->boxes[0].text;
  ExpectErrorBox(closer->boxes[0], text);
  EXPECT_TRUE(text.startsWith(QStringLiteral("No backup of the EEPROM could be written to the folder ") +
                              QString::fromStdString(backupFolder.string()) + QStringLiteral(": ")))
      << text.toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral("Nothing was written to the device."))) << text.toStdString();
  EXPECT_EQ(FileText(ImageFile(0)), fileBefore);
  EXPECT_TRUE(form->Button1->isEnabled());
}

// After the read's error box, one information box says why the EEPROM does not decode and how
// to restore a backup, naming the backup folder.
TEST_F(EmulatedDevices, AnEepromThatDoesNotDecodeIsExplainedOnceAndNeverProgrammed) {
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
    closer->boxes.clear();
    Attach({c.image});
    const std::string fileBefore = FileText(ImageFile(0));

    ClickRefresh();
    ASSERT_EQ(closer->boxes.size(), 2u) << closer->Texts().join(u'\n').toStdString();
    EXPECT_EQ(closer->boxes[0].text, c.box);
    const ShownBox& advice = closer->boxes[1];
    EXPECT_EQ(advice.icon, QMessageBox::Information);
    EXPECT_TRUE(advice.text.startsWith(c.why)) << advice.text.toStdString();
    EXPECT_TRUE(advice.text.contains("kesto-usb restore FILE")) << advice.text.toStdString();
    EXPECT_TRUE(advice.text.contains(QString::fromStdString(BackupFolder().string()))) << advice.text.toStdString();
    EXPECT_EQ(RowTexts(*form), QStringList{"FT232R USB UART||Not updated"});
    ASSERT_TRUE(form->Button2->isEnabled());
    ClickUpdate();
    EXPECT_EQ(closer->boxes.size(), 3u) << "Update shows the read's box";
    EXPECT_EQ(closer->boxes.back().text, c.box);
    EXPECT_EQ(FileText(ImageFile(0)), fileBefore);
  }
}

// A signal that comes while Update writes is held until the write is done and checked; then the
// window acts on it as the signal would have: the program ends. Update runs in a child process,
// where the emulated library raises the signal in the middle of the write.
TEST_F(EmulatedDevices, ASignalDuringUpdateEndsTheProgramOnceTheWriteIsDone) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    const ft232r::Image before = ImageWith(0x7100, "KB00123");
    Attach({before}, "fail FT_EE_Program FT_OK once signal " + std::to_string(signal) + "\n");
    ClickRefresh();
    ASSERT_TRUE(form->Button2->isEnabled());
    EXPECT_EXIT(ClickUpdate(), testing::KilledBySignal(signal), "");
    EXPECT_EQ(ImageOf(ImageFile(0)), UpdatedImage(before, "KESTO-B")) << "the write was finished first";
  }
}

}  // namespace
