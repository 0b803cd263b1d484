// The libusb / libftdi backend through the device operations, on emulated FT232R devices that
// libusb reaches through its ordinary Linux code (usbfs ioctls, sysfs).
#include "device/libftdi/libftdi_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "device/d2xx_unit.h"
#include "device/device_backend.h"
#include "device/listed_open.h"
#include "usb/usb_fixture.h"

namespace usbtest {
namespace {

using namespace D2XXUnit;

constexpr std::uint8_t kReadEeprom = 0x90;
constexpr std::uint8_t kWriteEeprom = 0x91;
constexpr std::uint8_t kReset = 0x00;
constexpr std::uint8_t kSetLatency = 0x09;

// Collects, in the order sent, the word index of every host-to-device vendor request that writes
// the EEPROM, so a test can check exactly which words a program step touched.
std::vector<std::uint16_t> WrittenWords(const EmulatedFt232r& chip) {
  std::vector<std::uint16_t> words;
  for (const SetupPacket& setup : chip.Requests()) {
    if (setup.requestType == 0x40 && setup.request == kWriteEeprom) words.push_back(setup.index);
  }
  return words;
}

// The indices 0 to 63 in order, which is what WrittenWords returns once every word of the 64-word
// user image has been written exactly once.
std::vector<std::uint16_t> AllWords() {
  std::vector<std::uint16_t> words(64);
  for (std::uint16_t i = 0; i < 64; ++i) words[i] = i;
  return words;
}

// Copies the text together with its terminating zero, so the buffer must hold text.size() + 1
// bytes; nothing checks the buffer's length.
void SetText(char* buffer, const std::string& text) { std::memcpy(buffer, text.c_str(), text.size() + 1); }

// ---- listing ----

TEST_F(UsbBackendTest, ListsNoDeviceWhenNoneIsAttached) {
  // With nothing plugged the count succeeds as zero, and both a per-index query and an open fail
  // with FT_DEVICE_NOT_FOUND rather than with a generic error.
  EXPECT_EQ(GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(FT_Device_Count, 0u);
  EXPECT_EQ(GetFTDeviceSerialNo(0), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(Open_USB_Device(), FT_DEVICE_NOT_FOUND);
}

// The three chips are plugged out of bus/port order, so the listing must sort them itself; the
// checks after the loop require that listing neither detaches the kernel driver nor sends any
// vendor request.
TEST_F(UsbBackendTest, ListsStockAndCustomProductIdsByBusThenPortWithoutClaiming) {
  struct Listed {
    PlugPlace place;
    std::uint16_t productId;
    std::string serialNumber;
  };
  const ft232r::Image base = TestImage("factory-a600eoe7.hex");
  const std::vector<Listed> plugged = {
      {{2, "1"}, 0x7101, "KESTO-LAB-01"}, {{1, "3"}, 0x6001, "B001AMJH"}, {{1, "1"}, 0x7100, "K0002"}};
  std::vector<EmulatedFt232r*> chips;
  for (const Listed& device : plugged) {
    chips.push_back(&testbed.Plug(WithIdentity(base, device.productId, device.serialNumber), {}, device.place));
  }
  const std::vector<std::size_t> expectedOrder = {2, 1, 0};  // bus 1 port 1, bus 1 port 3, bus 2 port 1

  ASSERT_EQ(GetFTDeviceCount(), FT_OK);
  ASSERT_EQ(FT_Device_Count, 3u);
  // Each index must give the serial number of the chip expected there under bus-then-port order,
  // and the same description for all three, since they share one base image.
  for (DWORD index = 0; index < 3; ++index) {
    const Listed& expected = plugged[expectedOrder[index]];
    ASSERT_EQ(GetFTDeviceSerialNo(index), FT_OK);
    EXPECT_EQ(PackedText(SerialNumber), expected.serialNumber) << "index " << index;
    ASSERT_EQ(GetFTDeviceDescription(index), FT_OK);
    EXPECT_EQ(PackedText(Description), "FT232R USB UART") << "index " << index;
  }
  EXPECT_EQ(GetFTDeviceSerialNo(3), FT_DEVICE_NOT_FOUND);
  // The request type's bits 0x60 are the USB request-type field, so zero means every request seen
  // during listing was a standard one.
  for (const EmulatedFt232r* chip : chips) {
    EXPECT_TRUE(chip->KernelDriverBound());
    EXPECT_EQ(chip->KernelDriverDetaches(), 0);
    for (const SetupPacket& setup : chip->Requests()) EXPECT_EQ(setup.requestType & 0x60, 0) << "vendor request";
  }
  EXPECT_TRUE(testbed.UnhandledIoctls().empty());
}

// Every port path has a location of its own: the vendor's numbering where it fits (a bus digit,
// then one digit per port), and a number of the backend's own beyond it, stable from one listing
// to the next: root-hub ports above 15, ports above 15 behind a hub, paths deeper than six hubs.
TEST_F(UsbBackendTest, EveryPortPathHasALocationOfItsOwn) {
  // Ports with a vendorStyle value must get exactly that number, for example bus 1, port "2.1"
  // gives 0x121 and port "15" gives 0x1F; ports left empty must get a backend number, at or above
  // 0x80000000.
  const struct {
    std::string port;
    std::optional<DWORD> vendorStyle;
  } places[] = {
      {"15", 0x1F},
      {"16", std::nullopt},
      {"1.2.3.4.5.7", 0x1123457},
      {"1.2.3.4.5.6.7", std::nullopt},
      {"1.2.3.4.5.6.8", std::nullopt},
      {"2.17", std::nullopt},
      {"2.255", std::nullopt},
      {"2.1", 0x121},
  };
  const ft232r::Image base = TestImage("factory-a600eoe7.hex");
  for (std::size_t i = 0; i < std::size(places); ++i) {
    // Each chip's serial number is "KB" followed by its index in places, which lets the loop below
    // map a listed entry back to its port despite the listing's own order.
    testbed.Plug(WithIdentity(base, 0x7100, "KB" + std::to_string(i)), {}, {1, places[i].port});
  }
  std::vector<DeviceInfo> first, second;
  // Listing twice without any change in between lets the test check that the backend's own numbers
  // do not vary from one listing to the next.
  ASSERT_EQ(GetFTDeviceInfoList(first), FT_OK);
  ASSERT_EQ(GetFTDeviceInfoList(second), FT_OK);
  ASSERT_EQ(first.size(), std::size(places));
  std::set<DWORD> locations;
  for (std::size_t at = 0; at < first.size(); ++at) {
    // Strips the "KB" prefix to recover the index into places, for example "KB5" gives 5, that is,
    // port "2.17".
    const std::size_t i = std::stoul(first[at].serialNumber.substr(2));
    SCOPED_TRACE("port " + places[i].port);
    EXPECT_EQ(second.at(at).locationId, first[at].locationId) << "the same from one listing to the next";
    if (places[i].vendorStyle) {
      EXPECT_EQ(first[at].locationId, *places[i].vendorStyle);
    } else {
      EXPECT_GE(first[at].locationId, 0x80000000u) << "beyond every vendor-style number";
    }
    locations.insert(first[at].locationId);
  }
  // Distinct locations for all eight ports, backend numbers included, so no two paths collide.
  EXPECT_EQ(locations.size(), std::size(places)) << "two ports share a location";
}

// Fifteen characters plus the terminating zero fill the buffer exactly, so this name sits at the
// buffer's limit.
TEST_F(UsbBackendTest, ListedSerialNumberFitsTheVendorsBufferWithItsZero) {
  testbed.Plug(WithIdentity(TestImage("factory-a600eoe7.hex"), 0x7100, "ABCDEFGHIJKLMNO"));
  // Fills the array with all bits set, so any byte the query writes is visible against the
  // untouched ones.
  SerialNumber.fill(u'\xFFFF');
  ASSERT_EQ(GetFTDeviceSerialNo(0), FT_OK);
  EXPECT_EQ(PackedText(SerialNumber), "ABCDEFGHIJKLMNO");
  const auto* bytes = reinterpret_cast<const unsigned char*>(SerialNumber.data());
  // Byte 15 must hold the zero that ends the fifteen packed 8-bit characters, and byte 16 must
  // still hold the fill.
  EXPECT_EQ(bytes[15], 0);
  EXPECT_EQ(bytes[16], 0xFF) << "written past the 16-byte buffer";
}

// The device information list (what watch lists): the strings the kernel keeps in sysfs, so that
// listing costs the devices no transfer, even one this user may not open; a device this process
// holds open is flagged.
TEST_F(UsbBackendTest, TheDeviceInformationListReadsSysfsAndSendsTheDevicesNothing) {
  const ft232r::Image base = TestImage("factory-a600eoe7.hex");
  EmulatedFt232r& first = testbed.Plug(WithIdentity(base, 0x7100, "KB000123"), {}, {1, "2"});
  // This serial number holds the non-ASCII byte 0xE9 and the control byte 0x7F, which the listing
  // must pass through as raw bytes.
  EmulatedFt232r& denied = testbed.Plug(WithIdentity(base, 0x7101, "KL\xe9\x7f,1"), {}, {1, "4"});
  testbed.DenyAccess(denied);
  std::vector<DeviceInfo> listed;
  {
    WithoutFileOverride asAUser;
    // The list must come out whole even with one device refusing access, since listing reads sysfs
    // and opens nothing.
    ASSERT_EQ(GetFTDeviceInfoList(listed), FT_OK);
  }
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].serialNumber, "KB000123");
  EXPECT_EQ(listed[0].description, ft232r::Decode(base).decoded.strings.description);
  // The combined ID carries the vendor ID in the high 16 bits and the product ID 0x7100 in the low
  // 16 bits.
  EXPECT_EQ(listed[0].id, 0x04037100u);
  // Bus 1, port "2" gives 0x12 under the bus-digit-then-port-digits numbering; the denied chip at
  // port "4" gives 0x14.
  EXPECT_EQ(listed[0].locationId, 0x12u);
  EXPECT_EQ(listed[1].serialNumber, "KL\xe9\x7f,1") << "8-bit, as the vendor's list gives it";
  EXPECT_EQ(listed[1].locationId, 0x14u);
  // Neither chip logged a single request during listing, the denied one included.
  EXPECT_EQ(first.Requests().size() + denied.Requests().size(), 0u);

  // Opening index 0 must make the next listing flag that entry as opened and leave the other
  // unflagged.
  ASSERT_EQ(Open_USB_Device_At(0), FT_OK);
  ASSERT_EQ(GetFTDeviceInfoList(listed), FT_OK);
  EXPECT_TRUE(listed.at(0).opened());
  EXPECT_FALSE(listed.at(1).opened());
  ASSERT_EQ(Close_USB_Device(), FT_OK);
}

// FT_OpenEx by location opens the chip at that bus and port path, also one beyond the vendor's
// numbering, wherever the listing has it by now; the listing gives this process's handle of it.
TEST_F(UsbBackendTest, OpenExByLocationOpensTheChipAtItsPortPath) {
  const ft232r::Image base = TestImage("factory-a600eoe7.hex");
  // Both paths are seven hubs deep, beyond the vendor's numbering, so the two locations are
  // backend numbers.
  testbed.Plug(WithIdentity(base, 0x7100, "KB1"), {}, {2, "1.2.3.4.5.6.7"});
  EmulatedFt232r& deep = testbed.Plug(WithIdentity(base, 0x7100, "KB2"), {}, {2, "1.2.3.4.5.6.8"});
  std::vector<DeviceInfo> listed;
  ASSERT_EQ(GetFTDeviceInfoList(listed), FT_OK);
  ASSERT_EQ(listed.size(), 2u);
  // Keeps the deep chip's location from this listing; the open later uses it after the indices
  // have shifted.
  const DWORD second = listed[1].locationId;
  testbed.Plug(WithIdentity(base, 0x7100, "KB0"), {}, {1, "1"});  // listed first from now on

  // Must open the chip at that port path although it is now at index 2, as deep.Claimed()
  // confirms.
  ASSERT_EQ(Open_USB_Device_At_Location(second), FT_OK);
  EXPECT_TRUE(deep.Claimed());
  ASSERT_EQ(GetFTDeviceInfoList(listed), FT_OK);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].locationId, second);
  // Only the entry for the chip opened here carries this process's handle; the others show none.
  EXPECT_EQ(listed[2].handle, FT_HANDLE);
  EXPECT_TRUE(listed[2].opened());
  EXPECT_EQ(listed[0].handle, nullptr);
  EXPECT_EQ(listed[1].handle, nullptr);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_FALSE(deep.Claimed());

  // After unplugging, the same location must fail with FT_DEVICE_NOT_FOUND and leave exactly one
  // error report.
  testbed.Unplug(deep);
  EXPECT_EQ(Open_USB_Device_At_Location(second), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(errorReports, std::vector<std::u16string>{u"FT_OpenEx - Device not found..."});
  FtHandle handle = nullptr;
  char serial[] = "KB1";
  // This entry point refuses to open by serial number with FT_INVALID_PARAMETER, even for a serial
  // that is plugged.
  EXPECT_EQ(LibftdiEntryPoints().FT_OpenEx(serial, FT_OPEN_BY_SERIAL_NUMBER, &handle), FT_INVALID_PARAMETER);
}

// The listed unit is held (by another program, or another handle of this process, which the
// listing shows opened) and a chip plugged in since shifts the indices: the chip now at the
// unit's index is never kept open. By location the unit itself is refused; by index the handle
// shows that the chip opened is another.
enum class Holder { kNobody, kAnotherProgram, kAnotherHandle };

// One case of the held-unit test: whether the open goes by location or by index, who holds the
// unit, and the expected status, moved flag, and whether the unit ends up open on this process's
// handle.
struct HeldUnitCase {
  const char* name;
  bool byLocation;
  Holder holder;
  FT_STATUS status;
  bool moved;
  bool unitOpenHere;
};

// Runs the held-unit test once for each HeldUnitCase value.
class HeldUnitOnUsb : public UsbBackendTest, public ::testing::WithParamInterface<HeldUnitCase> {};

TEST_P(HeldUnitOnUsb, TheChipAtTheUnitsOldIndexIsNeverKeptOpen) {
  const HeldUnitCase& test = GetParam();
  FtEntryPoints entryPoints = LibftdiEntryPoints();
  // Taking FT_OpenEx out of the entry points leaves only opening by index, which is how the
  // by-index cases are made.
  if (!test.byLocation) entryPoints.FT_OpenEx = nullptr;
  UseEntryPoints(entryPoints);
  const ft232r::Image base = TestImage("factory-a600eoe7.hex");
  ChipOptions held;
  // For kAnotherProgram the emulated chip at port "3" reports itself claimed by someone else.
  held.claimedElsewhere = test.holder == Holder::kAnotherProgram;
  testbed.Plug(WithIdentity(base, 0x7100, "KB000001"), held, {1, "3"});
  testbed.Plug(WithIdentity(base, 0x7100, "KB000002"), {}, {1, "4"});
  std::vector<DeviceInfo> listed;
  ASSERT_EQ(GetFTDeviceInfoList(listed), FT_OK);
  ASSERT_EQ(listed.size(), 2u);
  // Bus 1, port "3" gives location 0x13; the open below asks for index 0 expecting that location.
  ASSERT_EQ(listed[0].locationId, 0x13u);
  FtHandle otherHandle = nullptr;
  if (test.holder == Holder::kAnotherHandle) {
    // For kAnotherHandle the unit is first opened on a second handle of this process, so the
    // listing shows it opened but not on FT_HANDLE.
    ASSERT_EQ(LibftdiEntryPoints().FT_Open(0, &otherHandle), FT_OK);
  }
  // Port "2" sorts before ports "3" and "4", so this chip takes index 0 and the unit moves to
  // index 1.
  EmulatedFt232r& plugged = testbed.Plug(WithIdentity(base, 0x7100, "KB000000"), {}, {1, "2"});

  // By location the result depends only on whether the unit at 0x13 is free; by index, the chip
  // now at index 0 is not the unit, so moved is expected and the open ends as not found.
  const ListedOpen opened = OpenListedDevice(0, 0x13);
  EXPECT_EQ(opened.status, test.status);
  EXPECT_EQ(opened.moved, test.moved);
  EXPECT_EQ(errorReports.size(), test.status == FT_DEVICE_NOT_OPENED ? 1u : 0u) << "a refused open is reported once";
  // In every case the newcomer at the unit's old index must end up unclaimed, with not one EEPROM
  // read sent to it.
  EXPECT_FALSE(plugged.Claimed());
  EXPECT_EQ(plugged.CountRequests(kReadEeprom), 0u);
  ASSERT_EQ(GetFTDeviceInfoList(listed), FT_OK);
  ASSERT_EQ(listed.size(), 3u);
  std::vector<DWORD> openHere;
  for (const DeviceInfo& device : listed) {
    // Counts only entries holding FT_HANDLE; in the kAnotherHandle case the unit holds
    // otherHandle, which does not count.
    if (device.handle != nullptr && device.handle == FT_HANDLE) openHere.push_back(device.locationId);
  }
  EXPECT_EQ(openHere, test.unitOpenHere ? std::vector<DWORD>{0x13} : std::vector<DWORD>{});
  if (opened.status == FT_OK) {
    EXPECT_EQ(Close_USB_Device(), FT_OK);
  }
  if (otherHandle) {
    EXPECT_EQ(LibftdiEntryPoints().FT_Close(otherHandle), FT_OK);
  }
}

// Each case's name becomes its test name through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, HeldUnitOnUsb,
    ::testing::Values(
        HeldUnitCase{"ByLocationFree", true, Holder::kNobody, FT_OK, false, true},
        HeldUnitCase{"ByLocationHeldByAnotherProgram", true, Holder::kAnotherProgram, FT_DEVICE_NOT_OPENED, false,
                     false},
        HeldUnitCase{"ByLocationHeldByAnotherHandle", true, Holder::kAnotherHandle, FT_DEVICE_NOT_OPENED, false, false},
        HeldUnitCase{"ByIndexFree", false, Holder::kNobody, FT_DEVICE_NOT_FOUND, true, false},
        HeldUnitCase{"ByIndexHeldByAnotherProgram", false, Holder::kAnotherProgram, FT_DEVICE_NOT_FOUND, true, false},
        HeldUnitCase{"ByIndexHeldByAnotherHandle", false, Holder::kAnotherHandle, FT_DEVICE_NOT_FOUND, true, false}),
    [](const ::testing::TestParamInfo<HeldUnitCase>& info) { return std::string(info.param.name); });

// ---- reading ----

class UsbImageTest : public UsbBackendTest, public ::testing::WithParamInterface<std::string> {};

// Decodes the test image independently first, so the backend's read is compared with a known-good
// decoding.
TEST_P(UsbImageTest, OpensReadsAndDecodesTheEepromAndGivesTheSerialPortBack) {
  const ft232r::Image image = TestImage(GetParam());
  const ft232r::DecodeResult expected = ft232r::Decode(image);
  ASSERT_EQ(expected.status, FT_OK) << expected.problem;
  EmulatedFt232r& chip = testbed.Plug(image);

  ASSERT_EQ(Open_USB_Device(), FT_OK);
  // While the device is open the kernel serial driver must be detached; after close it must be
  // bound again.
  EXPECT_FALSE(chip.KernelDriverBound());
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  EXPECT_EQ(EEDataBuffer.VendorID, expected.decoded.data.VendorID);
  EXPECT_EQ(EEDataBuffer.ProductID, expected.decoded.data.ProductID);
  EXPECT_EQ(EEDataBuffer.MaxPower, expected.decoded.data.MaxPower);
  EXPECT_EQ(EEDataBuffer.Cbus0, expected.decoded.data.Cbus0);
  EXPECT_EQ(ft232r::StringsOfRecord(EEDataBuffer), expected.decoded.strings);
  ASSERT_EQ(Close_USB_Device(), FT_OK);

  // A full read takes exactly 64 single-word read requests and writes nothing, leaving the
  // emulated EEPROM equal to the image.
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 64u);
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
  EXPECT_TRUE(chip.KernelDriverBound());
  EXPECT_FALSE(chip.Claimed());
  EXPECT_EQ(chip.Eeprom(), image);
  EXPECT_TRUE(errorReports.empty());
}

// Test names may hold only letters, digits and underscores, so the file name is cut at its first
// dot and dashes are replaced, for example "factory-a600eoe7.hex" becomes "factory_a600eoe7".
INSTANTIATE_TEST_SUITE_P(TestImages, UsbImageTest, ::testing::ValuesIn(TestImageNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.find('.'));
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST_F(UsbBackendTest, RefusesToReadAChipThatIsNotAnFt232r) {
  ChipOptions ft2232h;
  // The release number is changed here so that the device no longer presents itself as an FT232R,
  // though the image plugged is the same.
  ft2232h.release = 0x0700;
  EmulatedFt232r& chip = testbed.Plug(TestImage("um232r-module.hex"), ft2232h);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  // The read is refused before any EEPROM request, VendorID stays 0, and programming is refused as
  // well, since no image was read.
  EXPECT_EQ(USB_FT_EE_Read(), FT_OTHER_ERROR);
  EXPECT_EQ(EEDataBuffer.VendorID, 0);
  EXPECT_EQ(USB_FT_EE_Program(), FT_OTHER_ERROR);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 0u);
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
  EXPECT_NE(TakeDeviceAdvice().find("not an FT232R"), std::string::npos);
}

TEST_F(UsbBackendTest, ReadFailureReportsAndLeavesNothingToProgram) {
  ChipOptions failing;
  // The emulated chip fails the read request for word 5, so the read stops partway through.
  failing.failReadAtWord = 5;
  EmulatedFt232r& chip = testbed.Plug(TestImage("um232r-module.hex"), failing);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  EXPECT_EQ(USB_FT_EE_Read(), FT_EEPROM_READ_FAILED);
  // The problem text must name the word that failed.
  EXPECT_NE(LibftdiLastProblem().find("word 5"), std::string::npos) << LibftdiLastProblem();
  // A failed read leaves no image on this handle, so programming must not succeed; the two error
  // reports that follow are the read's and the program's.
  EXPECT_NE(USB_FT_EE_Program(), FT_OK);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
  ASSERT_EQ(errorReports.size(), 2u);
  EXPECT_EQ(errorReports[0], u"FT_EE_Read  - EEPROM read failed...");
}

// ---- the chip's own ID ----

struct ChipIdCase {
  const char* name;
  ChipOptions options;
  std::optional<std::string> chipId;  // as text
};

// Builds chip options for the chip-ID cases; a failReadAtWord of -1 fails no read.
ChipOptions WithFactoryWords(ChipOptions::FactoryWords factory, std::array<std::uint16_t, 2> words = {},
                             int failReadAtWord = -1) {
  ChipOptions options;
  options.factoryWords = factory;
  options.chipIdWords = words;
  options.failReadAtWord = failReadAtWord;
  return options;
}

class UsbChipIdTest : public UsbBackendTest, public ::testing::WithParamInterface<ChipIdCase> {};

// The user image reads as usual; the chip ID must come from words read beyond the 64-word image,
// or be none.
TEST_P(UsbChipIdTest, IsReadFromTheChipOrIsNone) {
  EmulatedFt232r& chip = testbed.Plug(TestImage("um232r-module.hex"), GetParam().options);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK) << "the user words are held; the chip ID still comes from the chip";
  const std::optional<std::uint32_t> chipId = ReadChipId();
  EXPECT_EQ(chipId ? std::optional(ChipIdText(*chipId)) : std::nullopt, GetParam().chipId);
  std::size_t factoryReads = 0;
  // Adds one for each EEPROM read at word index 64 or beyond, that is, outside the user image.
  for (const SetupPacket& setup : chip.Requests()) factoryReads += setup.request == kReadEeprom && setup.index >= 64;
  EXPECT_GE(factoryReads, 1u);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_TRUE(errorReports.empty()) << "a chip without an ID is no failure";
}

using Factory = ChipOptions::FactoryWords;
// A half-blank pair still yields an ID; a blank area, one that wraps at 64 words, or an unreadable
// word 0x44 yields none, and none of these counts as a failure.
INSTANTIATE_TEST_SUITE_P(
    Chips, UsbChipIdTest,
    ::testing::Values(ChipIdCase{"genuine", WithFactoryWords(Factory::ChipId, {0x1234, 0x5678}), "0xbcb86b9c"},
                      ChipIdCase{"half_blank", WithFactoryWords(Factory::ChipId, {0xFFFF, 0x1234}), "0x5a0fee99"},
                      ChipIdCase{"blank", WithFactoryWords(Factory::Blank), std::nullopt},
                      ChipIdCase{"wraps_at_64_words", WithFactoryWords(Factory::WrapsAt64Words), std::nullopt},
                      ChipIdCase{"word_0x44_unreadable", WithFactoryWords(Factory::ChipId, {0x1234, 0x5678}, 0x44),
                                 std::nullopt}),
    [](const ::testing::TestParamInfo<ChipIdCase>& info) { return std::string(info.param.name); });

// ---- the whole update ----

TEST_F(UsbBackendTest, UpdateRewritesIdentityAndKeepsEveryOtherByte) {
  // The chip starts with product ID 0x7100 and serial "A600EOE7"; the update below changes exactly
  // these two.
  const ft232r::Image before = WithIdentity(TestImage("factory-a600eoe7.hex"), 0x7100, "A600EOE7");
  EmulatedFt232r& chip = testbed.Plug(before, {}, {1, "4"});

  // Refresh: count, serial number, description, open, read, close.
  ASSERT_EQ(GetFTDeviceCount(), FT_OK);
  ASSERT_EQ(FT_Device_Count, 1u);
  ASSERT_EQ(GetFTDeviceSerialNo(0), FT_OK);
  EXPECT_EQ(PackedText(SerialNumber), "A600EOE7");
  ASSERT_EQ(GetFTDeviceDescription(0), FT_OK);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  ASSERT_EQ(EEDataBuffer.ProductID, 0x7100);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  // Clears the log, so the counts below cover the update session only.
  chip.ClearRequestLog();

  // Update: open, read, program the model name and the stock product id, close.
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  SetText(EEDataBuffer.SerialNumber, "KESTO-B");
  EEDataBuffer.ProductID = 0x6001;
  ASSERT_EQ(USB_FT_EE_Program(), FT_OK) << LibftdiLastProblem();
  ASSERT_EQ(Close_USB_Device(), FT_OK);

  const ft232r::Image after = chip.Eeprom();
  // The whole image must equal the starting image with just the identity replaced.
  EXPECT_EQ(after, WithIdentity(before, 0x6001, "KESTO-B"));
  const ft232r::DecodeResult was = ft232r::Decode(before);
  const ft232r::DecodeResult now = ft232r::Decode(after);
  ASSERT_EQ(now.status, FT_OK) << now.problem;
  EXPECT_EQ(now.decoded.data.ProductID, 0x6001);
  EXPECT_EQ(now.decoded.strings.serialNumber, "KESTO-B");
  EXPECT_EQ(now.decoded.strings.manufacturer, was.decoded.strings.manufacturer);
  EXPECT_EQ(now.decoded.strings.description, was.decoded.strings.description);
  // The low seven bits of byte 0x12 give the serial string's offset, so the loop checks every byte
  // before that string.
  const std::size_t serialDescriptor = before[0x12] & 0x7F;
  for (std::size_t byte = 0; byte < serialDescriptor; ++byte) {
    // Skips the product ID word at bytes 0x04 and 0x05, which read back as 0x7100 at word 2, and
    // the word at bytes 0x12 and 0x13 that locates the serial string.
    if (byte == 0x04 || byte == 0x05 || byte == 0x12 || byte == 0x13) continue;
    EXPECT_EQ(after[byte], before[byte]) << "byte " << byte;
  }

  // Programming writes all 64 words once each, in index order.
  EXPECT_EQ(WrittenWords(chip), AllWords());
  // 64 reads to get the image, then 64 more to check what was written.
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 128u);  // the read and the read-back
  const std::vector<SetupPacket> requests = chip.Requests();
  const auto firstWrite =
      std::find_if(requests.begin(), requests.end(), [](const SetupPacket& s) { return s.request == kWriteEeprom; });
  // The three requests just before the first write must be the reset, request 0x05, and the
  // latency request with value 0x77, in that order.
  ASSERT_GE(firstWrite - requests.begin(), 3);
  EXPECT_EQ((firstWrite - 3)->request, kReset);
  EXPECT_EQ((firstWrite - 2)->request, 0x05);
  EXPECT_EQ((firstWrite - 1)->request, kSetLatency);
  EXPECT_EQ((firstWrite - 1)->value, 0x77);
  EXPECT_TRUE(chip.KernelDriverBound());
  // Two detaches, one per open: the refresh session and the update session.
  EXPECT_EQ(chip.KernelDriverDetaches(), 2);
  EXPECT_TRUE(errorReports.empty());
}

TEST_F(UsbBackendTest, ImageReadOnOneHandleDoesNotServeAnother) {
  EmulatedFt232r& chip = testbed.Plug(WithIdentity(TestImage("um232r-module.hex"), 0x7100, "K1"));
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  // A second close on the closed handle is refused with FT_INVALID_HANDLE.
  EXPECT_EQ(Close_USB_Device(), FT_INVALID_HANDLE);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  EEDataBuffer.ProductID = 0x6001;
  // The image read before the close belongs to the old handle, so the new handle has no image to
  // program from.
  EXPECT_EQ(USB_FT_EE_Program(), FT_OTHER_ERROR);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_EQ(chip.CountRequests(kWriteEeprom), 0u);
}

// ---- single words and the port reset ----

TEST_F(UsbBackendTest, WordsAreReadFromTheChipOrTheImageThisHandleReadWhole) {
  const ft232r::Image image = WithIdentity(TestImage("um232r-module.hex"), 0x7100, "K1");
  EmulatedFt232r& chip = testbed.Plug(image);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  chip.ClearRequestLog();
  WORD value = 0;
  // Before any full read on this handle, a single word comes from the chip with one request; word
  // 2 holds the product ID 0x7100.
  ASSERT_EQ(USB_FT_ReadEE(2, value), FT_OK);
  EXPECT_EQ(value, 0x7100);
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 1u);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  chip.ClearRequestLog();
  for (DWORD word = 0; word < 64; ++word) {
    ASSERT_EQ(USB_FT_ReadEE(word, value), FT_OK);
    // Each word is little-endian in the image, low byte first, for example bytes 4 and 5 give word
    // 2.
    EXPECT_EQ(value, image[2 * word] | (image[2 * word + 1] << 8)) << word;
  }
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 0u) << "the image read whole on this handle answers";
  // Word 0x43 lies beyond the 64 image words, so it comes from the chip even after the full read.
  ASSERT_EQ(USB_FT_ReadEE(0x43, value), FT_OK);
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 1u) << "the factory words beyond the image come from the chip";
  // Word 128 is out of range and refused.
  EXPECT_EQ(USB_FT_ReadEE(128, value), FT_INVALID_PARAMETER);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
}

TEST_F(UsbBackendTest, WordWritesSendTheUnlockSequenceOnceAndDropTheReadImage) {
  const ft232r::Image image = WithIdentity(TestImage("um232r-module.hex"), 0x7100, "K1");
  EmulatedFt232r& chip = testbed.Plug(image);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  chip.ClearRequestLog();
  ASSERT_EQ(USB_FT_WriteEE(0x20, 0x1111), FT_OK);
  ASSERT_EQ(USB_FT_WriteEE(0x21, 0x2222), FT_OK);
  const std::vector<SetupPacket> requests = chip.Requests();
  // Five requests in all: the three-request sequence before the first write, then one write per
  // word; the second write does not repeat the sequence.
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].request, kReset);
  EXPECT_EQ(requests[1].request, 0x05);
  EXPECT_EQ(requests[2].request, kSetLatency);
  EXPECT_EQ(WrittenWords(chip), (std::vector<std::uint16_t>{0x20, 0x21}));
  WORD value = 0;
  // After a write the image read earlier no longer answers, so reading word 0x20 goes to the chip
  // and returns the new value.
  ASSERT_EQ(USB_FT_ReadEE(0x20, value), FT_OK);
  EXPECT_EQ(value, 0x1111);
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 1u) << "read from the chip after a write";
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_TRUE(errorReports.empty());
}

TEST_F(UsbBackendTest, PortResetAfterTheVerifyListsTheNewIdentity) {
  const ft232r::Image before = WithIdentity(TestImage("factory-a600eoe7.hex"), 0x7100, "A600EOE7");
  EmulatedFt232r& chip = testbed.Plug(before);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  SetText(EEDataBuffer.SerialNumber, "KESTO-B");
  EEDataBuffer.ProductID = 0x6001;
  chip.ClearRequestLog();
  ASSERT_EQ(USB_FT_EE_Program(), FT_OK) << LibftdiLastProblem();
  ASSERT_EQ(GetFTDeviceSerialNo(0), FT_OK);
  // Programming alone does not make the device enumerate again, so the listing still gives the old
  // serial number.
  EXPECT_EQ(PackedText(SerialNumber), "A600EOE7") << "not enumerated again yet";
  const std::size_t programRequests = chip.Requests().size();
  ASSERT_EQ(USB_FT_CyclePort(), FT_OK) << LibftdiLastProblem();
  EXPECT_EQ(chip.PortResets().size(), 1u);
  // The reset's recorded position in the request log must come no earlier than the last request of
  // programming and its read-back.
  EXPECT_GE(chip.PortResets().front(), programRequests) << "the reset comes after the verify reads";
  Close_USB_Device();
  // After the port cycle the device is listed under its new serial number.
  ASSERT_EQ(GetFTDeviceSerialNo(0), FT_OK);
  EXPECT_EQ(PackedText(SerialNumber), "KESTO-B");
  EXPECT_TRUE(testbed.UnhandledIoctls().empty());
}

TEST_F(UsbBackendTest, WordWritesPastTheUserAreaAreRefusedBeforeAnyRequest) {
  const ft232r::Image image = WithIdentity(TestImage("um232r-module.hex"), 0x7100, "K1");
  EmulatedFt232r& chip = testbed.Plug(image);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  chip.ClearRequestLog();
  // Both the first word past the user area and values that only look valid after truncation to 16
  // bits must be refused.
  for (const DWORD word : {64u, 65u, 0xFFFFu, 0x10000u}) {  // 0x10000 would be word 0 cut to 16 bits
    EXPECT_EQ(USB_FT_WriteEE(word, 0x1111), FT_INVALID_PARAMETER) << word;
  }
  // Refused before any request reaches the chip, so the EEPROM keeps the image.
  EXPECT_TRUE(chip.Requests().empty()) << "a request reached the chip";
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_EQ(chip.Eeprom(), image);
}

// Linux answers a reset after which the device describes itself otherwise with ENODEV (libusb:
// LIBUSB_ERROR_NOT_FOUND) and enumerates it anew; that is the port cycle done, not a failure.
TEST_F(UsbBackendTest, PortResetCountsAsDoneWhenLinuxAnswersItEitherWay) {
  const struct {
    const char* name;
    bool programmed;  // a new serial number and product id before the reset
    int resetError;
    FT_STATUS status;
    int answer;
    const char* listedAfter;
  } cases[] = {
      {"identity changed", true, 0, FT_OK, ENODEV, "KESTO-B"},
      {"identity unchanged", false, 0, FT_OK, 0, "A600EOE7"},
      {"reset refused", false, EIO, FT_IO_ERROR, EIO, "A600EOE7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh testbed per case, so each case sees one chip and its own request log.
    UsbTestbed bed;
    ChipOptions options;
    options.resetError = c.resetError;
    EmulatedFt232r& chip = bed.Plug(WithIdentity(TestImage("factory-a600eoe7.hex"), 0x7100, "A600EOE7"), options);
    // The fixture's reports are shared by all cases in the loop, so they are cleared for each
    // case.
    errorReports.clear();
    ASSERT_EQ(Open_USB_Device(), FT_OK);
    ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
    if (c.programmed) {
      SetText(EEDataBuffer.SerialNumber, "KESTO-B");
      EEDataBuffer.ProductID = 0x6001;
      ASSERT_EQ(USB_FT_EE_Program(), FT_OK) << LibftdiLastProblem();
    }
    // A reset answered with ENODEV after a change of identity, and one answered 0, both count as
    // FT_OK; EIO gives FT_IO_ERROR and one error report.
    EXPECT_EQ(USB_FT_CyclePort(), c.status) << LibftdiLastProblem();
    EXPECT_EQ(chip.PortResetAnswers(), std::vector<int>{c.answer});
    EXPECT_EQ(Close_USB_Device(), FT_OK);
    EXPECT_EQ(errorReports.size(), c.status == FT_OK ? 0u : 1u);
    ASSERT_EQ(GetFTDeviceCount(), FT_OK);
    // Whichever way the reset is answered, the chip appears exactly once in the listing.
    EXPECT_EQ(FT_Device_Count, 1u) << "listed once, at its new address when enumerated anew";
    ASSERT_EQ(GetFTDeviceSerialNo(0), FT_OK);
    EXPECT_EQ(PackedText(SerialNumber), c.listedAfter);
    if (c.status == FT_OK) {
      EXPECT_TRUE(chip.KernelDriverBound()) << "the serial port is given back";
    }
    EXPECT_TRUE(bed.UnhandledIoctls().empty());
  }
}

// ---- writes that do not take ----

struct WriteFault {
  const char* name;
  bool keepsWrites;
  int failWriteAtWord;
  int loseWritesFromWord;
  std::size_t wordsWritten;
  const char* detail;
};

// Lets gtest print a case by its name alone.
void PrintTo(const WriteFault& fault, std::ostream* out) { *out << fault.name; }

class UsbWriteFaultTest : public UsbBackendTest, public ::testing::WithParamInterface<WriteFault> {};

// Each fault makes programming return FT_EEPROM_WRITE_FAILED, with a problem text naming the word,
// after exactly wordsWritten write requests.
TEST_P(UsbWriteFaultTest, IsReportedAsAFailedWriteNeverAsSuccess) {
  const WriteFault& fault = GetParam();
  ChipOptions options;
  options.keepsWrites = fault.keepsWrites;
  options.failWriteAtWord = fault.failWriteAtWord;
  options.loseWritesFromWord = fault.loseWritesFromWord;
  EmulatedFt232r& chip = testbed.Plug(WithIdentity(TestImage("factory-b001amjh.hex"), 0x7100, "B001AMJH"), options);

  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  SetText(EEDataBuffer.SerialNumber, "KESTO-B");
  EEDataBuffer.ProductID = 0x6001;
  EXPECT_EQ(USB_FT_EE_Program(), FT_EEPROM_WRITE_FAILED);
  EXPECT_NE(LibftdiLastProblem().find(fault.detail), std::string::npos) << LibftdiLastProblem();
  const std::size_t written = WrittenWords(chip).size();
  EXPECT_EQ(written, fault.wordsWritten);
  // A failed program uses up the image read, so a second attempt is refused without sending any
  // further write.
  EXPECT_EQ(USB_FT_EE_Program(), FT_OTHER_ERROR) << "programmed again without a fresh read";
  EXPECT_EQ(WrittenWords(chip).size(), written);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  // Even after a failed write, closing gives the serial port back to the kernel driver.
  EXPECT_TRUE(chip.KernelDriverBound());
  ASSERT_FALSE(errorReports.empty());
  EXPECT_EQ(errorReports.front(), u"FT_EE_Program - EEPROM write failed...");
}

// A chip that keeps no writes still gets all 64 words, and the read-back finds word 2 unchanged; a
// transfer failing at word 17 stops after words 0 to 17, 18 in all.
INSTANTIATE_TEST_SUITE_P(Faults, UsbWriteFaultTest,
                         ::testing::Values(WriteFault{"CloneKeepsNothing", false, -1, -1, 64, "word 2 reads"},
                                           WriteFault{"TransferFailsAtWord17", true, 17, -1, 18, "word 17"},
                                           // the checksum word lost: the image then reads as corrupt
                                           WriteFault{"LastWordLost", true, -1, 63, 64, "word 63 reads"}),
                         [](const ::testing::TestParamInfo<WriteFault>& info) { return info.param.name; });

TEST_F(UsbBackendTest, StringsTooLongAreRefusedBeforeAnyWrite) {
  const ft232r::Image image = WithIdentity(TestImage("um232r-module.hex"), 0x7100, "K1");
  EmulatedFt232r& chip = testbed.Plug(image);
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  chip.ClearRequestLog();
  // A 15-character serial number and a 63-character description together are refused as too long
  // before anything is written.
  SetText(EEDataBuffer.SerialNumber, "KESTO-LAB-00001");
  SetText(EEDataBuffer.Description, std::string(63, 'D'));
  EXPECT_EQ(USB_FT_EE_Program(), FT_INVALID_PARAMETER);
  ASSERT_EQ(Close_USB_Device(), FT_OK);
  // Only standard requests reach the chip, so no EEPROM write or unlock request was sent.
  for (const SetupPacket& setup : chip.Requests()) EXPECT_EQ(setup.requestType & 0x60, 0) << "vendor request";
  EXPECT_EQ(chip.Eeprom(), image);
}

// ---- access ----

TEST_F(UsbBackendTest, AccessDeniedFailsToOpenAndAdvisesTheUdevRuleOnce) {
  EmulatedFt232r& chip = testbed.Plug(WithIdentity(TestImage("um232r-module.hex"), 0x7100, "K1"));
  testbed.DenyAccess(chip);
  WithoutFileOverride asUser;
  ASSERT_EQ(GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(FT_Device_Count, 1u);
  // The device is counted but cannot be opened; the advice must name the udev rule, where it goes,
  // how to install it, how to reload rules, and that the device must be replugged.
  EXPECT_EQ(Open_USB_Device(), FT_DEVICE_NOT_OPENED);
  const std::string advice = TakeDeviceAdvice();
  for (const char* part :
       {kUdevRuleName, "/etc/udev/rules.d", "cmake --install", "udevadm control --reload", "replug"}) {
    EXPECT_NE(advice.find(part), std::string::npos) << part << " missing in: " << advice;
  }
  // Querying the serial number of the denied device also fails as not opened, and the advice is
  // given only once, so the second take is empty.
  EXPECT_EQ(GetFTDeviceSerialNo(0), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(TakeDeviceAdvice(), "");
  EXPECT_TRUE(chip.KernelDriverBound());
  EXPECT_TRUE(chip.Requests().empty());
}

TEST_F(UsbBackendTest, DeviceHeldByAnotherProgramFailsToOpenWithAdvice) {
  ChipOptions held;
  held.claimedElsewhere = true;
  EmulatedFt232r& chip = testbed.Plug(TestImage("um232r-module.hex"), held);
  // A device claimed elsewhere fails to open; the advice names the other program on the first
  // failure only, while each failed open adds its own error report.
  EXPECT_EQ(Open_USB_Device(), FT_DEVICE_NOT_OPENED);
  EXPECT_NE(TakeDeviceAdvice().find("in use by another program"), std::string::npos);
  EXPECT_EQ(Open_USB_Device(), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(TakeDeviceAdvice(), "");
  EXPECT_EQ(chip.CountRequests(kReadEeprom), 0u);
  ASSERT_EQ(errorReports.size(), 2u);
  EXPECT_EQ(errorReports[0], u"FT_Open - Device not opened...");
}

// ---- choosing the backend ----

TEST_F(UsbBackendTest, WithoutTheVendorLibraryTheBackendIsLibftdi) {
  testbed.Plug(TestImage("um232r-module.hex"));
  // Binds the vendor library separately, so the check below applies only where that library is
  // missing.
  const D2xxBinding vendor = BindD2xxLibrary();
  const D2xxBinding binding = UseDeviceBackend();
  ASSERT_TRUE(binding.loaded()) << binding.problem;
  if (!vendor.loaded()) {
    // rfind at position 0 is a prefix test: the loaded file's name must begin with "libftdi".
    EXPECT_EQ(binding.libraryFile.rfind("libftdi", 0), 0u) << binding.libraryFile;
  }
  ASSERT_EQ(GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(FT_Device_Count, 1u);
}

TEST_F(UsbBackendTest, ANamedLibraryThatCannotBeLoadedIsNotReplaced) {
  // A named library path that fails to load must not fall back to libftdi; the binding stays
  // unloaded and counting fails with FT_OTHER_ERROR.
  const D2xxBinding binding = UseDeviceBackend("/nonexistent/libftd2xx-test.so");
  EXPECT_FALSE(binding.loaded());
  EXPECT_EQ(GetFTDeviceCount(), FT_OTHER_ERROR);
}

}  // namespace
}  // namespace usbtest
