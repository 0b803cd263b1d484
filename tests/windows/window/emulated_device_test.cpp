// The real window over the emulated FTD2XX.dll beside this program, found by the program's own
// restricted search: EEPROM images on disk are listed, judged and rewritten, checked byte for
// byte, then listed again after the devices enumerate anew.
#include <gtest/gtest.h>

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
#include "window_fixture.h"

namespace {

namespace fs = std::filesystem;

const fs::path kImages = KESTO_TEST_IMAGES;
constexpr std::size_t kProductIdBytes[] = {0x04, 0x05};
constexpr std::size_t kSerialPointer = 0x12;  // offset byte, then length byte of the serial descriptor
constexpr std::size_t kChecksumStart = 0x7E;

ft232r::Image ImageWith(std::uint16_t productId, const std::string& serial) {
  return WithIdentity(ImageOf(kImages / "factory-b001amjh.hex"), productId, serial);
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
    std::string name = std::string("kesto-window-") + test->name();
    for (char& c : name) {
      if (c == '/') c = '-';
    }
    folder_ = fs::temp_directory_path() / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    const D2xxBinding binding = BindD2xxLibrary();  // the vendor's name, beside this program
    ASSERT_TRUE(binding.loaded()) << binding.problem;
    D2XXUnit::UseEntryPoints(binding.entryPoints);
    ShowWindow();
  }

  void TearDown() override {
    ShownWindowTest::TearDown();
    _putenv_s("KESTO_FTD2XX_EMULATION", "");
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
    ASSERT_EQ(_putenv_s("KESTO_FTD2XX_EMULATION", (folder_ / "emulation.conf").string().c_str()), 0);
    Reenumerate(images.size());
  }

  // A fresh plug-in of every device: the library reads the configuration and images again.
  void Reenumerate(std::size_t expectedDevices) {
    HMODULE library = GetModuleHandleW(L"FTD2XX.dll");
    ASSERT_NE(library, nullptr);
    using ReloadFunction = DWORD(FTD2XX_API*)();
    auto reload =
        reinterpret_cast<ReloadFunction>(reinterpret_cast<void*>(GetProcAddress(library, "KestoEmulator_Reload")));
    ASSERT_NE(reload, nullptr);
    EXPECT_EQ(reload(), expectedDevices);
  }

  fs::path ImageFile(std::size_t index) const { return folder_ / ("device" + std::to_string(index) + ".hex"); }

  std::wstring Status() const {
    const std::vector<std::wstring> rows = RowTexts(*form);
    return rows.size() == 1 ? rows[0].substr(rows[0].rfind(L'|') + 1) : L"<" + std::to_wstring(rows.size()) + L" rows>";
  }

 private:
  fs::path folder_;
};

struct Journey {
  const char* name;
  std::uint16_t productId;
  const char* serial;
  const wchar_t* statusBefore;
  const char* serialWritten;   // null: Update stays disabled
  const wchar_t* statusAfter;  // after Update and a fresh enumeration
};

void PrintTo(const Journey& journey, std::ostream* out) { *out << journey.name; }

class DeviceJourney : public EmulatedDevices, public ::testing::WithParamInterface<Journey> {};

TEST_P(DeviceJourney, RefreshUpdateAndRefreshAgain) {
  const Journey& journey = GetParam();
  const ft232r::Image before = ImageWith(journey.productId, journey.serial);
  Attach({before});

  Click(form->Button1);
  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{std::wstring(L"FT232R USB UART|FTDI|") + journey.statusBefore});
  EXPECT_EQ(IsWindowEnabled(form->Button2) != FALSE, journey.serialWritten != nullptr);
  if (journey.serialWritten) {
    Click(form->Button2);
    EXPECT_TRUE(IsWindowEnabled(form->Button1));
    EXPECT_FALSE(IsWindowEnabled(form->Button2));
    const ft232r::Image after = ImageOf(ImageFile(0));
    EXPECT_EQ(after, WithIdentity(before, 0x6001, journey.serialWritten));
    if (std::string(journey.serial).size() == std::string(journey.serialWritten).size()) {
      ExpectOnlyIdentityBytesChanged(before, after);
    }
    Reenumerate(1);
    Click(form->Button1);
    EXPECT_EQ(Status(), journey.statusAfter);
    EXPECT_EQ(IsWindowEnabled(form->Button2) != FALSE, std::wstring(journey.statusAfter) == L"Not updated");
  } else {
    EXPECT_EQ(ImageOf(ImageFile(0)), before);
  }
  EXPECT_TRUE(walker->boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Window, DeviceJourney,
    ::testing::Values(Journey{"KestoBBeforeItsUpdate", 0x7100, "KB00123", L"Not updated", "KESTO-B", L"Updated"},
                      Journey{"UpdatedWithSerialInOtherCase", 0x6001, "kesto-A", L"Updated", nullptr, nullptr},
                      Journey{"UpdatedIdWithForeignSerial", 0x6001, "KA00123", L"Not updated", "KESTO-A", L"Updated"},
                      Journey{"KestoBAlreadyNamed", 0x7100, "KESTO-B", L"Not updated", "KESTO-B", L"Updated"},
                      Journey{"KestoLabLongerName", 0x7101, "KL0012", L"Not updated", "KESTO-LAB", L"Updated"},
                      Journey{"ProductIdOutsideTheTable", 0x6010, "B001AMJH", L"Not updated", "B001AMJH",
                              L"Not updated"}),
    [](const ::testing::TestParamInfo<Journey>& info) { return std::string(info.param.name); });

TEST_F(EmulatedDevices, OnlyTheFirstOfTwoDevicesIsListedAndUpdated) {
  const ft232r::Image first = ImageWith(0x7100, "KB00123");
  Attach({first, ImageWith(0x7101, "KL00123")});
  const std::string secondBefore = FileText(ImageFile(1));

  Click(form->Button1);
  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{L"FT232R USB UART|FTDI|Not updated"});
  Click(form->Button2);
  EXPECT_EQ(ImageOf(ImageFile(0)), WithIdentity(first, 0x6001, "KESTO-B"));
  EXPECT_EQ(FileText(ImageFile(1)), secondBefore);
  EXPECT_TRUE(walker->boxes.empty());
}

// The status is what the EEPROM holds: a device whose port cycle failed is listed with its old
// serial number but shows Updated (and a replug shows it listed so); a device whose EEPROM has the
// serial number disabled is listed without one and still shows Updated after its update.
struct StatusCase {
  const char* name;
  ft232r::Image image;
  const char* extraLines;
  std::size_t boxesAfterUpdate;  // the port cycle's error box and the replug information
  const wchar_t* statusAfter;
};

void PrintTo(const StatusCase& status, std::ostream* out) { *out << status.name; }

class StatusFromTheEeprom : public EmulatedDevices, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusFromTheEeprom, RefreshAfterUpdateShowsUpdatedAndDisablesUpdate) {
  Attach({GetParam().image}, GetParam().extraLines);
  Click(form->Button1);
  ASSERT_EQ(Status(), L"Not updated");
  Click(form->Button2);
  ASSERT_EQ(walker->boxes.size(), GetParam().boxesAfterUpdate);
  const ft232r::Image written = ImageOf(ImageFile(0));
  ASSERT_EQ(DecodedOrFail(written).strings.serialNumber, "KESTO-B");

  Click(form->Button1);
  EXPECT_EQ(Status(), GetParam().statusAfter);
  EXPECT_FALSE(IsWindowEnabled(form->Button2)) << "nothing left to update";
  EXPECT_EQ(RowTexts(*form).size(), 1u);
  Reenumerate(1);
  Click(form->Button1);
  EXPECT_EQ(Status(), L"Updated") << "replugged: listed as its EEPROM holds it";
  EXPECT_EQ(ImageOf(ImageFile(0)), written);
}

INSTANTIATE_TEST_SUITE_P(Window, StatusFromTheEeprom,
                         ::testing::Values(StatusCase{"PortCycleFailed", ImageWith(0x7100, "KB00123"),
                                                      "fail FT_CyclePort FT_IO_ERROR always\n", 2,
                                                      L"Updated (unplug and replug to show it)"},
                                           StatusCase{"SerialNumberDisabled",
                                                      WithSerialNumberDisabled(ImageWith(0x7100, "KB00123")), "", 0,
                                                      L"Updated"}),
                         [](const ::testing::TestParamInfo<StatusCase>& info) { return std::string(info.param.name); });

// FT_EE_Program writes the first words and fails: the box names the backup and the full path of
// kesto-usb.exe beside the program to write it back with.
TEST_F(EmulatedDevices, AWriteThatBreaksOffNamesTheBackupAndTheRestoreCommand) {
  const ft232r::Image before = ImageWith(0x7100, "KB00123");
  Attach({before}, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once words 3\n");
  Click(form->Button1);
  Click(form->Button2);
  EXPECT_NE(ImageOf(ImageFile(0)), before);
  ASSERT_EQ(walker->boxes.size(), 2u);
  ExpectErrorBox(walker->boxes[0], *form, L"FT_EE_Program - EEPROM write failed...");
  const std::wstring& text = walker->boxes[1].text;
  ExpectErrorBox(walker->boxes[1], *form, text);
  wchar_t program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  const std::wstring command =
      L"to write it back: \"" + (fs::path(program).parent_path() / L"kesto-usb.exe").wstring() + L"\" restore \"";
  EXPECT_EQ(text.rfind(L"The write to the EEPROM broke off: the device may hold part of it. The EEPROM as it was "
                       L"before is saved in ",
                       0),
            0u);
  const std::size_t at = text.find(command);
  ASSERT_NE(at, std::wstring::npos);
  const fs::path backup = text.substr(at + command.size(), text.size() - at - command.size() - 1);
  EXPECT_EQ(ImageOf(backup), before) << backup.string();
  std::error_code ignored;
  fs::remove(backup, ignored);
}

// A clone chip that keeps nothing: its serial number reaches the box quoted, never as the raw
// bytes a device chose.
TEST_F(EmulatedDevices, TheBoxShowsADevicesTextQuoted) {
  for (const std::string& serial : {std::string("<h1>KESTO</h1>"), std::string("K\x1b[2J\"1\"")}) {
    SCOPED_TRACE(serial);
    Attach({ImageWith(0x7100, serial)});
    std::ofstream(ImageFile(0).parent_path() / "emulation.conf", std::ios::binary | std::ios::trunc)
        << "device device0.hex clone\n";
    Reenumerate(1);
    walker->boxes.clear();
    Click(form->Button1);
    Click(form->Button2);
    ASSERT_FALSE(walker->boxes.empty());
    std::wstring texts;
    for (const auto& box : walker->boxes) texts += box.text + L"\n";
    const std::string quoted = utf8::Quoted(serial, 64);
    const std::wstring kept =
        L"it holds product id 0x7100 and serial number " + std::wstring(quoted.begin(), quoted.end()) + L" after";
    EXPECT_NE(texts.find(kept), std::wstring::npos) << fs::path(texts).string();
    EXPECT_EQ(texts.find(L'\x1b'), std::wstring::npos);
  }
}

TEST_F(EmulatedDevices, NoDeviceLeavesTheListEmptyWithoutABox) {
  Attach({});
  Click(form->Button1);
  EXPECT_TRUE(RowTexts(*form).empty());
  EXPECT_FALSE(IsWindowEnabled(form->Button2));
  EXPECT_TRUE(walker->boxes.empty());
}

// After the read's error box, one information box says why the EEPROM does not decode and how
// to restore a backup, naming the backup folder and the full path of kesto-usb.exe.
TEST_F(EmulatedDevices, AnEepromThatDoesNotDecodeIsExplainedOnceAndNeverProgrammed) {
  ft232r::Image badChecksum = ImageWith(0x7100, "KB00123");
  badChecksum[0x7E] ^= 0x01;
  Attach({badChecksum});
  const std::string fileBefore = FileText(ImageFile(0));

  Click(form->Button1);
  ASSERT_EQ(walker->boxes.size(), 2u);
  EXPECT_EQ(walker->boxes[0].text, L"FT_EE_Read  - EEPROM read failed...");
  const SeenBox& advice = walker->boxes[1];
  EXPECT_EQ(advice.icon, BoxIcon(IDI_ASTERISK));
  EXPECT_EQ(advice.text.rfind(L"The EEPROM does not decode: the checksum is 0x", 0), 0u);
  wchar_t program[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, program, MAX_PATH), 0u);
  const std::wstring command =
      L"\"" + (fs::path(program).parent_path() / L"kesto-usb.exe").wstring() + L"\" restore FILE";
  EXPECT_NE(advice.text.find(command), std::wstring::npos) << "the program beside this one, on no PATH";
  EXPECT_NE(advice.text.find(BackupFolder()), std::wstring::npos);
  EXPECT_EQ(RowTexts(*form), std::vector<std::wstring>{L"FT232R USB UART||Not updated"});
  Click(form->Button2);
  EXPECT_EQ(walker->boxes.size(), 3u) << "Update shows the read's box";
  EXPECT_EQ(FileText(ImageFile(0)), fileBefore);
}

}  // namespace
