// The device operations bound at run time to the emulated device library, as the program binds
// the vendor's: every call goes through the loaded library's C entry points.

#include "device/d2xx_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/listed_open.h"
#include "device/utf8_text.h"
#include "support/environment.h"
#include "support/image_files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

namespace fs = std::filesystem;

// Paths fixed at build time by macros: the emulator library, a library that lacks some entry
// points, the folder of test images, and the demo folder that holds kesto-demo.hex and
// emulation.conf.
const std::string kEmulatorLibrary = KESTO_EMULATOR_LIBRARY;
const std::string kPartialLibrary = KESTO_PARTIAL_LIBRARY;
const fs::path kImages = KESTO_TEST_IMAGES;
const fs::path kDemo = KESTO_DEMO_FOLDER;

// The exports of the emulator beyond the vendor's entry points.
DWORD CallEmulatorHook(const char* name) {
  using Hook = DWORD(FTD2XX_API*)();
#ifdef _WIN32
  // Loading a file that is already loaded returns the module already in memory, on Windows and
  // with dlopen alike. If the binding loaded this same file, each hook therefore acts on the
  // emulator state that the bound entry points also use.
  HMODULE library = LoadLibraryA(kEmulatorLibrary.c_str());
  auto hook = reinterpret_cast<Hook>(reinterpret_cast<void*>(GetProcAddress(library, name)));
#else
  void* library = dlopen(kEmulatorLibrary.c_str(), RTLD_NOW | RTLD_LOCAL);
  auto hook = reinterpret_cast<Hook>(dlsym(library, name));
#endif
  // A missing hook fails the current test, and the caller gets 0 so the test can go on and report
  // further failures.
  EXPECT_NE(hook, nullptr) << name;
  return hook ? hook() : 0;
}

// Rereads the configuration named by KESTO_FTD2XX_EMULATION and plugs its devices in again. It
// returns how many devices are attached at that moment: 0 with no configuration or a broken one.
// The tests also show that it forgets every handle issued before.
DWORD ReloadEmulation() { return CallEmulatorHook("KestoEmulator_Reload"); }

// An 8-bit zero-terminated string that the library wrote into a device text buffer.
std::string TextIn(const std::u16string& packed) {
  std::string bytes(reinterpret_cast<const char*>(packed.data()), packed.size() * sizeof(char16_t));
  return bytes.substr(0, bytes.find('\0'));
}

template <std::size_t N>
std::string TextIn(const std::array<char16_t, N>& buffer) {
  // Copies all N elements, including whatever lies after the terminator; the other overload cuts
  // the string at the first zero byte.
  return TextIn(std::u16string(buffer.data(), N));
}

template <std::size_t N>
void PutText(std::array<char16_t, N>& buffer, const std::string& text) {
  // Text plus its terminator must fit in the 2N bytes. A failed fatal assertion here returns from
  // this helper only, and the buffer is then left unchanged.
  ASSERT_LT(text.size(), N * sizeof(char16_t));
  // Copies the terminator too, so TextIn stops at the new end. Bytes after it keep their old
  // values.
  std::memcpy(buffer.data(), text.c_str(), text.size() + 1);
}

// Decodes the image stored in a hex file. A failed decode fails the test and prints the decoder's
// problem text, but the decoded part of the result is still returned.
ft232r::Decoded DecodedFile(const fs::path& file) {
  const ft232r::DecodeResult result = ft232r::Decode(ImageOf(file));
  EXPECT_EQ(result.status, FT_OK) << result.problem;
  return result.decoded;
}

// Each test gets its own scratch folder, a fresh unit state, and an error box that collects every
// report into reports_. The test then attaches emulated devices by writing a configuration and
// reloading the emulator.
class EmulatedLibrary : public testing::Test {
 protected:
  // A function-local static, so the library is bound once per test process, on first use, and
  // stays loaded for every later test.
  static const D2xxBinding& Binding() {
    static const D2xxBinding binding = BindD2xxLibrary(kEmulatorLibrary);
    return binding;
  }

  void SetUp() override {
    ASSERT_TRUE(Binding().loaded()) << Binding().problem;
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    std::random_device random;
    // The test name plus a random number keeps the folders of reruns and of concurrent test
    // processes apart.
    folder_ =
        fs::temp_directory_path() / ("kesto-emulator-" + std::string(test->name()) + "-" + std::to_string(random()));
    fs::create_directories(folder_);
    // Clears the unit's shared device state, so a count or handle left by an earlier test does not
    // carry over.
    D2XXUnit::ResetDeviceState();
    // Messages the unit would show in a box are collected here instead, so tests can count them
    // and compare their text.
    D2XXUnit::SetErrorBox([this](const std::u16string& message) { reports_.push_back(message); });
    // Tests that swap entry points (dropping FT_OpenEx or wrapping a call) rely on this line to
    // restore the bound ones before the next test.
    D2XXUnit::UseEntryPoints(Binding().entryPoints);
  }

  void TearDown() override {
    // The box lambda captures this fixture, so it is removed before the fixture is destroyed.
    D2XXUnit::SetErrorBox(nullptr);
    // Clearing the variable and then reloading leaves the emulator with no devices. That also
    // drops any handle a test left open, so the next test starts with an empty bus.
    SetEnvironment("KESTO_FTD2XX_EMULATION", "");
    ReloadEmulation();
    std::error_code ignored;
    // The error_code overload does not throw, so a file that cannot be removed does not fail a
    // test that has already passed.
    fs::remove_all(folder_, ignored);
  }

  // The raw C entry points, for calls that bypass the unit, its error boxes and its shared
  // buffers.
  const FtEntryPoints& Library() const { return Binding().entryPoints; }

  // Copies a test image into the scratch folder; returns its path there.
  fs::path Copy(const fs::path& source, const std::string& as) {
    const fs::path target = folder_ / as;
    // Overwriting lets a test copy the same source again under one name, which resets an image an
    // earlier step changed.
    fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    return target;
  }

  // Writes the configuration, points the emulator at it and plugs its devices in.
  DWORD Attach(const std::string& config) {
    const fs::path file = folder_ / "emulation.conf";
    // The temporary stream is flushed and closed at the end of this statement, before the emulator
    // is pointed at the file and reads it. The image names inside are found in the scratch folder
    // beside it.
    std::ofstream(file, std::ios::binary) << config;
    SetEnvironment("KESTO_FTD2XX_EMULATION", file.string());
    return ReloadEmulation();
  }

  // Attaches one device from a copy of the demo image.
  fs::path AttachDemo(const std::string& extraLines = {}) {
    // extraLines follow the device line, for options such as reenumerate-after-program or a fail
    // line. The call expects exactly one device attached.
    const fs::path image = Copy(kDemo / "kesto-demo.hex", "demo.hex");
    EXPECT_EQ(Attach("device demo.hex\n" + extraLines), 1u);
    return image;
  }

  std::string ListedSerialNumber(DWORD index) {
    // The unit writes the serial number into FT_Device_String; the first test shows it also fills
    // the SerialNumber buffer. A failed call is recorded, and whatever text the buffer holds is
    // still returned.
    EXPECT_EQ(D2XXUnit::GetFTDeviceSerialNo(index), FT_OK);
    return TextIn(D2XXUnit::FT_Device_String);
  }

  // Opens device 0, reads it, changes serial number and product id, programs it.
  FT_STATUS ProgramSerialNumber(const std::string& serialNumber) {
    // The device stays open afterwards: callers close it, or TearDown's reload drops it. A failed
    // open is recorded, but the read and the program are still tried.
    EXPECT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
    EXPECT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
    PutText(D2XXUnit::SerialNumber, serialNumber);
    // The product ID changes together with the serial number, so the written image differs in both
    // the header words and the strings.
    D2XXUnit::EEDataBuffer.ProductID = 0x6001;
    return D2XXUnit::USB_FT_EE_Program();
  }

  fs::path folder_;
  std::vector<std::u16string> reports_;
};

TEST_F(EmulatedLibrary, ListsCountSerialNumberAndDescriptionOfEachDevice) {
  Copy(kImages / "factory-b001amjh.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  ASSERT_EQ(Attach("device first.hex\ndevice second.hex\n"), 2u);

  // Two devices attached, so the count must be 2 and indices 0 and 1 answer in the order of the
  // configuration lines.
  ASSERT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(D2XXUnit::FT_Device_Count, 2u);
  EXPECT_EQ(ListedSerialNumber(0), "B001AMJH");
  EXPECT_EQ(TextIn(D2XXUnit::SerialNumber), "B001AMJH");
  EXPECT_EQ(ListedSerialNumber(1), "FTGXSYWJ");
  ASSERT_EQ(D2XXUnit::GetFTDeviceDescription(0), FT_OK);
  EXPECT_EQ(TextIn(D2XXUnit::FT_Device_String), "FT232R USB UART");
  ASSERT_EQ(D2XXUnit::GetFTDeviceDescription(1), FT_OK);
  EXPECT_EQ(TextIn(D2XXUnit::Description), "UM232R USB <-> Serial");
  EXPECT_TRUE(reports_.empty());

  // Index 2 is one past the last device, and 0xFFFFFFFF is far past it. Each failed lookup adds
  // one box report, so exactly two are expected.
  EXPECT_EQ(D2XXUnit::GetFTDeviceSerialNo(2), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(D2XXUnit::GetFTDeviceDescription(0xFFFFFFFFu), FT_DEVICE_NOT_FOUND);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0], u"GetFTDeviceSerialNo - Device not found...");
}

TEST_F(EmulatedLibrary, ListingWritesOnlyTheTextAndItsZero) {
  AttachDemo();
  char buffer[64];
  // Pre-filling with 0x55 makes any byte written past the terminator visible. "KB000123" takes
  // bytes 0 to 7 and its zero byte 8, so byte 9 must still be 0x55.
  std::memset(buffer, 0x55, sizeof buffer);
  ASSERT_EQ(Library().FT_ListDevices(nullptr, buffer, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER), FT_OK);
  EXPECT_STREQ(buffer, "KB000123");
  EXPECT_EQ(buffer[9], 0x55);
}

TEST_F(EmulatedLibrary, ListAllFillsEveryBufferAndTheCount) {
  Copy(kImages / "factory-b001amjh.hex", "first.hex");
  Copy(kImages / "emulator-ikda.hex", "second.hex");
  ASSERT_EQ(Attach("device first.hex\ndevice second.hex\n"), 2u);
  char first[64] = {};
  char second[64] = {};
  // FT_LIST_ALL takes an array of buffer pointers ending in nullptr; the count goes through the
  // second argument.
  char* buffers[] = {first, second, nullptr};
  DWORD count = 0;
  ASSERT_EQ(Library().FT_ListDevices(buffers, &count, FT_LIST_ALL | FT_OPEN_BY_DESCRIPTION), FT_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_STREQ(first, "FT232R USB UART");
  EXPECT_STREQ(second, "LLBBC_CONN");
}

TEST_F(EmulatedLibrary, RefusesListingRequestsItDoesNotKnow) {
  AttachDemo();
  char buffer[64] = {};
  DWORD count = 0;
  // Each request is refused: number-only without a count pointer, by index without a buffer, by
  // index asking for the location, no list flag at all, and number-only combined with a text flag.
  EXPECT_EQ(Library().FT_ListDevices(nullptr, nullptr, FT_LIST_NUMBER_ONLY), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_ListDevices(nullptr, nullptr, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER),
            FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_ListDevices(nullptr, buffer, FT_LIST_BY_INDEX | FT_OPEN_BY_LOCATION), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_ListDevices(nullptr, buffer, FT_OPEN_BY_SERIAL_NUMBER), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_ListDevices(&count, buffer, FT_LIST_NUMBER_ONLY | FT_OPEN_BY_SERIAL_NUMBER),
            FT_INVALID_PARAMETER);
  // Refused calls write nothing: the count stays 0 and the buffer stays empty.
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(EmulatedLibrary, WithoutConfigurationNoDeviceIsAttached) {
  SetEnvironment("KESTO_FTD2XX_EMULATION", "");
  // With the variable empty, the reload attaches nothing and writes a hint to stderr naming the
  // variable.
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReloadEmulation(), 0u);
  const std::string unset = testing::internal::GetCapturedStderr();
  EXPECT_NE(unset.find("no configuration"), std::string::npos) << unset;
  EXPECT_NE(unset.find("KESTO_FTD2XX_EMULATION is not set. Set it to a configuration file"), std::string::npos)
      << unset;
  // Setting 7 first proves that the count call overwrites the stored count with 0, rather than
  // leaving it untouched.
  D2XXUnit::FT_Device_Count = 7;
  ASSERT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(D2XXUnit::FT_Device_Count, 0u);
  EXPECT_EQ(D2XXUnit::Open_USB_Device(), FT_DEVICE_NOT_FOUND);

  // A configuration file that does not exist also attaches nothing, and the message on stderr
  // names that file.
  SetEnvironment("KESTO_FTD2XX_EMULATION", (folder_ / "absent.conf").string());
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReloadEmulation(), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("absent.conf"), std::string::npos);
}

TEST_F(EmulatedLibrary, OpenReadsTheImageIntoTheRecord) {
  AttachDemo();
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  EXPECT_NE(D2XXUnit::FT_HANDLE, nullptr);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);

  // The record's text pointers point into the unit's own buffers, so the library writes the texts
  // straight into those buffers.
  const TFT_Program_Data& record = D2XXUnit::EEDataBuffer;
  // The signature pair 0 and 0xFFFFFFFF is what a record must carry; the remaining values are
  // those of the demo image.
  EXPECT_EQ(record.Signature1, 0x00000000u);
  EXPECT_EQ(record.Signature2, 0xFFFFFFFFu);
  EXPECT_EQ(record.Manufacturer, reinterpret_cast<char*>(D2XXUnit::Manufacturer.data()));
  EXPECT_EQ(record.SerialNumber, reinterpret_cast<char*>(D2XXUnit::SerialNumber.data()));
  EXPECT_EQ(record.VendorID, 0x0403);
  EXPECT_EQ(record.ProductID, 0x7100);
  EXPECT_EQ(record.MaxPower, 90);
  EXPECT_EQ(TextIn(D2XXUnit::Manufacturer), "KESTO");
  EXPECT_EQ(TextIn(D2XXUnit::ManufacturerID), "KB");
  EXPECT_EQ(TextIn(D2XXUnit::Description), "KESTO USB Interface");
  EXPECT_EQ(TextIn(D2XXUnit::SerialNumber), "KB000123");
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(EmulatedLibrary, HandlesAreDistinctAndOnlyValidWhileOpen) {
  Copy(kImages / "factory-b001amjh.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  ASSERT_EQ(Attach("device first.hex\ndevice second.hex\n"), 2u);
  FtHandle first = nullptr;
  FtHandle second = nullptr;
  ASSERT_EQ(Library().FT_Open(0, &first), FT_OK);
  ASSERT_EQ(Library().FT_Open(1, &second), FT_OK);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);

  FtHandle again = nullptr;
  // A second open of a device that is already open fails as not opened, and leaves the output
  // handle null.
  EXPECT_EQ(Library().FT_Open(0, &again), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(Library().FT_Open(2, &again), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(Library().FT_Open(-1, &again), FT_DEVICE_NOT_FOUND);
  // A null output pointer is refused before any device is looked at.
  EXPECT_EQ(Library().FT_Open(0, nullptr), FT_INVALID_PARAMETER);

  TFT_Program_Data record{};
  // A null record is refused even on a valid handle.
  EXPECT_EQ(Library().FT_EE_Read(first, nullptr), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_EE_Program(first, nullptr), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_Close(first), FT_OK);
  // Once closed, the handle is rejected by every call, and a second close fails too.
  EXPECT_EQ(Library().FT_Close(first), FT_INVALID_HANDLE);
  EXPECT_EQ(Library().FT_EE_Read(first, &record), FT_INVALID_HANDLE);
  EXPECT_EQ(Library().FT_EE_Program(first, &record), FT_INVALID_HANDLE);
  EXPECT_EQ(Library().FT_Close(nullptr), FT_INVALID_HANDLE);
  int notAHandle = 0;
  // A pointer that the emulator never issued is rejected, so handles are checked against those the
  // emulator gave out, not merely tested for null.
  EXPECT_EQ(Library().FT_Close(&notAHandle), FT_INVALID_HANDLE);

  ASSERT_EQ(Library().FT_Open(0, &again), FT_OK);  // closing made it available again
  EXPECT_EQ(Library().FT_EE_Read(second, nullptr), FT_INVALID_PARAMETER);

  ReloadEmulation();  // a new plug-in forgets the handles of before
  // Both handles issued before the reload are now unknown, though neither was closed.
  EXPECT_EQ(Library().FT_Close(second), FT_INVALID_HANDLE);
  EXPECT_EQ(Library().FT_Close(again), FT_INVALID_HANDLE);
  FtHandle replugged = nullptr;
  ASSERT_EQ(Library().FT_Open(1, &replugged), FT_OK);
  // The device at the same index gets a handle that differs from its handle before the reload.
  EXPECT_NE(replugged, second);
  EXPECT_EQ(Library().FT_Close(replugged), FT_OK);
}

TEST_F(EmulatedLibrary, ProgramRewritesTheFileWhileTheListingKeepsWhatWasEnumerated) {
  const fs::path image = AttachDemo();
  const ft232r::Image before = ImageOf(image);
  ASSERT_EQ(ProgramSerialNumber("KESTO-B"), FT_OK);
  EXPECT_TRUE(reports_.empty());

  const ft232r::Decoded written = DecodedFile(image);
  EXPECT_EQ(written.data.ProductID, 0x6001);
  EXPECT_EQ(written.strings.serialNumber, "KESTO-B");
  EXPECT_EQ(written.strings.description, "KESTO USB Interface");
  const ft232r::Image after = ImageOf(image);
  // Adds byte 0x13 to byte 0x12 with its top bit cleared, giving the end of the serial number
  // string as the header gives it. The four bytes right after that end are then compared with
  // fixed values.
  const std::size_t serialEnd = (after[0x12] & 0x7Fu) + after[0x13];
  EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + serialEnd, after.begin() + serialEnd + 4),
            (std::vector<std::uint8_t>{0x9d, 0x31, 0x21, 0x04}));
  EXPECT_NE(after, before);
  const std::string text = FileText(image);
  // The comment line that opened the file is kept when the image is rewritten. rfind with position
  // 0 tests whether the text starts with it.
  EXPECT_EQ(text.rfind("# FT232R EEPROM, words 0x00-0x3f. A KESTO device before its update", 0), 0u);
  // Programming leaves no temporary or backup files in the scratch folder.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder_), fs::directory_iterator()).size(), 3u)
      << "only the configuration, the image and the open device's lock file";

  // The handle still open reads the EEPROM as now written; only the listing keeps the strings the
  // device enumerated with.
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  EXPECT_EQ(TextIn(D2XXUnit::SerialNumber), "KESTO-B");
  EXPECT_EQ(D2XXUnit::EEDataBuffer.ProductID, 0x6001);
  EXPECT_EQ(ListedSerialNumber(0), "KB000123") << "the device has not enumerated again";

  // The reload enumerates the device again, so the listing now shows the programmed serial number.
  ASSERT_EQ(ReloadEmulation(), 1u);
  EXPECT_EQ(ListedSerialNumber(0), "KESTO-B");
}

TEST_F(EmulatedLibrary, ReenumerationAfterProgramShowsTheNewStringsAtOnce) {
  // With reenumerate-after-program, the device enumerates again right after programming, so no
  // reload is needed.
  const fs::path image = AttachDemo("reenumerate-after-program\n");
  ASSERT_EQ(ProgramSerialNumber("KESTO-LAB"), FT_OK);
  EXPECT_EQ(ListedSerialNumber(0), "KESTO-LAB");
  EXPECT_EQ(DecodedFile(image).strings.serialNumber, "KESTO-LAB");
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
}

TEST_F(EmulatedLibrary, CloneChipAcknowledgesProgrammingButKeepsNothing) {
  const fs::path image = Copy(kDemo / "kesto-demo.hex", "demo.hex");
  // The clone option acknowledges programming without keeping anything, even with re-enumeration
  // turned on.
  ASSERT_EQ(Attach("device demo.hex clone\nreenumerate-after-program\n"), 1u);
  const std::string before = FileText(image);
  ASSERT_EQ(ProgramSerialNumber("KESTO-B"), FT_OK);
  // The file is byte for byte as before, comment line included.
  EXPECT_EQ(FileText(image), before);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  EXPECT_EQ(TextIn(D2XXUnit::SerialNumber), "KB000123");
  // A re-read shows the old serial number and product ID, and the listing is unchanged as well.
  EXPECT_EQ(D2XXUnit::EEDataBuffer.ProductID, 0x7100);
  EXPECT_EQ(ListedSerialNumber(0), "KB000123");
}

TEST_F(EmulatedLibrary, RefusedRecordChangesNothing) {
  const fs::path image = AttachDemo("reenumerate-after-program\n");
  const std::string before = FileText(image);
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  PutText(D2XXUnit::SerialNumber, "KESTO-B");
  D2XXUnit::EEDataBuffer.MaxPower = 600;  // more than a USB port gives
  // A refused record writes nothing, and the device does not enumerate again despite
  // reenumerate-after-program.
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Program(), FT_INVALID_PARAMETER);
  EXPECT_EQ(FileText(image), before);
  EXPECT_EQ(ListedSerialNumber(0), "KB000123");
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  EXPECT_EQ(TextIn(D2XXUnit::SerialNumber), "KB000123");
}

TEST_F(EmulatedLibrary, ImageThatDoesNotDecodeEnumeratesWithChipDefaultsAndFailsToRead) {
  std::string lines;
  // Eight lines of 16 "ff" bytes make 128 bytes, the whole 64-word image erased.
  for (int line = 0; line < 8; ++line) {
    for (int byte = 0; byte < 16; ++byte) lines += byte ? " ff" : "ff";
    lines += "\n";
  }
  std::ofstream(folder_ / "blank.hex", std::ios::trunc) << "# a blank EEPROM\n" << lines;
  ASSERT_EQ(Attach("device blank.hex\n"), 1u);
  // The erased image lists an empty serial number, and the chip's default description instead of
  // one from the image.
  EXPECT_EQ(ListedSerialNumber(0), "");
  ASSERT_EQ(D2XXUnit::GetFTDeviceDescription(0), FT_OK);
  EXPECT_EQ(TextIn(D2XXUnit::FT_Device_String), "FT232R USB UART");
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  // Opening still works, but reading and programming both report the EEPROM as not programmed.
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_EEPROM_NOT_PROGRAMMED);
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Program(), FT_EEPROM_NOT_PROGRAMMED);
}

// A fault for one entry point: the call that it hits, and whether it leaves the device as it was.
struct FaultCase {
  // Name of the entry point the fail line targets.
  const char* entry;
  // Status the faulted call returns.
  FT_STATUS status;
};

// Runs each entry point under a fault that fires once, or always, and checks that each failed call
// leaves the image file as it was.
class InjectedFault : public EmulatedLibrary, public testing::WithParamInterface<FaultCase> {
 protected:
  // Calls the entry point the fault names on the attached demo device.
  FT_STATUS CallFaultedEntry(FtHandle& handle, TFT_Program_Data& record) {
    // Any entry other than the four named below falls through to FT_EE_Program.
    const std::string entry = GetParam().entry;
    if (entry == "FT_ListDevices") {
      DWORD count = 0;
      // A count-only listing needs no open handle.
      return Library().FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY);
    }
    if (entry == "FT_Open") {
      FtHandle opened = nullptr;
      const FT_STATUS status = Library().FT_Open(0, &opened);
      // The output handle must be null exactly when the open fails. A successful open is closed
      // again, so the next open of device 0 is not refused as already open.
      EXPECT_EQ(opened == nullptr, status != FT_OK);
      if (status == FT_OK) {
        EXPECT_EQ(Library().FT_Close(opened), FT_OK);
      }
      return status;
    }
    if (entry == "FT_Close") {
      // A failed close leaves the handle open, so the next call closes the same handle. With
      // "once" this gives: the first close fails, the second closes the handle and reopens the
      // device, and the third closes the reopened device.
      const FT_STATUS status = Library().FT_Close(handle);
      if (status == FT_OK) {
        EXPECT_EQ(Library().FT_Open(0, &handle), FT_OK);  // for the next call
      }
      return status;
    }
    if (entry == "FT_EE_Read") return Library().FT_EE_Read(handle, &record);
    return Library().FT_EE_Program(handle, &record);
  }

  void Run(const std::string& when, const std::vector<FT_STATUS>& expected) {
    // The fail line names the entry point and the status written as its number, then "once" or
    // "always". The status number comes from std::to_string.
    const fs::path image = AttachDemo("fail " + std::string(GetParam().entry) + " " +
                                      std::to_string(GetParam().status) + " " + when + "\n");
    const std::string before = FileText(image);
    FtHandle handle = nullptr;
    // For the FT_Open case, device 0 must stay closed: the open under test is the faulted call,
    // and a held device would be refused as already open.
    if (std::string(GetParam().entry) != "FT_Open") {
      ASSERT_EQ(Library().FT_Open(0, &handle), FT_OK);
    }
    // A record to program: the device's own contents with a new serial number.
    char text[4][64] = {};
    // The text pointers go to local 64-byte buffers, which StoreInRecord fills from the decoded
    // image.
    TFT_Program_Data record{};
    record.Manufacturer = text[0];
    record.ManufacturerID = text[1];
    record.Description = text[2];
    record.SerialNumber = text[3];
    ft232r::StoreInRecord(DecodedFile(image), record);
    // A changed serial number and manufacturer ID make any successful program alter the file, so
    // comparing the file after a failed call means something.
    std::strcpy(record.SerialNumber, "KESTO-B");
    std::strcpy(record.ManufacturerID, "KE");
    for (FT_STATUS status : expected) {
      EXPECT_EQ(CallFaultedEntry(handle, record), status);
      // The file is compared only after failed calls. After a successful program the file has
      // changed, and no later call in the list is expected to fail.
      if (status != FT_OK) {
        EXPECT_EQ(FileText(image), before) << "a failed call changes nothing";
      }
    }
  }
};

// "once": the first call fails, and the next two succeed.
TEST_P(InjectedFault, OnceFailsTheFirstCallOnly) { Run("once", {GetParam().status, FT_OK, FT_OK}); }

TEST_P(InjectedFault, AlwaysFailsEveryCall) {
  // "always": all three calls fail, so the file stays as it was throughout.
  Run("always", {GetParam().status, GetParam().status, GetParam().status});
}

INSTANTIATE_TEST_SUITE_P(EntryPoints, InjectedFault,
                         testing::Values(FaultCase{"FT_ListDevices", FT_IO_ERROR},
                                         FaultCase{"FT_Open", FT_DEVICE_NOT_FOUND}, FaultCase{"FT_Close", FT_IO_ERROR},
                                         FaultCase{"FT_EE_Read", FT_EEPROM_READ_FAILED},
                                         FaultCase{"FT_EE_Program", FT_EEPROM_WRITE_FAILED}),
                         [](const testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.entry); });

TEST_F(EmulatedLibrary, FaultedProgramLeavesTheImageAndTheNextOneWrites) {
  // Only the first FT_EE_Program call fails; later calls succeed.
  const fs::path image = AttachDemo("fail FT_EE_Program FT_EEPROM_WRITE_FAILED once\n");
  const std::string before = FileText(image);
  EXPECT_EQ(ProgramSerialNumber("KESTO-B"), FT_EEPROM_WRITE_FAILED);
  EXPECT_EQ(FileText(image), before);
  ASSERT_EQ(reports_.size(), 1u);
  // Exactly one box report, with the entry point name and the failure text.
  EXPECT_EQ(reports_[0], u"FT_EE_Program - EEPROM write failed...");
  // The device is still open and the unit's record still holds the changes, so programming again
  // succeeds and writes the new serial number.
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Program(), FT_OK);
  EXPECT_EQ(DecodedFile(image).strings.serialNumber, "KESTO-B");
}

std::uint16_t WordAt(const ft232r::Image& image, std::size_t word) {
  // Words are stored low byte first: bytes 0x34 and 0x12 at 2w and 2w+1 give 0x1234.
  return static_cast<std::uint16_t>(image[2 * word] | (image[2 * word + 1] << 8));
}

TEST_F(EmulatedLibrary, WordsReadTheImageAndWritesReachItsFileWordByWord) {
  const fs::path image = AttachDemo();
  const ft232r::Image before = ImageOf(image);
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  // All 64 words read through the handle match the image file.
  for (DWORD word = 0; word < 64; ++word) {
    WORD value = 0;
    ASSERT_EQ(D2XXUnit::USB_FT_ReadEE(word, value), FT_OK);
    EXPECT_EQ(value, WordAt(before, word)) << word;
  }
  ASSERT_EQ(D2XXUnit::USB_FT_WriteEE(0x3f, 0x1234), FT_OK);
  const ft232r::Image after = ImageOf(image);
  EXPECT_EQ(WordAt(after, 0x3f), 0x1234);
  // The first 0x7e bytes are words 0x00 to 0x3e, so only the last word 0x3f may differ.
  EXPECT_TRUE(std::equal(after.begin(), after.begin() + 0x7e, before.begin())) << "only that word changed";
  EXPECT_EQ(FileText(image).rfind("# FT232R EEPROM", 0), 0u) << "the comment is kept";

  WORD value = 0;
  // Reads stop before word 128 and writes before word 64. The wrapping test below reads word 0x43,
  // so reads reach further than writes.
  EXPECT_EQ(Library().FT_ReadEE(D2XXUnit::FT_HANDLE, 128, &value), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_WriteEE(D2XXUnit::FT_HANDLE, 64, 0), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_ReadEE(D2XXUnit::FT_HANDLE, 0, nullptr), FT_INVALID_PARAMETER);
  ASSERT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  // After the close, the unit's handle value is rejected by read, write and port cycling alike,
  // and the image keeps what the write left.
  EXPECT_EQ(Library().FT_ReadEE(D2XXUnit::FT_HANDLE, 0, &value), FT_INVALID_HANDLE);
  EXPECT_EQ(Library().FT_WriteEE(D2XXUnit::FT_HANDLE, 0, 0), FT_INVALID_HANDLE);
  EXPECT_EQ(Library().FT_CyclePort(D2XXUnit::FT_HANDLE), FT_INVALID_HANDLE);
  EXPECT_EQ(ImageOf(image), after);
}

struct ChipIdCase {
  // The configuration text; its second device is the one whose chip ID is read.
  const char* config;
  // nullopt where the device is expected to have no chip ID.
  std::optional<std::string> chipId;  // as text
};

class ChipIdOfEmulatedDevice : public EmulatedLibrary, public testing::WithParamInterface<ChipIdCase> {};

TEST_P(ChipIdOfEmulatedDevice, IsReadFromTheFactoryWordsOrIsNone) {
  Copy(kDemo / "kesto-demo.hex", "demo.hex");
  // Two device lines from the same image, so the chip-id options apply to the second device only.
  // It is opened at index 1.
  ASSERT_EQ(Attach(GetParam().config), 2u);
  ASSERT_EQ(D2XXUnit::Open_USB_Device_At(1), FT_OK);
  const std::optional<std::uint32_t> chipId = D2XXUnit::ReadChipId();
  // The read ID is compared as text through ChipIdText; a device without an ID must give nullopt.
  EXPECT_EQ(chipId ? std::optional(D2XXUnit::ChipIdText(*chipId)) : std::nullopt, GetParam().chipId);
  EXPECT_TRUE(reports_.empty()) << "a chip without an ID is no failure";
}

INSTANTIATE_TEST_SUITE_P(
    Chips, ChipIdOfEmulatedDevice,
    testing::Values(ChipIdCase{"device demo.hex\ndevice demo.hex chip-id 0x1234 0x5678\n", "0xbcb86b9c"},
                    ChipIdCase{"device demo.hex\ndevice demo.hex\n", "0xaa36b7d3"},  // each line its own
                    ChipIdCase{"device demo.hex\ndevice demo.hex chip-id blank\n", std::nullopt},
                    ChipIdCase{"device demo.hex\ndevice demo.hex chip-id wraps\n", std::nullopt},
                    ChipIdCase{"device demo.hex\ndevice demo.hex clone\n", std::nullopt},
                    ChipIdCase{"device demo.hex\ndevice demo.hex chip-id 0xffff 0x1234\n", "0x5a0fee99"},
                    ChipIdCase{"device demo.hex\ndevice demo.hex chip-id 0x1234 0x5678\n"
                               "fail FT_ReadEE FT_EEPROM_READ_FAILED once\n",
                               std::nullopt},
                    ChipIdCase{"device demo.hex\ndevice demo.hex chip-id 0x1234 0x5678\n"
                               "fail FT_ReadEE FT_EEPROM_READ_FAILED once after 1\n",
                               std::nullopt}));

TEST_F(EmulatedLibrary, AWrappingEepromAnswersTheFactoryWordsWithTheUserWords) {
  const fs::path image = Copy(kDemo / "kesto-demo.hex", "demo.hex");
  ASSERT_EQ(Attach("device demo.hex chip-id wraps\n"), 1u);
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  WORD word43 = 0;
  ASSERT_EQ(D2XXUnit::USB_FT_ReadEE(0x43, word43), FT_OK);
  // The read address wraps at 64 words: 0x43 - 0x40 = 0x03, so word 0x43 answers with word 0x03 of
  // the image.
  EXPECT_EQ(word43, WordAt(ImageOf(image), 0x03));
}

TEST_F(EmulatedLibrary, CloneChipAcknowledgesWordWritesButKeepsNothing) {
  const fs::path image = Copy(kDemo / "kesto-demo.hex", "demo.hex");
  ASSERT_EQ(Attach("device demo.hex clone\n"), 1u);
  const std::string before = FileText(image);
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  // The clone acknowledges the write, but the read-back still gives the image's 0x7100, and the
  // file is unchanged.
  EXPECT_EQ(D2XXUnit::USB_FT_WriteEE(2, 0x6001), FT_OK);
  WORD value = 0;
  ASSERT_EQ(D2XXUnit::USB_FT_ReadEE(2, value), FT_OK);
  EXPECT_EQ(value, 0x7100);
  EXPECT_EQ(FileText(image), before);
}

TEST_F(EmulatedLibrary, WordWriteFaultAfterSomeCallsLeavesTheWordsBeforeIt) {
  // "once after 2": the first two writes succeed, the third fails, and the fourth succeeds again.
  const fs::path image = AttachDemo("fail FT_WriteEE FT_EEPROM_WRITE_FAILED once after 2\n");
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  const FT_STATUS expected[] = {FT_OK, FT_OK, FT_EEPROM_WRITE_FAILED, FT_OK};
  for (DWORD word = 0; word < std::size(expected); ++word) {
    EXPECT_EQ(D2XXUnit::USB_FT_WriteEE(0x20 + word, static_cast<WORD>(0xBEE0 + word)), expected[word]) << word;
  }
  const ft232r::Image after = ImageOf(image);
  // Word 0x21 holds the value written, 0x22 does not, and 0x23, written after the fault, does.
  EXPECT_EQ(WordAt(after, 0x21), 0xBEE1);
  EXPECT_NE(WordAt(after, 0x22), 0xBEE2);
  EXPECT_EQ(WordAt(after, 0x23), 0xBEE3);
}

// The device information list: one entry per attached device, read without opening it.
TEST_F(EmulatedLibrary, InfoListGivesIdsLocationsAndTextsAndMarksOpenedDevices) {
  Copy(kDemo / "kesto-demo.hex", "demo.hex");
  Copy(kImages / "um232r-module.hex", "module.hex");
  // The second device gets an explicit location and is marked in-use, as if another process had it
  // open. The first device gets the emulator's first default location, 0x111.
  ASSERT_EQ(Attach("device demo.hex\ndevice module.hex location 0x2345 in-use\n"), 2u);
  std::vector<D2XXUnit::DeviceInfo> listing;
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  ASSERT_EQ(listing.size(), 2u);
  // The ID joins vendor ID and product ID: 0x0403 in the high half and 0x7100 in the low half give
  // 0x04037100.
  EXPECT_EQ(listing[0].id, 0x04037100u);
  EXPECT_EQ(listing[0].type, FT_DEVICE_232R);
  EXPECT_EQ(listing[0].locationId, 0x111u);
  EXPECT_EQ(listing[0].serialNumber, "KB000123");
  EXPECT_EQ(listing[0].description, "KESTO USB Interface");
  EXPECT_FALSE(listing[0].opened());
  EXPECT_EQ(listing[1].locationId, 0x2345u);
  EXPECT_TRUE(listing[1].opened()) << "open in another process";
  EXPECT_EQ(listing[1].serialNumber, "") << "an opened device shows no texts";
  // Opening the device held elsewhere is refused as not opened, and produces the one report
  // counted at the end.
  EXPECT_EQ(D2XXUnit::Open_USB_Device_At(1), FT_DEVICE_NOT_OPENED);

  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  // The opened flag follows this process's own open and close, too.
  EXPECT_TRUE(listing[0].opened()) << "open in this process";
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  EXPECT_FALSE(listing[0].opened());

  DWORD flags = 0, type = 0, id = 0, location = 0;
  char serial[16], description[64];
  FtHandle handle = nullptr;
  // Index 2 is past the two listed devices. This direct library call adds no box report.
  EXPECT_EQ(Library().FT_GetDeviceInfoDetail(2, &flags, &type, &id, &location, serial, description, &handle),
            FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(reports_.size(), 1u) << "the refused open only";
}

// Devices come and go on a schedule counted in list calls; the list keeps what its call saw.
TEST_F(EmulatedLibrary, PlugScheduleAddsAndRemovesDevicesAtListCalls) {
  Copy(kDemo / "kesto-demo.hex", "demo.hex");
  Copy(kImages / "um232r-module.hex", "module.hex");
  // Only the demo device is present at the reload, so the count is 1. The module first shows at
  // list call 2 with the next default location, 0x112.
  ASSERT_EQ(Attach("device demo.hex unplug-at 3\ndevice module.hex plug-at 2 unplug-at 4\n"), 1u);
  // Expected locations per list call: demo in calls 1 and 2 (it leaves at 3), module in calls 2
  // and 3 (it leaves at 4), none from call 4 on.
  const std::vector<std::vector<DWORD>> expected{{0x111}, {0x111, 0x112}, {0x112}, {}, {}};
  for (std::size_t call = 0; call < expected.size(); ++call) {
    std::vector<D2XXUnit::DeviceInfo> listing;
    ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
    std::vector<DWORD> locations;
    for (const auto& device : listing) locations.push_back(device.locationId);
    EXPECT_EQ(locations, expected[call]) << "list call " << call + 1;
    DWORD count = 0;
    ASSERT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OK);
    count = D2XXUnit::FT_Device_Count;
    // The count made after each info list matches that list. Were count calls counted in the
    // schedule too, the second loop would already see list call 3.
    EXPECT_EQ(count, expected[call].size()) << "FT_ListDevices counts the same devices";
  }
}

// A device named with a file is attached at each list call while the file exists, whenever it was
// created or removed.
TEST_F(EmulatedLibrary, DeviceIsListedWhileItsFileExists) {
  Copy(kDemo / "kesto-demo.hex", "demo.hex");
  Copy(kImages / "um232r-module.hex", "module.hex");
  const fs::path plugged = folder_ / "plugged";
  // The plugged file is absent at the reload, so only the module is attached. The demo device's
  // presence is checked again at every list call.
  ASSERT_EQ(Attach("device module.hex\ndevice demo.hex present-while plugged location 0x2345\n"), 1u);
  const auto locations = [] {
    std::vector<D2XXUnit::DeviceInfo> listing;
    EXPECT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
    std::vector<DWORD> found;
    for (const auto& device : listing) found.push_back(device.locationId);
    return found;
  };
  const std::vector<DWORD> without{0x111}, with{0x111, 0x2345};
  EXPECT_EQ(locations(), without);
  // Creating an empty file is enough; its content is never read here.
  std::ofstream(plugged) << "";
  EXPECT_EQ(locations(), with);
  EXPECT_EQ(locations(), with) << "stays while its file stays";
  fs::remove(plugged);
  EXPECT_EQ(locations(), without);
  EXPECT_EQ(locations(), without);
  std::ofstream(plugged) << "";
  EXPECT_EQ(locations(), with) << "comes back with its file";
}

// The device a listing showed at an index and a location is the one opened, or none is kept open:
// a device unplugged since the listing shifts the indices of the devices after it, and the unit
// asked for may be held by another program (listed as opened) or another handle of this process.
// With FT_OpenEx the device is opened at its location; without it by index, kept only where the
// listing made after the open shows this process's handle at the location.
struct ListedOpenCase {
  const char* name = "";
  // The listed unit is device 1, at location 0x3456. holder says who else has that unit open.
  bool byLocation = true;  // the library has FT_OpenEx
  bool firstLeft = false;  // the device at index 0 is unplugged after the listing
  enum Holder { kNobody, kAnotherProgram, kAnotherHandle } holder = kNobody;
  // The unit's own check listing, the second info list call, fails once.
  bool checkListingFails = false;
  // Index and location as the listing showed them; the defaults name the second device.
  DWORD index = 1;
  DWORD location = 0x3456;
  FT_STATUS status = FT_OK;
  // Expected moved flag, set where the listed unit was not the one reached.
  bool moved = false;
  std::vector<DWORD> openHere{};  // where this process's handle is open afterwards
  // Expected number of box reports.
  std::size_t reports = 0;
};

class OpenListedDeviceOfEmulatedLibrary : public EmulatedLibrary, public testing::WithParamInterface<ListedOpenCase> {};

TEST_P(OpenListedDeviceOfEmulatedLibrary, OpensTheListedUnitOrNone) {
  const ListedOpenCase& test = GetParam();
  FtEntryPoints entryPoints = Library();
  // Clearing FT_OpenEx makes the unit open by index. The unit is rebound with this copy; SetUp
  // restores the full set for the next test.
  if (!test.byLocation) entryPoints.FT_OpenEx = nullptr;
  D2XXUnit::UseEntryPoints(entryPoints);
  Copy(kDemo / "kesto-demo.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  Copy(kImages / "factory-b001amjh.hex", "third.hex");
  // The first device leaves as the device is opened: at the first open, or the second where
  // another handle of this process opened the unit before.
  const bool anotherHandle = test.holder == ListedOpenCase::kAnotherHandle;
  // Opens are counted across the bus. Where another handle opens the unit first, the unit's open
  // is the second, so the first device leaves at open 2.
  const std::string leaves = test.firstLeft ? (anotherHandle ? " unplug-at-open 2" : " unplug-at-open 1") : "";
  const char* held = test.holder == ListedOpenCase::kAnotherProgram ? " in-use" : "";
  Attach("device first.hex location 0x2345" + leaves + "\ndevice second.hex location 0x3456" + held +
         "\ndevice third.hex location 0x4567\n" +
         (test.checkListingFails ? "fail FT_CreateDeviceInfoList FT_IO_ERROR once after 1\n" : ""));
  FtHandle otherHandle = nullptr;
  if (anotherHandle) {
    // FT_Open by index 1 opens the unit before the listing, so the listing shows it opened and
    // holding that handle.
    ASSERT_EQ(Library().FT_Open(1, &otherHandle), FT_OK);
  }
  std::vector<D2XXUnit::DeviceInfo> listing;
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  ASSERT_EQ(listing.size(), 3u);
  ASSERT_EQ(listing[1].locationId, 0x3456u);

  const D2XXUnit::ListedOpen opened = D2XXUnit::OpenListedDevice(test.index, test.location);
  EXPECT_EQ(opened.status, test.status);
  EXPECT_EQ(opened.moved, test.moved);
  EXPECT_EQ(reports_.size(), test.reports) << (reports_.empty() ? "" : utf8::FromUtf16(reports_.front()));
  // A fresh listing shows which locations hold the unit's handle after the call.
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  std::vector<DWORD> openHere;
  for (const auto& device : listing) {
    // A location counts as open here only where its listed handle equals the unit's handle, not
    // another handle of this process.
    if (device.handle != nullptr && device.handle == D2XXUnit::FT_HANDLE) openHere.push_back(device.locationId);
    if (device.handle != nullptr) {
      EXPECT_TRUE(device.opened()) << "a handle is listed for an opened device only";
    }
  }
  EXPECT_EQ(openHere, test.openHere);
  // The unit's handle and the other handle are closed, so the reload in TearDown finds no open
  // device.
  if (opened.status == FT_OK) {
    EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  }
  if (otherHandle) {
    EXPECT_EQ(Library().FT_Close(otherHandle), FT_OK);
  }
}

std::vector<ListedOpenCase> ListedOpenCases() {
  using C = ListedOpenCase;
  std::vector<ListedOpenCase> cases;
  // Every case is made once per mode; add stamps the mode, and unset fields keep their defaults:
  // index 1, location 0x3456, status FT_OK.
  for (const bool byLocation : {true, false}) {
    const auto add = [&](ListedOpenCase test) {
      test.byLocation = byLocation;
      cases.push_back(test);
    };
    // A unit found moved is reported as not found, with moved set.
    const FT_STATUS moved = FT_DEVICE_NOT_FOUND;
    // No device left and nobody holds the unit: it opens at 0x3456 in both modes.
    add({.name = "NothingChanged", .firstLeft = false, .openHere = {0x3456}});
    if (byLocation) {
      // The indices shift, but the location still finds the unit at 0x3456.
      add({.name = "TheDeviceBeforeItLeft", .firstLeft = true, .openHere = {0x3456}});
      // The listed unit at 0x2345 is itself gone: not found and moved, with no report.
      add({.name = "TheUnitItselfLeft",
           .firstLeft = true,
           .index = 0,
           .location = 0x2345,
           .status = moved,
           .moved = true});
      // The unit is found at its location and is refused there: the neighbour is never opened.
      add({.name = "HeldByAnotherProgram",
           .firstLeft = true,
           .holder = C::kAnotherProgram,
           .status = FT_DEVICE_NOT_OPENED,
           .reports = 1});
      // Found at its location but held by this process's other handle: refused with one report.
      add({.name = "HeldByAnotherHandle",
           .firstLeft = true,
           .holder = C::kAnotherHandle,
           .status = FT_DEVICE_NOT_OPENED,
           .reports = 1});
      // The last device now sits at index 1, but its location still finds it.
      add({.name = "TheLastDeviceMoved", .firstLeft = true, .index = 2, .location = 0x4567, .openHere = {0x4567}});
    } else {
      // The index names the next device by now: it is closed again, without a box.
      add({.name = "TheDeviceBeforeItLeft", .firstLeft = true, .status = moved, .moved = true});
      add({.name = "TheUnitItselfLeft",
           .firstLeft = true,
           .index = 0,
           .location = 0x2345,
           .status = moved,
           .moved = true});
      // The devices after it moved up: no device is at the last index any more.
      add({.name = "NoDeviceAtItsIndexAnyMore",
           .firstLeft = true,
           .index = 2,
           .location = 0x4567,
           .status = moved,
           .moved = true});
      // Listed as opened all the same: the flag would vouch for the neighbour, the handle does not.
      add({.name = "HeldByAnotherProgram",
           .firstLeft = true,
           .holder = C::kAnotherProgram,
           .status = moved,
           .moved = true});
      // The unit's other handle shows at the shifted index, so the device reached by index cannot
      // be confirmed and is closed again.
      add({.name = "HeldByAnotherHandle",
           .firstLeft = true,
           .holder = C::kAnotherHandle,
           .status = moved,
           .moved = true});
      // Nothing moved and index 1 is the held unit itself: refused with one report.
      add({.name = "HeldByAnotherHandleNothingChanged",
           .holder = C::kAnotherHandle,
           .status = FT_DEVICE_NOT_OPENED,
           .reports = 1});
    }
    // The unit left and a device held by another program took its index: no failure of the unit.
    add({.name = "TheUnitLeftAndAHeldDeviceTookItsIndex",
         .firstLeft = true,
         .holder = C::kAnotherProgram,
         .index = 0,
         .location = 0x2345,
         .status = moved,
         .moved = true});
    // A check listing that fails confirms nothing.
    add({.name = "CheckListingFails", .firstLeft = true, .checkListingFails = true, .status = moved, .moved = true});
    // Even with nothing moved, a failed check listing leaves the open unconfirmed, so it is not
    // kept.
    add({.name = "CheckListingFailsNothingChanged", .checkListingFails = true, .status = moved, .moved = true});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenListedDeviceOfEmulatedLibrary, testing::ValuesIn(ListedOpenCases()),
                         [](const testing::TestParamInfo<ListedOpenCase>& info) {
                           // The mode prefix keeps names unique, since both modes use some of the
                           // same case names.
                           return std::string(info.param.byLocation ? "ByLocation" : "ByIndex") + info.param.name;
                         });

// A library whose device list gives no handle: an open by location is taken at its word where the
// list flags the location opened; an open by index is never kept, as nothing shows which device it
// reached.
FtEntryPoints BoundLibrary;
extern "C" FT_STATUS FTD2XX_API DetailWithoutHandles(DWORD index, DWORD* flags, DWORD* type, DWORD* id, DWORD* location,
                                                     void* serial, void* description, FtHandle* handle) {
  const FT_STATUS status =
      BoundLibrary.FT_GetDeviceInfoDetail(index, flags, type, id, location, serial, description, handle);
  // Forwards the call, then blanks the handle, so the list never shows which handle holds a
  // device.
  if (handle) *handle = nullptr;
  return status;
}

TEST_F(EmulatedLibrary, AListWithoutHandlesKeepsOnlyAnOpenByLocation) {
  Copy(kDemo / "kesto-demo.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  // The first device leaves at the first open, so index 1 points past the end when the unit opens.
  ASSERT_EQ(Attach("device first.hex location 0x2345 unplug-at-open 1\ndevice second.hex location 0x3456\n"), 2u);
  BoundLibrary = Library();
  FtEntryPoints withoutHandles = Library();
  withoutHandles.FT_GetDeviceInfoDetail = DetailWithoutHandles;
  D2XXUnit::UseEntryPoints(withoutHandles);
  std::vector<D2XXUnit::DeviceInfo> listing;
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  // Open by location reaches 0x3456 although the indices shifted, and the list's opened flag for
  // that location is accepted without a handle.
  const D2XXUnit::ListedOpen byLocation = D2XXUnit::OpenListedDevice(1, 0x3456);
  EXPECT_EQ(byLocation.status, FT_OK) << "the device before it left as it was opened";
  EXPECT_FALSE(byLocation.moved);
  ASSERT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);

  withoutHandles.FT_OpenEx = nullptr;
  D2XXUnit::UseEntryPoints(withoutHandles);
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  // By index, nothing shows which device the open reached, so even this unmoved device is closed
  // again and reported moved, without a box.
  const D2XXUnit::ListedOpen byIndex = D2XXUnit::OpenListedDevice(0, 0x3456);
  EXPECT_EQ(byIndex.status, FT_DEVICE_NOT_FOUND);
  EXPECT_TRUE(byIndex.moved);
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_FALSE(listing[0].opened()) << "closed again";
  EXPECT_TRUE(reports_.empty());
}

// Where the library lists several devices at one location, opening by location would always give
// the first: the one at the listed index is opened, checked by its handle.
TEST_F(EmulatedLibrary, OfDevicesSharingALocationTheOneAtTheListedIndexIsOpened) {
  Copy(kDemo / "kesto-demo.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  // Both devices report location 0x2345, so only the index tells them apart.
  ASSERT_EQ(Attach("device first.hex location 0x2345\ndevice second.hex location 0x2345\n"), 2u);
  std::vector<D2XXUnit::DeviceInfo> listing;
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  for (const DWORD index : {0u, 1u}) {
    ASSERT_EQ(D2XXUnit::OpenListedDevice(index, 0x2345).status, FT_OK) << index;
    ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
    // The handle listed at the requested index is the unit's, for 0 and for 1 alike.
    EXPECT_EQ(listing[index].handle, D2XXUnit::FT_HANDLE) << index;
    EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  }
  EXPECT_TRUE(reports_.empty());
}

// A library whose FT_OpenEx does not take an open by location: the device is opened by index and
// checked by its handle.
TEST_F(EmulatedLibrary, AnOpenByLocationThatIsNotTakenFallsBackToTheIndex) {
  Copy(kDemo / "kesto-demo.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  // Every FT_OpenEx call returns invalid parameter, so the unit has to open by index.
  ASSERT_EQ(Attach("device first.hex\ndevice second.hex location 0x3456\n"
                   "fail FT_OpenEx FT_INVALID_PARAMETER always\n"),
            2u);
  std::vector<D2XXUnit::DeviceInfo> listing;
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  const D2XXUnit::ListedOpen opened = D2XXUnit::OpenListedDevice(1, 0x3456);
  EXPECT_EQ(opened.status, FT_OK);
  EXPECT_FALSE(opened.moved);
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  EXPECT_EQ(listing[1].handle, D2XXUnit::FT_HANDLE);
  // Index 1 carries the unit's handle, and index 0 has none: the fallback opened the listed device
  // and nothing else.
  EXPECT_EQ(listing[0].handle, nullptr);
  EXPECT_TRUE(reports_.empty()) << "the refused FT_OpenEx is no failure of the open";
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
}

// FT_OpenEx as the vendor's documentation gives it: by location (the id itself as the argument),
// serial number or description, wherever the device is in the list.
TEST_F(EmulatedLibrary, OpenExFindsTheDeviceByLocationSerialNumberOrDescription) {
  Copy(kDemo / "kesto-demo.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  ASSERT_EQ(Attach("device first.hex\ndevice second.hex location 0x3456\n"), 2u);
  // Opens through FT_OpenEx, finds the opened device's location by matching its handle in a
  // listing, closes it, and gives nullopt if the open failed.
  const auto openedLocation = [&](void* name, DWORD flags) -> std::optional<DWORD> {
    FtHandle handle = nullptr;
    if (Library().FT_OpenEx(name, flags, &handle) != FT_OK) return std::nullopt;
    std::vector<D2XXUnit::DeviceInfo> listing;
    EXPECT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
    std::optional<DWORD> location;
    for (const auto& device : listing) {
      if (device.handle == handle) location = device.locationId;
    }
    EXPECT_EQ(Library().FT_Close(handle), FT_OK);
    return location;
  };
  char serial[] = "FTGXSYWJ";
  char description[] = "KESTO USB Interface";
  char unknown[] = "NOSUCH";
  // The location is passed as the pointer value itself, not as a pointer to a number.
  EXPECT_EQ(openedLocation(reinterpret_cast<void*>(std::uintptr_t{0x3456}), FT_OPEN_BY_LOCATION), 0x3456u);
  EXPECT_EQ(openedLocation(reinterpret_cast<void*>(std::uintptr_t{0x111}), FT_OPEN_BY_LOCATION), 0x111u);
  EXPECT_EQ(openedLocation(serial, FT_OPEN_BY_SERIAL_NUMBER), 0x3456u);
  // The description search finds the first device, which holds the demo image's description.
  EXPECT_EQ(openedLocation(description, FT_OPEN_BY_DESCRIPTION), 0x111u);
  FtHandle handle = nullptr;
  EXPECT_EQ(Library().FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x999}), FT_OPEN_BY_LOCATION, &handle),
            FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(Library().FT_OpenEx(unknown, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_DEVICE_NOT_FOUND);
  // 0x40 is none of the open flags used here and is refused as a parameter error.
  EXPECT_EQ(Library().FT_OpenEx(serial, 0x40, &handle), FT_INVALID_PARAMETER);
  EXPECT_EQ(Library().FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, nullptr), FT_INVALID_PARAMETER);
}

// A device leaves the bus at the Nth open, FT_Open and FT_OpenEx counted alike, before that open
// is answered.
TEST_F(EmulatedLibrary, ADeviceLeavesTheBusAtTheOpenItIsToLeaveAt) {
  Copy(kDemo / "kesto-demo.hex", "first.hex");
  Copy(kImages / "um232r-module.hex", "second.hex");
  ASSERT_EQ(Attach("device first.hex unplug-at-open 2\ndevice second.hex\n"), 2u);
  FtHandle handle = nullptr;
  // This FT_OpenEx is open 1. Location 0x112 is the second device's default location.
  ASSERT_EQ(Library().FT_OpenEx(reinterpret_cast<void*>(std::uintptr_t{0x112}), FT_OPEN_BY_LOCATION, &handle), FT_OK);
  ASSERT_EQ(Library().FT_Close(handle), FT_OK);
  // FT_Open is open 2: the first device leaves before it is answered, so only one device remains
  // and index 1 is past the end.
  EXPECT_EQ(Library().FT_Open(1, &handle), FT_DEVICE_NOT_FOUND) << "the first left at this open: one device is left";
  ASSERT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(D2XXUnit::FT_Device_Count, 1u);
}

TEST_F(EmulatedLibrary, TheLibraryWithoutOpenExBindsWithoutIt) {
  // A library built without FT_OpenEx still binds; that optional entry point is left null.
  const D2xxBinding without = BindD2xxLibrary(KESTO_EMULATOR_WITHOUT_OPEN_EX_LIBRARY);
  ASSERT_TRUE(without.loaded()) << without.problem;
  EXPECT_EQ(without.entryPoints.FT_OpenEx, nullptr);
  EXPECT_NE(without.entryPoints.FT_GetDeviceInfoDetail, nullptr);
  // The full emulator binding keeps its FT_OpenEx, so the two bindings differ.
  EXPECT_NE(Library().FT_OpenEx, nullptr);
}

TEST_F(EmulatedLibrary, PlugInReadsTheImageFileAsItIsThen) {
  const fs::path image = Copy(kDemo / "kesto-demo.hex", "demo.hex");
  // Both lines name one image. The first device leaves at list call 2, and the second appears at
  // call 3 with the same location, reading the file as it is at that moment.
  ASSERT_EQ(Attach("device demo.hex unplug-at 2\ndevice demo.hex plug-at 3 location 0x111\n"), 1u);
  std::vector<D2XXUnit::DeviceInfo> listing;
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  // Programs the first device between list calls 1 and 2.
  ASSERT_EQ(ProgramSerialNumber("KESTO-B"), FT_OK);
  ASSERT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  EXPECT_TRUE(listing.empty());
  ASSERT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OK);
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].serialNumber, "KESTO-B") << "replugged, it enumerates with what its EEPROM holds";
  // The replugged device's ID carries the new product ID, 0x6001.
  EXPECT_EQ(listing[0].id, 0x04036001u);
}

// Two programs share one device: what one programs while the other has it closed is what the
// other reads at its next open, though its listing keeps what the device enumerated with.
TEST_F(EmulatedLibrary, AnOpenReadsWhatAnotherProcessProgrammedMeanwhile) {
  const fs::path image = AttachDemo();
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  ASSERT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  // Another process's update is imitated by rewriting the hex file directly while the device is
  // closed.
  ft232r::Image programmed{};
  std::string error;
  ASSERT_TRUE(ft232r::ReadHexImage(image, programmed, error)) << error;
  programmed = WithIdentity(programmed, 0x6001, "KESTO-B");
  ASSERT_TRUE(ft232r::WriteHexImage(image, programmed, "# written by another process\n", error)) << error;

  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  // The next open reads the file as rewritten.
  EXPECT_EQ(TextIn(D2XXUnit::SerialNumber), "KESTO-B");
  EXPECT_EQ(D2XXUnit::EEDataBuffer.ProductID, 0x6001);
  ASSERT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  EXPECT_EQ(ListedSerialNumber(0), "KB000123") << "the listing changes only when the device enumerates again";
}

// Unplugged in the middle of a write: the words written before stay, every later call on the
// handle fails, closing it succeeds, and the device is no longer listed.
TEST_F(EmulatedLibrary, DeviceUnpluggedDuringAWriteKeepsTheWordsWrittenBefore) {
  const fs::path image = AttachDemo();
  const ft232r::Image before = ImageOf(image);
  // The program writes the pairs that change, 0x02-0x03, 0x08-0x09 and 0x26-0x27 first.
  ASSERT_EQ(Attach("device demo.hex unplug-after-writes 6\n"), 1u);
  // The seventh write finds the device gone, so programming fails as an I/O error.
  ASSERT_EQ(ProgramSerialNumber("KESTO-B"), FT_IO_ERROR);
  const ft232r::Image after = ImageOf(image);
  // An unplugged device is not listed, so a new open finds nothing.
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_DEVICE_NOT_FOUND);
  std::size_t changedFrom0x28 = 0;
  for (DWORD word = 0x28; word < 64; ++word) changedFrom0x28 += WordAt(after, word) != WordAt(before, word);
  EXPECT_EQ(changedFrom0x28, 0u);
  EXPECT_EQ(WordAt(after, 2), 0x6001) << "the product id's pair was written";
  // Only the three changed pairs reached the file, so the image no longer decodes.
  EXPECT_NE(ft232r::Decode(after).status, FT_OK) << "the checksum word was not written";
}

TEST_F(EmulatedLibrary, DeviceUnpluggedDuringWordWritesFailsTheNextCall) {
  const fs::path image = Copy(kDemo / "kesto-demo.hex", "demo.hex");
  ASSERT_EQ(Attach("device demo.hex unplug-after-writes 2\n"), 1u);
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  EXPECT_EQ(D2XXUnit::USB_FT_WriteEE(0x20, 0xBEE0), FT_OK);
  EXPECT_EQ(D2XXUnit::USB_FT_WriteEE(0x21, 0xBEE1), FT_OK);
  // The third write finds the device unplugged after two.
  EXPECT_EQ(D2XXUnit::USB_FT_WriteEE(0x22, 0xBEE2), FT_IO_ERROR);
  WORD value = 0;
  // Once unplugged, every call on the handle fails, reads included.
  EXPECT_EQ(D2XXUnit::USB_FT_ReadEE(0x20, value), FT_IO_ERROR);
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  // The first close succeeds on the gone device; a second close finds no handle.
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_INVALID_HANDLE) << "the handle is gone once closed";
  EXPECT_EQ(WordAt(ImageOf(image), 0x21), 0xBEE1);
  ASSERT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(D2XXUnit::FT_Device_Count, 0u);
}

TEST_F(EmulatedLibrary, CyclePortListsTheProgrammedStringsWithoutAReplug) {
  AttachDemo();
  ASSERT_EQ(ProgramSerialNumber("KESTO-B"), FT_OK);
  EXPECT_EQ(ListedSerialNumber(0), "KB000123");
  // Cycling the port makes the device enumerate again, so the listing shows the new serial number
  // with no reload.
  ASSERT_EQ(D2XXUnit::USB_FT_CyclePort(), FT_OK);
  EXPECT_EQ(ListedSerialNumber(0), "KESTO-B");
  // The handle stays valid after the cycle and closes normally.
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OK);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(EmulatedLibrary, TheProgramDeclaresTheRecordVersionThatEndsWithTheFt232rGroup) {
  AttachDemo();
  // Before any record has been passed, the hook answers 0xFFFFFFFF.
  EXPECT_EQ(CallEmulatorHook("KestoEmulator_DeclaredVersion"), 0xFFFFFFFFu);
  ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
  // The unit's read declares version 2, and its program declares the same.
  EXPECT_EQ(CallEmulatorHook("KestoEmulator_DeclaredVersion"), 2u);
  ASSERT_EQ(D2XXUnit::USB_FT_EE_Program(), FT_OK);
  EXPECT_EQ(CallEmulatorHook("KestoEmulator_DeclaredVersion"), 2u);
}

// A record of another version, its texts in buffers of the vendor's sizes.
struct VersionedRecord {
  char texts[4][64] = {};
  TFT_Program_Data record{};
  explicit VersionedRecord(DWORD version) {
    // Filling with 0x5A marks every byte; any byte the library writes past the declared version
    // would lose the mark. The fields set below then overwrite their share of the marks.
    std::memset(&record, 0x5A, sizeof record);
    record.Signature1 = 0;
    record.Signature2 = 0xFFFFFFFF;
    record.Version = version;
    // Each text pointer gets its own 64-byte buffer.
    record.Manufacturer = texts[0];
    record.ManufacturerID = texts[1];
    record.Description = texts[2];
    record.SerialNumber = texts[3];
  }
};

TEST_F(EmulatedLibrary, ARecordIsFilledOnlyWithinItsDeclaredVersion) {
  AttachDemo();
  FtHandle handle = nullptr;
  ASSERT_EQ(Library().FT_Open(0, &handle), FT_OK);
  const struct {
    DWORD version;
    std::size_t end;
  } cases[] = {{0, offsetof(TFT_Program_Data, Rev5)}, {1, offsetof(TFT_Program_Data, UseExtOsc)}};
  for (const auto& test : cases) {
    VersionedRecord versioned(test.version);
    ASSERT_EQ(Library().FT_EE_Read(handle, &versioned.record), FT_OK);
    EXPECT_EQ(versioned.record.ProductID, 0x7100);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&versioned.record);
    // Every byte from that end to the end of the record must still carry the 0x5A fill.
    for (std::size_t at = test.end; at < sizeof versioned.record; ++at) {
      EXPECT_EQ(bytes[at], 0x5A) << "version " << test.version << " byte " << at;
    }
    // The hook reports the version of the last record passed.
    EXPECT_EQ(CallEmulatorHook("KestoEmulator_DeclaredVersion"), test.version);
  }
  EXPECT_EQ(Library().FT_Close(handle), FT_OK);
}

// What the update of a device with FT232R options keeps of them, by the version it declares.
TEST_F(EmulatedLibrary, Ft232rOptionsSurviveAnUpdateOnlyWhenTheRecordDeclaresThem) {
  const ft232r::Decoded original = DecodedFile(kImages / "um232r-module.hex");
  // The check below means something only if the source image has CBUS settings to lose.
  ASSERT_TRUE(original.data.Cbus0 || original.data.Cbus1 || original.data.Cbus2) << "an image with CBUS settings";
  for (DWORD version : {0u, 2u}) {
    // Copying again resets the image for each version, and Attach reloads, forgetting the previous
    // pass's closed handle.
    const fs::path image = Copy(kImages / "um232r-module.hex", "module.hex");
    ASSERT_EQ(Attach("device module.hex\n"), 1u);
    FtHandle handle = nullptr;
    ASSERT_EQ(Library().FT_Open(0, &handle), FT_OK);
    VersionedRecord versioned(version);
    ASSERT_EQ(Library().FT_EE_Read(handle, &versioned.record), FT_OK);
    versioned.record.ProductID = 0x6001;
    std::strcpy(versioned.record.SerialNumber, "KESTO-A");
    std::strcpy(versioned.record.ManufacturerID, "KE");
    ASSERT_EQ(Library().FT_EE_Program(handle, &versioned.record), FT_OK);
    ASSERT_EQ(Library().FT_Close(handle), FT_OK);
    const ft232r::Decoded written = DecodedFile(image);
    EXPECT_EQ(written.data.ProductID, 0x6001);
    const bool kept = written.data.Cbus0 == original.data.Cbus0 && written.data.Cbus1 == original.data.Cbus1 &&
                      written.data.Cbus2 == original.data.Cbus2 && written.data.Cbus3 == original.data.Cbus3 &&
                      written.data.Cbus4 == original.data.Cbus4 && written.data.RIsVCP == original.data.RIsVCP;
    // A version 2 record carries the CBUS and VCP options, so they are kept. A version 0 record
    // lacks them, and the written image no longer matches the original.
    EXPECT_EQ(kept, version == 2) << "version " << version;
  }
  // And the program's own update, which declares version 2.
  const fs::path image = Copy(kImages / "um232r-module.hex", "module.hex");
  ASSERT_EQ(Attach("device module.hex\n"), 1u);
  // The unit's own update, which declares version 2, also keeps the FT232R options.
  ASSERT_EQ(ProgramSerialNumber("KESTO-A"), FT_OK);
  const ft232r::Decoded written = DecodedFile(image);
  EXPECT_EQ(written.data.Cbus0, original.data.Cbus0);
  EXPECT_EQ(written.data.Cbus2, original.data.Cbus2);
  EXPECT_EQ(written.data.InvertTXD, original.data.InvertTXD);
  EXPECT_EQ(written.data.HighDriveIOs, original.data.HighDriveIOs);
}

struct BrokenSetup {
  // Test name suffix.
  const char* name;
  // Configuration text under test.
  const char* config;
  const char* imageText;  // written as bad.hex when given
  const char* message;    // what stderr must contain
};

class BrokenConfiguration : public EmulatedLibrary, public testing::WithParamInterface<BrokenSetup> {};

// Any broken line attaches no device at all, even where other lines are good.
TEST_P(BrokenConfiguration, NamesFileAndLineAndAttachesNoDevice) {
  Copy(kDemo / "kesto-demo.hex", "demo.hex");
  // A bad image is written only for the cases that name bad.hex.
  if (GetParam().imageText) std::ofstream(folder_ / "bad.hex", std::ios::binary) << GetParam().imageText;
  testing::internal::CaptureStderr();
  EXPECT_EQ(Attach(GetParam().config), 0u);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find(GetParam().message), std::string::npos) << said;
  EXPECT_NE(said.find("no devices attached"), std::string::npos) << said;
  ASSERT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(D2XXUnit::FT_Device_Count, 0u);
  // With nothing attached, the unit finds no device to open.
  EXPECT_EQ(D2XXUnit::Open_USB_Device(), FT_DEVICE_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BrokenConfiguration,
    testing::Values(BrokenSetup{"UnknownWord", "device demo.hex\n# fine\ndevise demo.hex\n", nullptr,
                                "emulation.conf:3: unknown word 'devise'"},
                    BrokenSetup{"BadFault", "device demo.hex\nfail FT_Open sometimes always\n", nullptr,
                                "emulation.conf:2: unknown status 'sometimes'"},
                    BrokenSetup{"MissingImage", "device demo.hex\ndevice absent.hex\n", nullptr, "emulation.conf:2)"},
                    BrokenSetup{"BadHexByte", "device demo.hex\ndevice bad.hex\n",
                                "# bad\n00 40 03 04 01 60 00 00 a0 2d 08 00 00 00 98 0z\n", "bad.hex:2:"},
                    BrokenSetup{"ShortImage", "device bad.hex\ndevice demo.hex\n",
                                "00 40 03 04 01 60 00 00 a0 2d 08 00 00 00 98 0a\n", "bad.hex:1:"}),
    [](const testing::TestParamInfo<BrokenSetup>& info) { return std::string(info.param.name); });

TEST_F(EmulatedLibrary, TheDemoConfigurationAttachesTheDemoDevice) {
  // The demo folder's own configuration and image are copied together, so the image name in the
  // configuration resolves beside it.
  for (const char* file : {"emulation.conf", "kesto-demo.hex"}) Copy(kDemo / file, file);
  SetEnvironment("KESTO_FTD2XX_EMULATION", (folder_ / "emulation.conf").string());
  ASSERT_EQ(ReloadEmulation(), 1u);
  EXPECT_EQ(ListedSerialNumber(0), "KB000123");
  ASSERT_EQ(ProgramSerialNumber("KESTO-B"), FT_OK);
  // The listing shows the new serial number straight after programming, as with
  // reenumerate-after-program.
  EXPECT_EQ(ListedSerialNumber(0), "KESTO-B");
}

// Binding failures: the program must say which file and what is wrong, and no call may reach a
// half-bound library.
void ExpectEveryOperationFails(const D2xxBinding& binding) {
  // Reset first, so no count or handle from an earlier test makes a failed operation look like a
  // success.
  D2XXUnit::ResetDeviceState();
  D2XXUnit::UseEntryPoints(binding.entryPoints);
  // The reports themselves are ignored here; only the returned statuses and the cleared state are
  // checked.
  D2XXUnit::SetErrorBox([](const std::u16string&) {});
  EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::GetFTDeviceSerialNo(0), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::GetFTDeviceDescription(0), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::Open_USB_Device(), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::USB_FT_EE_Program(), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OTHER_ERROR);
  WORD word = 0;
  EXPECT_EQ(D2XXUnit::USB_FT_ReadEE(0, word), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::USB_FT_WriteEE(0, 0), FT_OTHER_ERROR);
  EXPECT_EQ(D2XXUnit::USB_FT_CyclePort(), FT_OTHER_ERROR);
  // No failed call leaves a count or a handle behind.
  EXPECT_EQ(D2XXUnit::FT_Device_Count, 0u);
  EXPECT_EQ(D2XXUnit::FT_HANDLE, nullptr);
  D2XXUnit::SetErrorBox(nullptr);
}

TEST(D2xxBinding, MissingLibraryFileIsReportedByName) {
  const std::string missing = (fs::temp_directory_path() / "kesto-no-such-library.so").string();
  const D2xxBinding binding = BindD2xxLibrary(missing);
  EXPECT_FALSE(binding.loaded());
  EXPECT_EQ(binding.libraryFile, missing);
  // The problem text names the file that could not be loaded.
  EXPECT_NE(binding.problem.find(missing), std::string::npos) << binding.problem;
  ExpectEveryOperationFails(binding);
}

TEST(D2xxBinding, LibraryLackingEntryPointsIsReportedWithWhatIsMissing) {
  const D2xxBinding binding = BindD2xxLibrary(kPartialLibrary);
  EXPECT_FALSE(binding.loaded());
  EXPECT_NE(binding.problem.find(kPartialLibrary), std::string::npos) << binding.problem;
  // The missing entry points are named in this order and form, and FT_Open, which the library does
  // have, is not named.
  EXPECT_NE(binding.problem.find("FT_EE_Read, FT_EE_Program"), std::string::npos) << binding.problem;
  EXPECT_EQ(binding.problem.find("FT_Open"), std::string::npos) << binding.problem;
  ExpectEveryOperationFails(binding);
}

TEST(D2xxBinding, EmulatorBindsAllEntryPoints) {
  const D2xxBinding binding = BindD2xxLibrary(kEmulatorLibrary);
  EXPECT_TRUE(binding.loaded()) << binding.problem;
  // Both count and listing go through the same bound function.
  EXPECT_EQ(binding.entryPoints.FT_GetNumDevices, binding.entryPoints.FT_ListDevices);
  // The real FT_EE_Program is bound, not the stub that UnavailableEntryPoints provides.
  EXPECT_NE(binding.entryPoints.FT_EE_Program, UnavailableEntryPoints().FT_EE_Program);
  EXPECT_NE(binding.entryPoints.FT_ReadEE, nullptr);
  EXPECT_NE(binding.entryPoints.FT_WriteEE, nullptr);
  EXPECT_NE(binding.entryPoints.FT_CyclePort, nullptr);
  EXPECT_NE(binding.entryPoints.FT_CreateDeviceInfoList, nullptr);
  EXPECT_NE(binding.entryPoints.FT_GetDeviceInfoDetail, nullptr);
  EXPECT_NE(binding.entryPoints.FT_GetLibraryVersion, nullptr);
  EXPECT_NE(binding.entryPoints.FT_GetDriverVersion, nullptr);
}

// The versions a problem report names: the library's own, and the driver's of an open device, as
// the vendor prints them; a library without them says which entry point it lacks, once.
TEST(D2xxBinding, VersionsReadAsTheVendorPrintsThem) {
  // The high byte prints without padding and the lower two with two digits: 0x00030115 gives 3, 01
  // and 15, and 0x00100004 gives 10, 00 and 04.
  EXPECT_EQ(D2XXUnit::VersionText(0x00030115), "3.01.15");
  EXPECT_EQ(D2XXUnit::VersionText(0x00021200), "2.12.00");
  EXPECT_EQ(D2XXUnit::VersionText(0x00100004), "10.00.04");
  D2XXUnit::UseEntryPoints(BindD2xxLibrary(kEmulatorLibrary).entryPoints);
  DWORD version = 0;
  EXPECT_EQ(D2XXUnit::GetLibraryVersion(version), FT_OK);
  // The emulator reports 0x00010000, that is "1.00.00".
  EXPECT_EQ(version, 0x00010000u);
  FtEntryPoints without = UnavailableEntryPoints();
  D2XXUnit::UseEntryPoints(without);
  std::vector<std::u16string> reports;
  D2XXUnit::SetErrorBox([&](const std::u16string& message) { reports.push_back(message); });
  // Asking whether an entry point exists gives no report; only the failed call below does.
  EXPECT_FALSE(D2XXUnit::LibraryHasLibraryVersion());
  EXPECT_FALSE(D2XXUnit::LibraryHasDriverVersion());
  EXPECT_EQ(D2XXUnit::GetDriverVersion(version), FT_OTHER_ERROR);
  EXPECT_EQ(reports,
            std::vector<std::u16string>{u"FT_GetDriverVersion - The device library has no FT_GetDriverVersion..."});
  D2XXUnit::SetErrorBox(nullptr);
}

TEST(D2xxBinding, DeviceInfoListOfALibraryWithoutItFailsWithOneReport) {
  FtEntryPoints entry = UnavailableEntryPoints();
  // The stub set is made to lack FT_CreateDeviceInfoList, so the call cannot reach any library.
  entry.FT_CreateDeviceInfoList = nullptr;
  D2XXUnit::UseEntryPoints(entry);
  std::vector<std::u16string> reports;
  D2XXUnit::SetErrorBox([&](const std::u16string& message) { reports.push_back(message); });
  // One stale entry is put in beforehand to show that a failed call clears the list.
  std::vector<D2XXUnit::DeviceInfo> listing{D2XXUnit::DeviceInfo{}};
  EXPECT_EQ(D2XXUnit::GetFTDeviceInfoList(listing), FT_OTHER_ERROR);
  EXPECT_TRUE(listing.empty());
  EXPECT_EQ(reports, std::vector<std::u16string>{
                         u"FT_CreateDeviceInfoList - The device library has no FT_CreateDeviceInfoList..."});
  D2XXUnit::SetErrorBox(nullptr);
  // The unit is left with the complete stub set, without the null entry point set above.
  D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
}

}  // namespace
