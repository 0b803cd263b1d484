/*
 * Unit tests for the ft232r image code, which works on a 128-byte image: configuration bytes up to
 * 0x17, string descriptors from 0x18, and a checksum word at 0x7e–0x7f. Decode turns an image into
 * a TFT_Program_Data record plus Strings. Encode takes the original image as its base and writes a
 * changed record and strings back into a copy, so bytes that no field describes survive. Further
 * tests cover copying strings into and out of caller buffers, reading and writing hex text files,
 * and picking the word pairs to write. Most tests load the shared sample images, change them
 * through EncodeWith, and compare results byte by byte with Differences.
 */
#include "device/ft232r_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "device/image_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using ft232r::Image;
using ft232r::Strings;

// Comes from a build-time macro; every shared sample image is loaded relative to this directory.
const std::filesystem::path kDataDir = KESTO_FT232R_DATA_DIR;

// The five shared images that the loops run each decode and encode rule over; every one of them
// must decode with FT_OK.
const char* const kImageNames[] = {
    "emulator-ikda.hex", "factory-a600eoe7.hex", "factory-b001amjh.hex", "mcu-emulation-dmx.hex", "um232r-module.hex",
};

// A failed read is recorded as a test failure with the reader's message, but the zero-filled image
// is still returned, so the calling test goes on and fails later.
Image Load(const std::string& name) {
  Image image{};
  std::string error;
  EXPECT_TRUE(ft232r::ReadHexImage(kDataDir / name, image, error)) << error;
  return image;
}

// Parses whitespace-separated hex bytes into consecutive image positions. image.at throws on a
// 129th byte and the EXPECT_EQ catches too few, so the lines must hold exactly one image.
Image FromHex(const std::vector<std::string>& lines) {
  Image image{};
  std::size_t at = 0;
  for (const std::string& line : lines) {
    std::istringstream bytes(line);
    unsigned value = 0;
    while (bytes >> std::hex >> value) image.at(at++) = static_cast<std::uint8_t>(value);
  }
  EXPECT_EQ(at, image.size());
  return image;
}

// Recomputes the checksum and stores it low byte first at 0x7e. A test can then change a byte and
// still have Decode pass the checksum check and reach the rule it aims at.
void FixChecksum(Image& image) {
  const std::uint16_t checksum = ft232r::Checksum(image);
  image[0x7e] = static_cast<std::uint8_t>(checksum & 0xff);
  image[0x7f] = static_cast<std::uint8_t>(checksum >> 8);
}

// Offsets whose bytes differ, with (before, after).
std::map<std::size_t, std::pair<int, int>> Differences(const Image& before, const Image& after) {
  // An empty result means identical images; a nonempty one prints each differing offset with both
  // values when an expectation fails.
  std::map<std::size_t, std::pair<int, int>> differences;
  for (std::size_t at = 0; at < before.size(); ++at) {
    if (before[at] != after[at]) differences[at] = {before[at], after[at]};
  }
  return differences;
}

// Keeps only the positions, so a test can walk the changed offsets without their values.
std::set<std::size_t> Offsets(const std::map<std::size_t, std::pair<int, int>>& differences) {
  std::set<std::size_t> offsets;
  for (const auto& [at, values] : differences) offsets.insert(at);
  return offsets;
}

// A caller's record as set up before a read, with buffers of the vendor's documented sizes.
struct CallerRecord {
  // The record's string pointers point into these members, so the object must stay where it is;
  // that is why copying is deleted below.
  char manufacturer[32]{}, manufacturerId[16]{}, description[64]{}, serialNumber[16]{};
  TFT_Program_Data record{};
  CallerRecord() {
    // Set the way a caller prepares a record before a read;
    // StoreKeepsSignaturesVersionAndAddresses checks that StoreInRecord leaves these values as
    // set.
    record.Signature2 = 0xffffffff;
    record.Version = 2;
    record.Manufacturer = manufacturer;
    record.ManufacturerID = manufacturerId;
    record.Description = description;
    record.SerialNumber = serialNumber;
  }
  CallerRecord(const CallerRecord&) = delete;
  CallerRecord& operator=(const CallerRecord&) = delete;
};

// Reports any status other than FT_OK together with the decoder's problem text, yet still returns
// the decoded part so the test can continue.
ft232r::Decoded DecodeOk(const Image& image) {
  const ft232r::DecodeResult result = ft232r::Decode(image);
  EXPECT_EQ(result.status, FT_OK) << result.problem;
  return result.decoded;
}

std::vector<std::uint8_t> Descriptor(const std::u16string& text) {
  // Length byte 2 + 2n, type byte 0x03, then each UTF-16 unit low byte first; u"AB" gives 06 03 41
  // 00 42 00.
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), 0x03};
  for (char16_t c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  return bytes;
}

// factory-b001amjh with its serial descriptor (the last one, at 0x42) replaced.
Image FactoryWithSerial(const std::u16string& serial) {
  Image image = Load("factory-b001amjh.hex");
  const std::vector<std::uint8_t> bytes = Descriptor(serial);
  // Zeroing from 0x42 up to the checksum also drops any bytes that followed the old serial, so
  // only the new descriptor remains after 0x42.
  std::fill(image.begin() + 0x42, image.begin() + 0x7e, 0);
  std::copy(bytes.begin(), bytes.end(), image.begin() + 0x42);
  // 0x13 is the serial's length entry in the table; the offset entry at 0x12 keeps pointing at
  // 0x42.
  image[0x13] = static_cast<std::uint8_t>(bytes.size());
  FixChecksum(image);
  return image;
}

// Encode gets the same image that was decoded, so everything the lambda leaves alone must come out
// as it was.
ft232r::EncodeResult EncodeWith(const Image& image, const std::function<void(TFT_Program_Data&, Strings&)>& change) {
  ft232r::Decoded decoded = DecodeOk(image);
  change(decoded.data, decoded.strings);
  return ft232r::Encode(image, decoded.data, decoded.strings);
}

// ---- Decode -----------------------------------------------------------------------------------

struct DecodeCase {
  // One expected outcome per sample image: the four strings in Strings order (manufacturer,
  // manufacturer id, description, serial number) and the fields whose values differ between the
  // images.
  const char* image;
  Strings strings;
  std::uint16_t maxPower;
  std::uint8_t remoteWakeup;
  std::uint16_t usbVersion;
  std::array<std::uint8_t, 5> cbus;
};

TEST(Ft232rDecode, ReadsStringsAndFieldsOfEveryImage) {
  const DecodeCase cases[] = {
      {"emulator-ikda.hex", {"IKDA", "00", "LLBBC_CONN", "0002"}, 90, 0, 0x0200, {3, 2, 0, 1, 5}},
      {"factory-a600eoe7.hex", {"FTDI", "A6", "FT232R USB UART", "A600eOE7"}, 90, 1, 0x0000, {3, 2, 0, 1, 5}},
      {"factory-b001amjh.hex", {"FTDI", "B0", "FT232R USB UART", "B001AMJH"}, 90, 1, 0x0000, {3, 2, 0, 1, 5}},
      {"mcu-emulation-dmx.hex", {"DMXLIFE", "DL", "DMX Ultra Pro", "DL72X7P2"}, 100, 0, 0x0200, {3, 2, 0, 1, 5}},
      {"um232r-module.hex", {"FTDI", "FT", "UM232R USB <-> Serial", "FTGXSYWJ"}, 100, 1, 0x0200, {2, 3, 1, 1, 5}},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.image);
    const ft232r::Decoded decoded = DecodeOk(Load(c.image));
    EXPECT_EQ(decoded.strings, c.strings);
    const TFT_Program_Data& data = decoded.data;
    // The fields checked against literals hold the same value in all five images; the ones taken
    // from the case differ.
    EXPECT_EQ(data.VendorID, 0x0403);
    EXPECT_EQ(data.ProductID, 0x6001);
    EXPECT_EQ(data.MaxPower, c.maxPower);
    EXPECT_EQ(data.SelfPowered, 0);
    EXPECT_EQ(data.RemoteWakeup, c.remoteWakeup);
    EXPECT_EQ(data.EndpointSize, 0x40);
    EXPECT_EQ(data.SerNumEnableR, 1);
    EXPECT_EQ(data.PullDownEnableR, 0);
    EXPECT_EQ(data.USBVersionEnable, 0);
    EXPECT_EQ(data.USBVersion, c.usbVersion);
    EXPECT_EQ(data.UseExtOsc + data.HighDriveIOs + data.RIsVCP + data.IsoIn + data.IsoOut, 0);
    EXPECT_EQ(data.InvertTXD + data.InvertRXD + data.InvertRTS + data.InvertCTS + data.InvertDTR + data.InvertDSR +
                  data.InvertDCD + data.InvertRI,
              0);
    // The five Cbus fields are gathered into one array, so a mismatch prints all of them together.
    EXPECT_EQ((std::array{data.Cbus0, data.Cbus1, data.Cbus2, data.Cbus3, data.Cbus4}), c.cbus);
    // Decode fills only the numeric record; the string pointers stay null because the text comes
    // back in decoded.strings.
    EXPECT_EQ(data.Manufacturer, nullptr);
    EXPECT_EQ(data.SerialNumber, nullptr);
  }
}

TEST(Ft232rDecode, FieldsWithoutPlaceInTheImageDecodeAsZero) {
  Image image = Load("um232r-module.hex");
  // With every byte from 0x00 to 0x0d at 0xff, each field that has a place in the image reads as
  // set or at its largest value, while the checks below need the fields without a place to stay
  // zero.
  std::fill(image.begin(), image.begin() + 0x0e, 0xff);  // every option bit set
  image[0x00] = 0xff;
  FixChecksum(image);
  const TFT_Program_Data data = DecodeOk(image).data;
  EXPECT_EQ(data.UseExtOsc, 1);
  EXPECT_EQ(data.HighDriveIOs, 1);
  EXPECT_EQ(data.RIsVCP, 1);
  EXPECT_EQ(data.InvertRI, 1);
  // MaxPower is kept halved in one byte, so 0xff reads back as 510.
  EXPECT_EQ(data.MaxPower, 510);
  EXPECT_EQ(data.USBVersion, 0xffff);
  EXPECT_EQ(data.PnP + data.Rev4 + data.PullDownEnable + data.SerNumEnable + data.Rev5 + data.IsoInA +
                data.PullDownEnable5 + data.SerNumEnable5 + data.USBVersionEnable5 + data.USBVersion5 +
                data.AIsHighCurrent + data.IFAIsFifo + data.AIsVCP + data.IFBIsFastSer + data.BIsVCP,
            0);
  // Decode leaves the caller-side fields Signature1, Signature2 and Version at zero.
  EXPECT_EQ(data.Signature1 + data.Signature2 + data.Version, 0u);
}

TEST(Ft232rDecode, BlankPartIsNotProgrammed) {
  // Both fills count as blank and give FT_EEPROM_NOT_PROGRAMMED, not a checksum failure.
  for (std::uint8_t fill : {std::uint8_t{0xff}, std::uint8_t{0x00}}) {
    Image image{};
    image.fill(fill);
    const ft232r::DecodeResult result = ft232r::Decode(image);
    EXPECT_EQ(result.status, FT_EEPROM_NOT_PROGRAMMED) << int(fill);
    EXPECT_NE(result.problem.find("blank"), std::string::npos) << result.problem;
  }
}

TEST(Ft232rDecode, BadChecksumIsAReadFailure) {
  for (const char* name : kImageNames) {
    // One flipped bit in a configuration byte (0x05), in the string area (0x55) and in the stored
    // checksum itself (0x7e); each must make the read fail with a message that names the checksum.
    for (std::size_t at : {std::size_t{0x05}, std::size_t{0x55}, std::size_t{0x7e}}) {
      Image image = Load(name);
      image[at] ^= 0x10;
      const ft232r::DecodeResult result = ft232r::Decode(image);
      EXPECT_EQ(result.status, FT_EEPROM_READ_FAILED) << name << " byte " << at;
      EXPECT_NE(result.problem.find("checksum"), std::string::npos) << result.problem;
    }
  }
}

TEST(Ft232rDecode, ChecksumFollowsTheRotatingXor) {
  Image image{};
  // The expected values pin both the starting value and the rotation, so a change to either one
  // breaks this check.
  EXPECT_EQ(ft232r::Checksum(image), 0x5555);  // 0xaaaa rotated 63 times by one bit
  image[0x00] = 0x01;
  // 0xaaaa ^ 1 = 0xaaab, rotated: 0x5557, then 62 more rotations (even): 0x5557 rotated 62 = ROR 2.
  EXPECT_EQ(ft232r::Checksum(image), 0xd555);
}

struct MalformedCase {
  // what names the case, damage edits a loaded um232r image, and problemMentions is a word the
  // failure text must contain.
  const char* what;
  std::function<void(Image&)> damage;
  const char* problemMentions;
};

TEST(Ft232rDecode, MalformedStringDescriptorsAreReadFailures) {
  // um232r: manufacturer 0x18 (10), product 0x22 (44), serial 0x4e (18), then 02 03.
  const MalformedCase cases[] = {
      {"odd length", [](Image& i) { i[0x0f] = 0x09; }, "manufacturer"},
      {"length 0", [](Image& i) { i[0x13] = 0x00; }, "serial"},
      {"type byte", [](Image& i) { i[0x23] = 0x02; }, "type"},
      {"length byte differs from table", [](Image& i) { i[0x4e] = 0x14; }, "length"},
      {"runs into checksum",
       [](Image& i) {
         // Points the serial at 0x70 while its table length stays 0x12, so it would end at 0x82,
         // past the checksum word at 0x7e.
         i[0x12] = 0x80 | 0x70;
         // A valid-looking header at 0x70, so that only the descriptor's end is at fault.
         i[0x70] = 0x12;
         i[0x71] = 0x03;
       },
       "checksum"},
      {"inside configuration bytes", [](Image& i) { i[0x0e] = 0x80 | 0x10; }, "configuration"},
      {"overlap",
       [](Image& i) {
         // Points the product at 0x4e, where the serial already starts, with the serial's length
         // 0x12, so the two descriptors share bytes.
         i[0x10] = 0x80 | 0x4e;
         i[0x11] = 0x12;
       },
       "overlap"},
  };
  for (const MalformedCase& c : cases) {
    Image image = Load("um232r-module.hex");
    c.damage(image);
    // The checksum is recomputed after the damage, so the descriptor check is what fails and not
    // the checksum check.
    FixChecksum(image);
    const ft232r::DecodeResult result = ft232r::Decode(image);
    EXPECT_EQ(result.status, FT_EEPROM_READ_FAILED) << c.what;
    EXPECT_NE(result.problem.find(c.problemMentions), std::string::npos) << c.what << ": " << result.problem;
  }
}

TEST(Ft232rDecode, LongStringsAreCutToTheCallersBuffer) {
  // Twenty characters do not fit the 16-byte caller buffer with its terminator, so Decode cuts the
  // serial to 15; the manufacturer id is the serial's first two characters.
  const Strings strings = DecodeOk(FactoryWithSerial(u"ABCDEFGHIJKLMNOPQRST")).strings;
  EXPECT_EQ(strings.serialNumber, "ABCDEFGHIJKLMNO");
  EXPECT_EQ(strings.manufacturerId, "AB");
}

TEST(Ft232rDecode, CharactersWithoutAn8BitFormShowAsQuestionMarks) {
  // The explicit length 5 keeps the embedded U+0000. U+03A9 has no 8-bit form and U+0000 would end
  // a C string, so both become '?', while U+00E9 maps to byte 0xe9.
  const Strings strings = DecodeOk(FactoryWithSerial(std::u16string(u"K\u03a9\u00e9\0Z", 5))).strings;
  EXPECT_EQ(strings.serialNumber, "K?\xe9?Z");
}

TEST(Ft232rDecode, ShortSerialHasNoManufacturerId) {
  // A one-character serial cannot supply a two-character id, so the id is empty; an empty
  // descriptor (length byte 2) decodes as an empty serial.
  EXPECT_EQ(DecodeOk(FactoryWithSerial(u"7")).strings.manufacturerId, "");
  EXPECT_EQ(DecodeOk(FactoryWithSerial(u"")).strings.serialNumber, "");
}

// ---- Encode: round trip -----------------------------------------------------------------------

TEST(Ft232rEncode, UnchangedRecordReproducesEveryImage) {
  for (const char* name : kImageNames) {
    // Decoding and then encoding with nothing changed must return every byte, including the ones
    // no field names.
    const Image image = Load(name);
    const ft232r::Decoded decoded = DecodeOk(image);
    const ft232r::EncodeResult result = ft232r::Encode(image, decoded.data, decoded.strings);
    EXPECT_EQ(result.status, FT_OK) << name << ": " << result.problem;
    EXPECT_EQ(result.image, image) << name;
  }
}

TEST(Ft232rEncode, UnchangedRecordThroughCallerBuffersReproducesEveryImage) {
  for (const char* name : kImageNames) {
    const Image image = Load(name);
    CallerRecord caller;
    // Adds the caller-buffer step: StoreInRecord cuts the strings to the buffer sizes,
    // StringsOfRecord reads them back, and the image must still come out unchanged.
    ft232r::StoreInRecord(DecodeOk(image), caller.record);
    const ft232r::EncodeResult result = ft232r::Encode(image, caller.record, ft232r::StringsOfRecord(caller.record));
    EXPECT_EQ(result.status, FT_OK) << name << ": " << result.problem;
    EXPECT_EQ(result.image, image) << name;
  }
}

TEST(Ft232rEncode, CutAndSubstitutedStringsKeepTheirOriginalBytes) {
  // The first serial decodes cut to 15 characters, the second with one character shown as '?', so
  // neither decoded text equals the stored bytes.
  for (const std::u16string& serial : {std::u16string(u"ABCDEFGHIJKLMNOPQRST"), std::u16string(u"K\u03a9\u00e9Z")}) {
    const Image image = FactoryWithSerial(serial);
    // Encoding the unchanged decode must not rewrite the serial with its cut or substituted text.
    EXPECT_EQ(EncodeWith(image, [](TFT_Program_Data&, Strings&) {}).image, image);
    // A change elsewhere in the string area keeps the serial's descriptor bytes as they were.
    const ft232r::EncodeResult changed =
        EncodeWith(image, [](TFT_Program_Data&, Strings& s) { s.manufacturer = "FTDX"; });
    ASSERT_EQ(changed.status, FT_OK) << changed.problem;
    const std::vector<std::uint8_t> original = Descriptor(serial);
    // "FTDX" is as long as the image's four-character manufacturer, so nothing moves and the
    // serial's bytes stay at 0x42.
    EXPECT_TRUE(std::equal(original.begin(), original.end(), changed.image.begin() + 0x42));
  }
}

// ---- Encode: the KESTO update -----------------------------------------------------------------

TEST(Ft232rEncode, KestoLabSerialMatchesTheHandBuiltImage) {
  // The whole expected image, checksum included, is compared through Differences, so a failure
  // lists each wrong offset.
  const Image expected = FromHex({
      "00 40 03 04 01 60 00 00 a0 2d 08 00 00 00 98 0a",
      "a2 20 c2 14 23 10 05 00 0a 03 46 00 54 00 44 00",
      "49 00 20 03 46 00 54 00 32 00 33 00 32 00 52 00",
      "20 00 55 00 53 00 42 00 20 00 55 00 41 00 52 00",
      "54 00 14 03 4b 00 45 00 53 00 54 00 4f 00 2d 00",
      "4c 00 41 00 42 00 81 e1 35 60 00 00 00 00 00 00",
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 50",
  });
  // The nine-character serial makes the serial descriptor grow from 18 to 20 bytes.
  const ft232r::EncodeResult result = EncodeWith(Load("factory-a600eoe7.hex"), [](TFT_Program_Data& d, Strings& s) {
    d.ProductID = 0x6001;
    s.serialNumber = "KESTO-LAB";
  });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  EXPECT_EQ(Differences(expected, result.image), (std::map<std::size_t, std::pair<int, int>>{}));
}

TEST(Ft232rEncode, KestoLabSerialChangesOnlyTheSerialAreaOfEveryImage) {
  for (std::uint16_t productId : {std::uint16_t{0x6001}, std::uint16_t{0x7101}}) {
    for (const char* name : kImageNames) {
      SCOPED_TRACE(std::string(name) + " product id " + std::to_string(productId));
      const Image before = Load(name);
      const ft232r::Decoded decodedBefore = DecodeOk(before);
      const ft232r::EncodeResult result = EncodeWith(before, [&](TFT_Program_Data& d, Strings& s) {
        d.ProductID = productId;
        s.serialNumber = "KESTO-LAB";
      });
      ASSERT_EQ(result.status, FT_OK) << result.problem;
      const Image& after = result.image;

      // The table offset without its 0x80 flag; oldEnd adds the old length byte, newEnd the 20
      // bytes of the nine-character descriptor.
      const std::size_t serialAt = before[0x12] & 0x7f;
      const std::size_t oldEnd = serialAt + before[0x13];
      const std::size_t newEnd = serialAt + 20;
      for (std::size_t at : Offsets(Differences(before, after))) {
        // Allowed are the product id bytes, the serial's length byte, and everything from the
        // serial descriptor up to the end, checksum included; this holds because the serial is the
        // last descriptor in these images.
        const bool allowed = at == 0x04 || at == 0x05 || at == 0x13 || (at >= serialAt && at < 0x80);
        EXPECT_TRUE(allowed) << "byte " << at << " changed";
      }
      EXPECT_EQ(after[0x12], before[0x12]);
      EXPECT_EQ(after[0x13], 20);
      EXPECT_EQ(after[0x04] | (after[0x05] << 8), productId);
      const std::vector<std::uint8_t> serial = Descriptor(u"KESTO-LAB");
      EXPECT_TRUE(std::equal(serial.begin(), serial.end(), after.begin() + static_cast<long>(serialAt)));
      // The factory bytes after the serial descriptor follow the new one.
      const auto tailLength = static_cast<long>(0x7e - newEnd);
      EXPECT_TRUE(std::equal(before.begin() + static_cast<long>(oldEnd),
                             before.begin() + static_cast<long>(oldEnd) + tailLength,
                             after.begin() + static_cast<long>(newEnd)));

      const ft232r::Decoded decodedAfter = DecodeOk(after);
      Strings expectedStrings = decodedBefore.strings;
      expectedStrings.serialNumber = "KESTO-LAB";
      // The manufacturer id follows the new serial's first two characters.
      expectedStrings.manufacturerId = "KE";
      EXPECT_EQ(decodedAfter.strings, expectedStrings);
      TFT_Program_Data expectedData = decodedBefore.data;
      expectedData.ProductID = productId;
      // memcmp over the whole record, so every field besides ProductID must decode as it did
      // before.
      EXPECT_EQ(std::memcmp(&expectedData, &decodedAfter.data, sizeof expectedData), 0);
    }
  }
}

TEST(Ft232rEncode, FactoryTailFollowsTheKestoLabSerial) {
  const ft232r::EncodeResult result =
      EncodeWith(Load("factory-a600eoe7.hex"), [](TFT_Program_Data&, Strings& s) { s.serialNumber = "KESTO-LAB"; });
  ASSERT_EQ(result.status, FT_OK);
  // In a600eoe7 these four bytes follow the eight-character serial at 0x54; the serial grows by
  // two bytes, so they move to 0x56.
  EXPECT_EQ((std::array{result.image[0x56], result.image[0x57], result.image[0x58], result.image[0x59]}),
            (std::array<std::uint8_t, 4>{0x81, 0xe1, 0x35, 0x60}));
}

TEST(Ft232rEncode, ShorterSerialPullsTheTailInAndFillsZeros) {
  // b001amjh's 18-byte serial descriptor shrinks to 8 bytes for "KB1", so the tail moves 10 bytes
  // toward 0x42 and the freed bytes before the checksum become zero.
  const Image expected = FromHex({
      "00 40 03 04 01 60 00 00 a0 2d 08 00 00 00 98 0a",
      "a2 20 c2 08 23 10 05 00 0a 03 46 00 54 00 44 00",
      "49 00 20 03 46 00 54 00 32 00 33 00 32 00 52 00",
      "20 00 55 00 53 00 42 00 20 00 55 00 41 00 52 00",
      "54 00 08 03 4b 00 42 00 31 00 9d 31 21 04 00 00",
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
      "00 00 00 00 00 00 00 00 00 00 00 00 00 00 78 c2",
  });
  const ft232r::EncodeResult result =
      EncodeWith(Load("factory-b001amjh.hex"), [](TFT_Program_Data&, Strings& s) { s.serialNumber = "KB1"; });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  EXPECT_EQ(Differences(expected, result.image), (std::map<std::size_t, std::pair<int, int>>{}));
}

TEST(Ft232rEncode, LongerManufacturerMovesTheOtherDescriptorsAndTheTail) {
  const Image before = Load("factory-a600eoe7.hex");
  const ft232r::EncodeResult result =
      EncodeWith(before, [](TFT_Program_Data&, Strings& s) { s.manufacturer = "KESTO Electronics"; });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  const Image& after = result.image;
  // Manufacturer stays at 0x18 and grows from 10 to 36 bytes; the rest moves 26 bytes on.
  EXPECT_EQ(after[0x0e], 0x98);
  EXPECT_EQ(after[0x0f], 36);
  // The moved offsets keep the 0x80 flag that the original entries carry.
  EXPECT_EQ(after[0x10], 0x80 | (0x22 + 26));
  EXPECT_EQ(after[0x11], 0x20);
  EXPECT_EQ(after[0x12], 0x80 | (0x42 + 26));
  EXPECT_EQ(after[0x13], 0x12);
  // 0x22..0x58 holds the product, the serial and the four tail bytes, all shifted 26 bytes.
  EXPECT_TRUE(std::equal(before.begin() + 0x22, before.begin() + 0x58, after.begin() + 0x22 + 26));
  // The 26 bytes the tail left behind, up to the checksum, are zero.
  EXPECT_TRUE(std::all_of(after.begin() + 0x58 + 26, after.begin() + 0x7e, [](std::uint8_t b) { return b == 0; }));
  Strings expected = DecodeOk(before).strings;
  expected.manufacturer = "KESTO Electronics";
  EXPECT_EQ(DecodeOk(after).strings, expected);
}

TEST(Ft232rEncode, ChangingEveryStringRoundTripsThroughDecode) {
  for (const char* name : kImageNames) {
    const ft232r::EncodeResult result = EncodeWith(Load(name), [](TFT_Program_Data&, Strings& s) {
      s.manufacturer = "KESTO";
      s.description = "KESTO \xc4-Line";  // an 8-bit character above 0x7f
      s.serialNumber = "";
      s.manufacturerId = "";
    });
    ASSERT_EQ(result.status, FT_OK) << name << ": " << result.problem;
    // An empty serial brings an empty manufacturer id, and 0xc4 comes back as the same 8-bit
    // character.
    EXPECT_EQ(DecodeOk(result.image).strings, (Strings{"KESTO", "", "KESTO \xc4-Line", ""})) << name;
  }
}

TEST(Ft232rEncode, SerialInTheVendorsFormatIsNotRequired) {
  // Encode takes any text of at most 15 characters as the serial, the 15-character one included,
  // and reads it back unchanged.
  for (const std::string serial : {"KESTO-LAB", "k", "with space", "123456789012345"}) {
    const ft232r::EncodeResult result =
        EncodeWith(Load("um232r-module.hex"), [&](TFT_Program_Data&, Strings& s) { s.serialNumber = serial; });
    ASSERT_EQ(result.status, FT_OK) << serial << ": " << result.problem;
    EXPECT_EQ(DecodeOk(result.image).strings.serialNumber, serial);
  }
}

TEST(Ft232rEncode, ManufacturerIdMayFollowTheNewSerialOrStayAsDecoded) {
  const Image image = Load("factory-a600eoe7.hex");
  // Both the decoded id "A6" and the new serial's first two letters are accepted; the refusal
  // cases show that any other id is refused.
  for (const std::string id : {"A6", "KE"}) {
    const ft232r::EncodeResult result = EncodeWith(image, [&](TFT_Program_Data&, Strings& s) {
      s.serialNumber = "KESTO-LAB";
      s.manufacturerId = id;
    });
    EXPECT_EQ(result.status, FT_OK) << id << ": " << result.problem;
  }
}

// ---- Encode: refusals -------------------------------------------------------------------------

struct RefusalCase {
  // what names the case, image is the sample it starts from, change alters the decoded record or
  // strings, and problemMentions is a word the refusal must contain.
  const char* what;
  const char* image;
  std::function<void(TFT_Program_Data&, Strings&)> change;
  const char* problemMentions;
};

TEST(Ft232rEncode, RefusesWhatCannotBeStoredExactly) {
  // Each case must give FT_INVALID_PARAMETER, mention its word, and hand back the input image
  // unchanged.
  const RefusalCase cases[] = {
      {"serial of 16", "um232r-module.hex", [](auto&, auto& s) { s.serialNumber = "KESTO-LAB-123456"; }, "15"},
      // a device text is 8-bit characters: in the message as UTF-8 text, quoted
      {"serial of 16 Latin-1 characters", "um232r-module.hex",
       [](auto&, auto& s) { s.serialNumber = std::string(16, '\xC9'); },
       "the serial number \"ÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉÉ\" has 16 "
       "characters; at most 15 fit"},
      {"manufacturer of 32", "um232r-module.hex", [](auto&, auto& s) { s.manufacturer = std::string(32, 'M'); }, "31"},
      {"description of 64", "um232r-module.hex", [](auto&, auto& s) { s.description = std::string(64, 'D'); }, "63"},
      {"character 0", "um232r-module.hex", [](auto&, auto& s) { s.serialNumber = std::string("KE\0LAB", 6); },
       "character 0"},
      {"descriptor space full", "um232r-module.hex", [](auto&, auto& s) { s.description = std::string(36, 'D'); },
       "descriptor space"},
      {"manufacturer id", "factory-a600eoe7.hex",
       [](auto&, auto& s) {
         // The decoded id is "A6" and the new serial starts with "KE", so "FT" matches neither.
         s.serialNumber = "KESTO-LAB";
         s.manufacturerId = "FT";
       },
       "manufacturer id"},
      {"odd MaxPower", "um232r-module.hex", [](auto& d, auto&) { d.MaxPower = 101; }, "MaxPower"},
      {"MaxPower above 500", "um232r-module.hex", [](auto& d, auto&) { d.MaxPower = 502; }, "MaxPower"},
      {"Cbus above 15", "um232r-module.hex", [](auto& d, auto&) { d.Cbus3 = 16; }, "Cbus3"},
      {"PnP", "um232r-module.hex", [](auto& d, auto&) { d.PnP = 1; }, "PnP"},
      {"Rev4", "um232r-module.hex", [](auto& d, auto&) { d.Rev4 = 1; }, "Rev4"},
      {"PullDownEnable", "um232r-module.hex", [](auto& d, auto&) { d.PullDownEnable = 1; }, "PullDownEnable"},
      {"SerNumEnable", "um232r-module.hex", [](auto& d, auto&) { d.SerNumEnable = 1; }, "SerNumEnable"},
      {"USBVersion5", "um232r-module.hex", [](auto& d, auto&) { d.USBVersion5 = 0x0200; }, "USBVersion5"},
      {"IFAIsFifo", "um232r-module.hex", [](auto& d, auto&) { d.IFAIsFifo = 1; }, "IFAIsFifo"},
      {"BIsVCP", "um232r-module.hex", [](auto& d, auto&) { d.BIsVCP = 1; }, "BIsVCP"},
  };
  // For the 36-character description: um232r's manufacturer and serial take 10 + 18 bytes and the
  // description 74, so from 0x18 they would end at 0x7e, past the limit at 0x78.
  for (const RefusalCase& c : cases) {
    const Image image = Load(c.image);
    const ft232r::EncodeResult result = EncodeWith(image, c.change);
    EXPECT_EQ(result.status, FT_INVALID_PARAMETER) << c.what;
    EXPECT_NE(result.problem.find(c.problemMentions), std::string::npos) << c.what << ": " << result.problem;
    // A refusal returns the image it was given, so a caller never gets a half-changed one.
    EXPECT_EQ(result.image, image) << c.what;
  }
}

// Builds an image from factory-b001amjh's configuration bytes and the given string area
// (from 0x18), with the table entries given as (offset byte, length).
Image WithStringArea(const std::vector<std::uint8_t>& area, const std::array<std::pair<int, int>, 3>& table) {
  // Only b001amjh's configuration bytes are kept; the string area up to the checksum is zeroed
  // before the given area is copied in.
  Image image = Load("factory-b001amjh.hex");
  std::fill(image.begin() + 0x18, image.begin() + 0x7e, 0);
  std::copy(area.begin(), area.end(), image.begin() + 0x18);
  // Entry i sets offset 0x0e + 2i and length 0x0f + 2i: manufacturer, product and serial in turn.
  for (std::size_t i = 0; i < table.size(); ++i) {
    image[0x0e + 2 * i] = static_cast<std::uint8_t>(table[i].first);
    image[0x0f + 2 * i] = static_cast<std::uint8_t>(table[i].second);
  }
  FixChecksum(image);
  return image;
}

// Joins the descriptors and loose bytes into one string area, in the given order.
std::vector<std::uint8_t> Concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(Ft232rEncode, BytesBetweenDescriptorsMoveWithTheDescriptorBeforeThem) {
  const std::vector<std::uint8_t> gap{0xde, 0xad};
  const std::vector<std::uint8_t> tail{0x02, 0x03};
  // manufacturer "AB" at 0x18 (6), gap, product "P" at 0x20 (4), serial "S1" at 0x24 (6), tail.
  const Image before = WithStringArea(Concat({Descriptor(u"AB"), gap, Descriptor(u"P"), Descriptor(u"S1"), tail}),
                                      {{{0x98, 6}, {0xa0, 4}, {0xa4, 6}}});
  // The manufacturer id is taken from the serial, so "S1" appears twice.
  ASSERT_EQ(DecodeOk(before).strings, (Strings{"AB", "S1", "P", "S1"}));
  const ft232r::EncodeResult result =
      EncodeWith(before, [](TFT_Program_Data&, Strings& s) { s.manufacturer = "ABCD"; });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  // "AB" (6 bytes) becomes "ABCD" (10 bytes), so the gap moves from 0x1e to 0x22, the product from
  // 0x20 to 0x24 and the serial from 0x24 to 0x28.
  const Image expected = WithStringArea(Concat({Descriptor(u"ABCD"), gap, Descriptor(u"P"), Descriptor(u"S1"), tail}),
                                        {{{0x98, 10}, {0xa4, 4}, {0xa8, 6}}});
  EXPECT_EQ(Differences(expected, result.image), (std::map<std::size_t, std::pair<int, int>>{}));
}

TEST(Ft232rEncode, DescriptorsKeepTheirOrderInMemory) {
  // serial first at 0x18, then manufacturer, then product; the table lists them as usual.
  const Image before = WithStringArea(Concat({Descriptor(u"S1"), Descriptor(u"M"), Descriptor(u"P"), {0x81, 0xe1}}),
                                      {{{0x9e, 4}, {0xa2, 4}, {0x98, 6}}});
  const ft232r::EncodeResult result =
      EncodeWith(before, [](TFT_Program_Data&, Strings& s) { s.serialNumber = "KESTO-LAB"; });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  // The serial grows from 6 to 20 bytes in place at 0x18, so the manufacturer moves from 0x1e to
  // 0x2c and the product from 0x22 to 0x30, keeping their order after it.
  const Image expected =
      WithStringArea(Concat({Descriptor(u"KESTO-LAB"), Descriptor(u"M"), Descriptor(u"P"), {0x81, 0xe1}}),
                     {{{0xac, 4}, {0xb0, 4}, {0x98, 20}}});
  EXPECT_EQ(Differences(expected, result.image), (std::map<std::size_t, std::pair<int, int>>{}));
}

TEST(Ft232rEncode, OffsetsWithoutTheHighBitKeepItClear) {
  const Image before = WithStringArea(Concat({Descriptor(u"M"), Descriptor(u"P"), Descriptor(u"S1")}),
                                      {{{0x18, 4}, {0x1c, 4}, {0x20, 6}}});
  EXPECT_EQ(DecodeOk(before).strings.manufacturer, "M");
  const ft232r::EncodeResult result = EncodeWith(before, [](TFT_Program_Data&, Strings& s) { s.manufacturer = "MM"; });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  // "MM" is two bytes longer than "M", so the product moves from 0x1c to 0x1e and the serial from
  // 0x20 to 0x22, with the high bit still clear.
  EXPECT_EQ(result.image[0x10], 0x1e);
  EXPECT_EQ(result.image[0x12], 0x22);
}

TEST(Ft232rEncode, RefusesToPushFactoryBytesIntoTheChecksum) {
  Image image = Load("factory-a600eoe7.hex");
  // A nonzero byte just before the checksum counts as data to keep; growing the serial by two
  // bytes would have to push it into 0x7e.
  image[0x7d] = 0x5a;
  FixChecksum(image);
  const ft232r::EncodeResult grown =
      EncodeWith(image, [](TFT_Program_Data&, Strings& s) { s.serialNumber = "KESTO-LAB"; });
  EXPECT_EQ(grown.status, FT_INVALID_PARAMETER);
  EXPECT_NE(grown.problem.find("checksum"), std::string::npos) << grown.problem;
  // Same length: nothing moves, so the update goes through and keeps the byte.
  const ft232r::EncodeResult same =
      EncodeWith(image, [](TFT_Program_Data&, Strings& s) { s.serialNumber = "KESTO-AB"; });
  ASSERT_EQ(same.status, FT_OK) << same.problem;
  EXPECT_EQ(same.image[0x7d], 0x5a);
}

TEST(Ft232rEncode, TailOfZerosMayBeTrimmedAtTheChecksum) {
  // dmx ends at 0x60 with zeros after; the largest descriptors that still fit reach 0x78.
  const Image image = Load("mcu-emulation-dmx.hex");
  // The descriptors end at 0x56; a 15-character serial adds 14 bytes, and because the bytes after
  // them are zero they may be dropped instead of pushed into the checksum.
  const ft232r::EncodeResult result =
      EncodeWith(image, [](TFT_Program_Data&, Strings& s) { s.serialNumber = "KESTO-LAB-12345"; });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  EXPECT_EQ(DecodeOk(result.image).strings.serialNumber, "KESTO-LAB-12345");
}

TEST(Ft232rEncode, DescriptorsMayEndAtTheEndOfTheDescriptorSpaceButNotPastIt) {
  // dmx: descriptors 0x18..0x56, zeros after; a 30-character description ends them at 0x78.
  const Image image = Load("mcu-emulation-dmx.hex");
  const ft232r::EncodeResult fits =
      EncodeWith(image, [](TFT_Program_Data&, Strings& s) { s.description = std::string(30, 'D'); });
  ASSERT_EQ(fits.status, FT_OK) << fits.problem;
  EXPECT_EQ((fits.image[0x12] & 0x7f) + fits.image[0x13], 0x78);
  const ft232r::EncodeResult tooLong =
      EncodeWith(image, [](TFT_Program_Data&, Strings& s) { s.description = std::string(31, 'D'); });
  EXPECT_EQ(tooLong.status, FT_INVALID_PARAMETER);
  EXPECT_NE(tooLong.problem.find("descriptor space"), std::string::npos) << tooLong.problem;
}

TEST(Ft232rEncode, UndecodableImageIsRefusedWithItsStatus) {
  Image blank{};
  blank.fill(0xff);
  // Encode decodes its base image first and hands back that failure status, whatever record it was
  // given.
  EXPECT_EQ(ft232r::Encode(blank, TFT_Program_Data{}, Strings{}).status, FT_EEPROM_NOT_PROGRAMMED);
  Image damaged = Load("um232r-module.hex");
  // The bit is flipped with no checksum update, so the decode inside Encode fails on the checksum.
  damaged[0x20] ^= 1;
  const ft232r::EncodeResult result = ft232r::Encode(damaged, TFT_Program_Data{}, Strings{});
  EXPECT_EQ(result.status, FT_EEPROM_READ_FAILED);
  EXPECT_NE(result.problem.find("checksum"), std::string::npos);
}

// ---- Encode: one field at a time --------------------------------------------------------------

struct FieldCase {
  // field names the case, change alters only that field, and xorMasks gives each byte with the
  // bits expected to flip.
  const char* field;
  std::function<void(TFT_Program_Data&)> change;
  std::map<std::size_t, int> xorMasks;  // byte -> bits that flip
};

// Gives the opposite 0/1 value of a bit field, so every image sees a change whatever its current
// setting.
int Flip(bool on) { return on ? 0 : 1; }

TEST(Ft232rEncode, EachFieldChangedAloneTouchesOnlyItsBitsAndTheChecksum) {
  // Multi-byte values are little-endian: VendorID ^ 0x8001 flips bit 0 of 0x02 and bit 7 of 0x03,
  // ProductID ^ 0x1100 touches only 0x05, and MaxPower ^ 0x100 flips 0x80 in 0x09 because the byte
  // holds half the value.
  const FieldCase cases[] = {
      {"UseExtOsc", [](auto& d) { d.UseExtOsc = Flip(d.UseExtOsc); }, {{0x00, 0x02}}},
      {"HighDriveIOs", [](auto& d) { d.HighDriveIOs = Flip(d.HighDriveIOs); }, {{0x00, 0x04}}},
      {"RIsVCP", [](auto& d) { d.RIsVCP = Flip(d.RIsVCP); }, {{0x00, 0x08}}},
      {"EndpointSize", [](auto& d) { d.EndpointSize ^= 0x60; }, {{0x01, 0x60}}},
      {"VendorID", [](auto& d) { d.VendorID ^= 0x8001; }, {{0x02, 0x01}, {0x03, 0x80}}},
      {"ProductID", [](auto& d) { d.ProductID ^= 0x1100; }, {{0x05, 0x11}}},
      {"RemoteWakeup", [](auto& d) { d.RemoteWakeup = Flip(d.RemoteWakeup); }, {{0x08, 0x20}}},
      {"SelfPowered", [](auto& d) { d.SelfPowered = Flip(d.SelfPowered); }, {{0x08, 0x40}}},
      {"MaxPower", [](auto& d) { d.MaxPower ^= 0x0100; }, {{0x09, 0x80}}},
      {"IsoIn", [](auto& d) { d.IsoIn = Flip(d.IsoIn); }, {{0x0a, 0x01}}},
      {"IsoOut", [](auto& d) { d.IsoOut = Flip(d.IsoOut); }, {{0x0a, 0x02}}},
      {"PullDownEnableR", [](auto& d) { d.PullDownEnableR = Flip(d.PullDownEnableR); }, {{0x0a, 0x04}}},
      {"SerNumEnableR", [](auto& d) { d.SerNumEnableR = Flip(d.SerNumEnableR); }, {{0x0a, 0x08}}},
      {"USBVersionEnable", [](auto& d) { d.USBVersionEnable = Flip(d.USBVersionEnable); }, {{0x0a, 0x10}}},
      {"InvertTXD", [](auto& d) { d.InvertTXD = Flip(d.InvertTXD); }, {{0x0b, 0x01}}},
      {"InvertRXD", [](auto& d) { d.InvertRXD = Flip(d.InvertRXD); }, {{0x0b, 0x02}}},
      {"InvertRTS", [](auto& d) { d.InvertRTS = Flip(d.InvertRTS); }, {{0x0b, 0x04}}},
      {"InvertCTS", [](auto& d) { d.InvertCTS = Flip(d.InvertCTS); }, {{0x0b, 0x08}}},
      {"InvertDTR", [](auto& d) { d.InvertDTR = Flip(d.InvertDTR); }, {{0x0b, 0x10}}},
      {"InvertDSR", [](auto& d) { d.InvertDSR = Flip(d.InvertDSR); }, {{0x0b, 0x20}}},
      {"InvertDCD", [](auto& d) { d.InvertDCD = Flip(d.InvertDCD); }, {{0x0b, 0x40}}},
      {"InvertRI", [](auto& d) { d.InvertRI = Flip(d.InvertRI); }, {{0x0b, 0x80}}},
      {"USBVersion", [](auto& d) { d.USBVersion ^= 0x0110; }, {{0x0c, 0x10}, {0x0d, 0x01}}},
      {"Cbus0", [](auto& d) { d.Cbus0 ^= 0x0f; }, {{0x14, 0x0f}}},
      {"Cbus1", [](auto& d) { d.Cbus1 ^= 0x0f; }, {{0x14, 0xf0}}},
      {"Cbus2", [](auto& d) { d.Cbus2 ^= 0x0f; }, {{0x15, 0x0f}}},
      {"Cbus3", [](auto& d) { d.Cbus3 ^= 0x0f; }, {{0x15, 0xf0}}},
      {"Cbus4", [](auto& d) { d.Cbus4 ^= 0x0f; }, {{0x16, 0x0f}}},
  };
  for (const char* name : kImageNames) {
    const Image before = Load(name);
    for (const FieldCase& c : cases) {
      const ft232r::EncodeResult result = EncodeWith(before, [&](TFT_Program_Data& d, Strings&) { c.change(d); });
      ASSERT_EQ(result.status, FT_OK) << name << " " << c.field << ": " << result.problem;
      std::map<std::size_t, int> masks;
      for (const auto& [at, values] : Differences(before, result.image)) {
        // 0x7e and 0x7f are left out, since the checksum changes with any edit.
        if (at < 0x7e) masks[at] = values.first ^ values.second;
      }
      EXPECT_EQ(masks, c.xorMasks) << name << " " << c.field;
      // Decoding again shows that Encode stored a matching checksum.
      EXPECT_EQ(ft232r::Decode(result.image).status, FT_OK) << name << " " << c.field;
    }
  }
}

TEST(Ft232rEncode, AnyNonZeroValueOfABitFieldMeansSet) {
  const Image before = Load("um232r-module.hex");  // RemoteWakeup set, InvertTXD clear
  // 2 is nonzero and RemoteWakeup is already set in this image, so the image stays the same byte
  // for byte.
  const ft232r::EncodeResult same = EncodeWith(before, [](TFT_Program_Data& d, Strings&) { d.RemoteWakeup = 2; });
  EXPECT_EQ(same.image, before);
  const ft232r::EncodeResult set = EncodeWith(before, [](TFT_Program_Data& d, Strings&) { d.InvertTXD = 7; });
  ASSERT_EQ(set.status, FT_OK);
  EXPECT_EQ(set.image[0x0b], 0x01);
  EXPECT_EQ(DecodeOk(set.image).data.InvertTXD, 1);
}

TEST(Ft232rEncode, UndocumentedBitsSurviveFieldChanges) {
  Image before = Load("um232r-module.hex");
  before[0x00] |= 0x01 | 0xf0;  // FT245R flag and unnamed bits
  before[0x08] |= 0x1f;
  before[0x0a] |= 0xe0;
  before[0x16] |= 0xf0;
  FixChecksum(before);
  const ft232r::EncodeResult result = EncodeWith(before, [](TFT_Program_Data& d, Strings&) {
    d.HighDriveIOs = 1;
    d.SelfPowered = 1;
    d.SerNumEnableR = 0;
    d.Cbus4 = 0x0a;
  });
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  // Only the bit HighDriveIOs owns is added; the extra bits set above stay.
  EXPECT_EQ(result.image[0x00], before[0x00] | 0x04);
  EXPECT_EQ(result.image[0x08], before[0x08] | 0x40);
  EXPECT_EQ(result.image[0x0a], before[0x0a] & ~0x08);
  // Cbus4 takes the low nibble of 0x16 and the 0xf0 set above stays: 0xf0 | 0x0a = 0xfa.
  EXPECT_EQ(result.image[0x16], 0xfa);
}

// ---- Encode: many random updates --------------------------------------------------------------

std::string RandomText(std::mt19937& random, std::size_t maxLength) {
  // The length is 0..maxLength and each character 1..255, so there is never an embedded zero
  // (which Encode refuses), while 8-bit characters above 0x7f do occur.
  std::string text(std::uniform_int_distribution<std::size_t>(0, maxLength)(random), ' ');
  for (char& c : text) c = static_cast<char>(std::uniform_int_distribution<int>(1, 255)(random));
  return text;
}

// Whether the three descriptors of the given lengths and the non-zero bytes after the last one
// fit (the images have no bytes between their descriptors).
bool Fits(const Image& image, const Strings& strings) {
  // first is the lowest descriptor offset and oldEnd the furthest descriptor end, both without the
  // 0x80 flag.
  std::size_t first = 0x7f, oldEnd = 0;
  for (std::size_t table : {0x0e, 0x10, 0x12}) {
    first = std::min<std::size_t>(first, image[table] & 0x7f);
    oldEnd = std::max<std::size_t>(oldEnd, (image[table] & 0x7f) + image[table + 1]);
  }
  // Each descriptor takes 2 header bytes plus 2 per character; for b001amjh's 4, 15 and 8
  // characters that gives 0x18 + 6 + 54 = 0x54.
  const std::size_t newEnd =
      first + 6 + 2 * (strings.manufacturer.size() + strings.description.size() + strings.serialNumber.size());
  std::size_t tail = 0;
  // tail runs from the old end to the last nonzero byte before the checksum, so zeros after that
  // byte count as free.
  for (std::size_t at = oldEnd; at < 0x7e; ++at) {
    if (image[at] != 0) tail = at + 1 - oldEnd;
  }
  // The descriptors must end by 0x78, and the kept tail must still fit before the checksum word at
  // 0x7e.
  return newEnd <= 0x78 && newEnd + tail <= 0x7e;
}

TEST(Ft232rEncode, RandomUpdatesReadBackAsWrittenOrAreRefusedForSpace) {
  // A fixed seed makes every run draw the same updates.
  std::mt19937 random(20261215);
  int encoded = 0, refused = 0;
  for (const char* name : kImageNames) {
    const Image before = Load(name);
    const ft232r::Decoded original = DecodeOk(before);
    for (int round = 0; round < 300; ++round) {
      TFT_Program_Data data = original.data;
      Strings strings = original.strings;
      // Each field below changes in a round with a chance of one half.
      const auto coin = [&] { return random() % 2 == 0; };
      if (coin()) data.ProductID = static_cast<std::uint16_t>(random());
      // Even values from 0 to 500, the range Encode accepts.
      if (coin()) data.MaxPower = static_cast<std::uint16_t>(2 * (random() % 251));
      if (coin()) data.Cbus2 = static_cast<std::uint8_t>(random() % 16);
      // 0..2, so that 2 also checks that any nonzero value means set.
      if (coin()) data.InvertDCD = static_cast<std::uint8_t>(random() % 3);
      if (coin()) data.USBVersion = static_cast<std::uint16_t>(random());
      if (coin()) strings.manufacturer = RandomText(random, 31);
      if (coin()) strings.description = RandomText(random, 63);
      if (coin()) {
        strings.serialNumber = RandomText(random, 15);
        // The id follows the serial's first two characters, or is empty for a serial shorter than
        // two, so the id check never refuses.
        strings.manufacturerId = strings.serialNumber.substr(0, strings.serialNumber.size() < 2 ? 0 : 2);
      }
      const ft232r::EncodeResult result = ft232r::Encode(before, data, strings);
      // Unchanged strings always encode, because their stored bytes are kept as they are even
      // where Fits would reject them.
      const bool fits = Fits(before, strings) || strings == original.strings;
      ASSERT_EQ(result.status, fits ? FT_OK : FT_INVALID_PARAMETER)
          << name << " round " << round << ": " << result.problem;
      if (!fits) {
        ++refused;
        continue;
      }
      ++encoded;
      const ft232r::Decoded after = DecodeOk(result.image);
      EXPECT_EQ(after.strings, strings) << name << " round " << round;
      EXPECT_EQ(after.data.ProductID, data.ProductID);
      EXPECT_EQ(after.data.MaxPower, data.MaxPower);
      EXPECT_EQ(after.data.Cbus2, data.Cbus2);
      // A nonzero value is stored as a set bit and reads back as 1.
      EXPECT_EQ(after.data.InvertDCD, data.InvertDCD != 0 ? 1 : 0);
      EXPECT_EQ(after.data.USBVersion, data.USBVersion);
      // No field changed in this loop lives in 0x06–0x07 or 0x17, so those bytes must stay.
      EXPECT_TRUE(std::equal(before.begin() + 0x06, before.begin() + 0x08, result.image.begin() + 0x06));
      EXPECT_EQ(result.image[0x17], before[0x17]);
    }
  }
  EXPECT_GT(encoded, 100);  // both outcomes are exercised
  EXPECT_GT(refused, 100);
}

// ---- Caller records ---------------------------------------------------------------------------

TEST(Ft232rRecord, StoreKeepsSignaturesVersionAndAddresses) {
  CallerRecord caller;
  TFT_Program_Data& record = caller.record;
  ft232r::StoreInRecord(DecodeOk(Load("um232r-module.hex")), record);
  // StoreInRecord leaves Signature1 at its zero start and keeps the values the constructor set.
  EXPECT_EQ(record.Signature1, 0u);
  EXPECT_EQ(record.Signature2, 0xffffffffu);
  EXPECT_EQ(record.Version, 2u);
  // The pointers still point at the caller's buffers; only the text was written into them.
  EXPECT_EQ(record.Manufacturer, caller.manufacturer);
  EXPECT_EQ(record.SerialNumber, caller.serialNumber);
  EXPECT_EQ(record.MaxPower, 100);
  EXPECT_STREQ(caller.description, "UM232R USB <-> Serial");
  EXPECT_STREQ(caller.serialNumber, "FTGXSYWJ");
  EXPECT_STREQ(caller.manufacturerId, "FT");
  EXPECT_EQ(ft232r::StringsOfRecord(record), (Strings{"FTDI", "FT", "UM232R USB <-> Serial", "FTGXSYWJ"}));
}

TEST(Ft232rRecord, StoreFillsAFullBufferWithItsTerminator) {
  // One byte more than the 16 that are written, filled with 'x', so a write past the 16 bytes
  // would show in the last one.
  std::array<char, 17> serialNumber{};
  serialNumber.fill('x');
  TFT_Program_Data record{};
  record.SerialNumber = serialNumber.data();
  // The decoded serial is already cut to 15 characters, so with its terminator it fills the 16
  // bytes exactly.
  ft232r::StoreInRecord(DecodeOk(FactoryWithSerial(u"ABCDEFGHIJKLMNOPQRST")), record);
  EXPECT_STREQ(serialNumber.data(), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(serialNumber[16], 'x');  // nothing past the documented 16 bytes
}

TEST(Ft232rRecord, StringsOfRecordReadAtMostTheBufferSize) {
  std::array<char, 40> serialNumber{};
  // Forty 'S' bytes and no terminator: StringsOfRecord stops after 16.
  serialNumber.fill('S');
  TFT_Program_Data record{};  // null addresses read as empty
  record.SerialNumber = serialNumber.data();
  const Strings strings = ft232r::StringsOfRecord(record);
  EXPECT_EQ(strings.serialNumber, std::string(16, 'S'));
  EXPECT_EQ(strings.manufacturer, "");
  // A serial without terminator in its 16 bytes is one character too long to store.
  const ft232r::EncodeResult result = EncodeWith(
      Load("um232r-module.hex"), [&](TFT_Program_Data&, Strings& s) { s.serialNumber = strings.serialNumber; });
  // Sixteen characters are one more than the 15 that Encode stores.
  EXPECT_EQ(result.status, FT_INVALID_PARAMETER);
}

// ---- Hex files --------------------------------------------------------------------------------

// A message quotes at most a short excerpt of a file, and no control byte.
void ExpectShortAndPrintable(const std::string& error, const std::filesystem::path& file) {
  // Allows 120 bytes beyond the file's path.
  EXPECT_LE(error.size(), file.string().size() + 120) << error;
  // Any byte below 0x20, or 0x7f, counts as a control byte.
  for (char c : error) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << error;
}

class Ft232rHexFile : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::string& text) {
    // The name joins the run's random seed, the test's name and a counter, so several files
    // written in one test get distinct names.
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() /
        ("ft232r_image_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
         ::testing::UnitTest::GetInstance()->current_test_info()->name() + std::to_string(count_++) + ".hex");
    // Binary mode writes the text byte for byte, without newline translation.
    std::ofstream(file, std::ios::binary) << text;
    // Remembered so that TearDown can remove it.
    files_.push_back(file);
    return file;
  }
  void TearDown() override {
    for (const auto& file : files_) std::filesystem::remove(file);
  }
  static std::string DataLines(std::size_t count) {
    std::string text;
    // Each line holds 16 bytes in 48 characters with its newline; eight lines make one image whose
    // last byte is 0xff.
    for (std::size_t line = 0; line < count; ++line) text += "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n";
    return text;
  }

 private:
  std::vector<std::filesystem::path> files_;
  int count_ = 0;
};

TEST_F(Ft232rHexFile, ReadsTheSharedImagesWithTheirComments) {
  Image image{};
  std::string error, comment;
  // The optional last argument receives the comment lines in front of the data.
  ASSERT_TRUE(ft232r::ReadHexImage(kDataDir / "factory-a600eoe7.hex", image, error, &comment)) << error;
  EXPECT_EQ(image[0x54], 0x81);
  EXPECT_EQ(image[0x7f], 0xa5);
  EXPECT_EQ(comment.substr(0, 39), "# FT232R EEPROM, words 0x00-0x3f, facto");
  // Three newlines means three comment lines were kept.
  EXPECT_EQ(std::count(comment.begin(), comment.end(), '\n'), 3);
}

TEST_F(Ft232rHexFile, WriteThenReadKeepsImageAndComments) {
  const Image image = Load("um232r-module.hex");
  const std::filesystem::path file = Write("");
  std::string error;
  ASSERT_TRUE(ft232r::WriteHexImage(file, image, "# first line\nsecond line\n", error)) << error;
  Image read{};
  std::string comment;
  ASSERT_TRUE(ft232r::ReadHexImage(file, read, error, &comment)) << error;
  EXPECT_EQ(read, image);
  // "second line" had no '#', so WriteHexImage wrote it with a "# " prefix.
  EXPECT_EQ(comment, "# first line\n# second line\n");
}

TEST_F(Ft232rHexFile, AcceptsCrLfUpperCaseAndTrailingBlankLines) {
  std::string text = "# comment\r\n";
  for (int line = 0; line < 8; ++line) text += "00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF\r\n";
  // CRLF endings, upper-case digits and blank lines after the eight data lines are all accepted.
  text += "\r\n\n";
  Image image{};
  std::string error;
  ASSERT_TRUE(ft232r::ReadHexImage(Write(text), image, error)) << error;
  EXPECT_EQ(image[0x7a], 0xaa);
}

// The longest file an image file may be, 65,536 bytes, is read whole; one byte more is refused
// (MalformedFilesNameFileAndLine).
TEST_F(Ft232rHexFile, AFileOfTheLongestSizeIsRead) {
  std::string comments;
  // DataLines(8) is 384 bytes; 1000-byte comment lines ('#', 998 'c', newline) are added until
  // less than 1000 bytes of room is left, and the last line takes exactly that room, so the file
  // is 65536 bytes.
  while (comments.size() < 65536 - DataLines(8).size()) {
    const std::size_t room = 65536 - DataLines(8).size() - comments.size();
    comments += "#" + std::string(std::min<std::size_t>(room, 1000) - 2, 'c') + "\n";
  }
  const std::string text = comments + DataLines(8);
  ASSERT_EQ(text.size(), 65536u);
  Image image{};
  std::string error, comment;
  ASSERT_TRUE(ft232r::ReadHexImage(Write(text), image, error, &comment)) << error;
  EXPECT_EQ(comment, comments);
  EXPECT_EQ(image[0x7f], 0xff);
}

// Some editors begin a text file with a byte-order mark: a UTF-8 one is the start of the file, a
// UTF-16 one is named (the text is not in the format's 8-bit characters).
TEST_F(Ft232rHexFile, AUtf8ByteOrderMarkIsTheStartOfTheFile) {
  const std::string mark = "\xEF\xBB\xBF";
  for (const std::string& text : {mark + "# saved by an editor\r\n" + DataLines(8), mark + DataLines(8)}) {
    Image image{};
    std::string error, comment;
    ASSERT_TRUE(ft232r::ReadHexImage(Write(text), image, error, &comment)) << error;
    EXPECT_EQ(image[0x7f], 0xff);
    // The byte-order mark is not part of the returned comment.
    EXPECT_EQ(comment, text.find('#') == std::string::npos ? "" : "# saved by an editor\r\n");
  }
  // Each of these starts with a UTF-16 byte-order mark, in either byte order, followed by "# " in
  // that encoding.
  for (const std::string& utf16 : {std::string("\xFF\xFE#\0 \0", 6), std::string("\xFE\xFF\0#\0 ", 6)}) {
    const std::filesystem::path file = Write(utf16);
    Image image{};
    std::string error;
    EXPECT_FALSE(ft232r::ReadHexImage(file, image, error));
    EXPECT_EQ(error, file.string() +
                         ": is UTF-16 text (it begins with a UTF-16 byte-order mark); an image file is ASCII or UTF-8 "
                         "text");
  }
}

TEST_F(Ft232rHexFile, MalformedFilesNameFileAndLine) {
  struct Case {
    const char* what;
    std::string text;
    const char* mentions;
  };
  // Line numbers count every line, comments included: in "bad hex" the broken line is the fourth,
  // after one comment and two data lines.
  const Case cases[] = {
      {"bad hex", "# c\n" + DataLines(2) + "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee zz\n" + DataLines(5), ":4:"},
      {"one digit", DataLines(1) + "0 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff\n" + DataLines(6), ":2:"},
      {"15 bytes", DataLines(7) + "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee\n", ":8: 15 bytes"},
      {"17 bytes", "00 11 22 33 44 55 66 77 88 99 aa bb cc dd ee ff 00\n" + DataLines(7), ":1: 17 bytes"},
      {"7 lines", "# c\n" + DataLines(7), ":8: the file ends after 7"},
      {"9 lines", DataLines(9), ":9: more than 8"},
      {"comment inside data", DataLines(4) + "# c\n" + DataLines(4), ":5: comment"},
      {"blank lines only", "\n  \r\n", ":2: the file ends after 0 data lines"},
      {"no newline at all", "00 11", ":1: 2 bytes on the line"},
      {"control bytes are escaped", DataLines(1) + "00 \x1b[2J\x07\x01 22\n", ":2: \"\\x1b[2J\\x07\\x01\" is not"},
      {"bytes that are not UTF-8 are escaped", "\x89PNG\r\n\x1a\n", ":1: \"\\x89PNG\" is not"},
      {"UTF-8 is shown", "caf\xc3\xa9\n", ":1: \"caf\xc3\xa9\" is not"},
      {"a long word is cut", std::string(1000, '0') + "\n", ":1: \"000000000000000000000000\"... (1000 bytes) is not"},
      {"a long line", "# " + std::string(ft232r::kMaxHexLineBytes, 'x') + "\n", ":1: the line is longer than 1024"},
      {"longer than an image file can be", std::string(ft232r::kMaxHexFileBytes + 1, '0'),
       ": is longer than 65536 bytes: too long for an image file"},
      {"empty", "", ": is empty, not an image file"},
      {"a byte-order mark alone", "\xEF\xBB\xBF", ": is empty, not an image file"},
  };
  for (const Case& c : cases) {
    const std::filesystem::path file = Write(c.text);
    Image image{};
    // The fill shows that a failed read leaves the caller's image untouched.
    image.fill(0x5a);
    std::string error;
    EXPECT_FALSE(ft232r::ReadHexImage(file, image, error)) << c.what;
    EXPECT_NE(error.find(file.string()), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.what << ": " << error;
    EXPECT_EQ(image[0], 0x5a) << c.what << ": the caller's image is left alone";
    EXPECT_EQ(error.find(":0:"), std::string::npos) << error;
    ExpectShortAndPrintable(error, file);
  }
}

// Places that are no image file, each with what the system says.
TEST_F(Ft232rHexFile, NonFilesAreToldApartWithTheSystemsReason) {
  // A regular file, used below as if it were a directory.
  const std::filesystem::path plainFile = Write(DataLines(8));
  struct Case {
    std::filesystem::path file;
    std::string says;
  };
  // The expected words come from std::error_code messages, so they match what the platform
  // reports.
  std::vector<Case> cases = {
      {kDataDir / "no-such-image.hex",
       ": cannot be opened: " + std::make_error_code(std::errc::no_such_file_or_directory).message()},
      {kDataDir, ": is a directory, not an image file"},
  };
#ifndef _WIN32
  cases.push_back(
      {plainFile / "image.hex", ": cannot be opened: " + std::make_error_code(std::errc::not_a_directory).message()});
  cases.push_back({"/dev/null", ": is a device, not an image file; only a regular file is read"});
  cases.push_back({"/dev/zero", ": is a device, not an image file; only a regular file is read"});
#endif
  for (const Case& c : cases) {
    Image image{};
    std::string error;
    EXPECT_FALSE(ft232r::ReadHexImage(c.file, image, error)) << c.file;
#ifdef _WIN32  // the system's words differ there
    // Only the path and a leading part of the fixed words are compared; where says holds no
    // "opened: ", npos + 1 wraps to 0 and only the path is compared.
    const std::string fixedWords = c.says.substr(0, c.says.find("opened: ") + 1);
    EXPECT_EQ(error.substr(0, c.file.string().size() + fixedWords.size()), c.file.string() + fixedWords);
#else
    EXPECT_EQ(error, c.file.string() + c.says);
#endif
  }
}

#ifndef _WIN32
// A FIFO (or a socket) is refused at once, whether or not anything writes to it: read in a child
// that an alarm ends, so that a read that waits shows as a failure rather than a hang.
// What a read of the file in a child process says, and how the child ended; the child first does
// what prepare asks (a nonzero return ends it with that status) and gives up after a minute, which
// only a read that waits takes, also on a loaded machine.
struct ChildRead {
  // status is as waitpid reports it; error is the text the child wrote into the pipe.
  int status = 0;
  std::string error;
};

ChildRead ReadInAChild(
    const std::filesystem::path& file, int (*prepare)() = [] { return 0; }) {
  int pipeEnds[2];
  // A failed pipe gives status -1, which no test expects, so the test fails.
  if (::pipe(pipeEnds) != 0) return {-1, "no pipe"};
  const pid_t child = ::fork();
  if (child == 0) {
    ::alarm(60);
    // A failed prepare exits with its own code, which the parent then sees in status.
    if (const int failed = prepare(); failed != 0) ::_exit(failed);
    Image image{};
    std::string error;
    // Only the message goes back through the pipe; the child exits 0 once all of it is written and
    // 1 otherwise, and _exit skips the normal exit handling in the forked copy.
    ft232r::ReadHexImage(file, image, error);
    ::_exit(::write(pipeEnds[1], error.data(), error.size()) == static_cast<ssize_t>(error.size()) ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  ChildRead read;
  char buffer[256];
  // Reads until end of file, which comes when the child exits or is killed, since the parent has
  // closed its own write end.
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) read.error.append(buffer, got);
  ::close(pipeEnds[0]);
  ::waitpid(child, &read.status, 0);
  return read;
}

TEST_F(Ft232rHexFile, AFifoIsRefusedWithoutWaitingForAWriter) {
  // Write creates a regular .hex file; the += builds a separate path ending in ".fifo", which is
  // not on the removal list, so the FIFO is removed by hand below.
  const std::filesystem::path fifo = Write("") += ".fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const ChildRead read = ReadInAChild(fifo);
  std::filesystem::remove(fifo);
  // Exit status 0 means the read returned; if the alarm ends the child it dies by a signal and
  // WIFEXITED is false.
  EXPECT_TRUE(WIFEXITED(read.status) && WEXITSTATUS(read.status) == 0) << "the read waited: " << read.status;
  EXPECT_EQ(read.error, fifo.string() + ": is a FIFO (named pipe), not an image file; only a regular file is read");
}

// Read in a child that, as root, gives up its rights first: root reads any file.
TEST_F(Ft232rHexFile, UnreadableFileGivesTheSystemsReason) {
  const std::filesystem::path file = Write(DataLines(8));
  // With no permissions at all, opening for reading fails unless the reader is root.
  std::filesystem::permissions(file, std::filesystem::perms::none);
  const ChildRead read =
      ReadInAChild(file, [] { return ::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0) ? 3 : 0; });
  EXPECT_TRUE(WIFEXITED(read.status) && WEXITSTATUS(read.status) == 0) << read.status;
  EXPECT_EQ(read.error,
            file.string() + ": cannot be opened: " + std::make_error_code(std::errc::permission_denied).message());
}
#endif

TEST_F(Ft232rHexFile, CommentLinesAreKeptByteForByte) {
  // A CRLF ending, a tab right after '#', and a 0xff byte that is not UTF-8 must all be kept
  // exactly.
  const std::string comments = "# carriage return\r\n#\tno space, a tab\n# caf\xc3\xa9 \xff\r\n";
  // The blank line between the comments and the data is not part of the returned comment.
  const std::filesystem::path file = Write(comments + "\n" + DataLines(8));
  Image image{};
  std::string error, comment;
  ASSERT_TRUE(ft232r::ReadHexImage(file, image, error, &comment)) << error;
  EXPECT_EQ(comment, comments);

  ASSERT_TRUE(ft232r::WriteHexImage(file, image, comment, error)) << error;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream written;
  written << in.rdbuf();
  // The written file is the comment unchanged followed by HexLines of the image.
  EXPECT_EQ(written.str(), comments + ft232r::HexLines(image));
}

TEST_F(Ft232rHexFile, FailedWriteLeavesTheFileAndSaysWhy) {
  const std::filesystem::path file = Write("# as it was\n" + DataLines(8));
  std::string error;
  // The parent folder does not exist, so the file cannot be created.
  const std::filesystem::path inMissingFolder = file.parent_path() / "no such folder" / "image.hex";
  EXPECT_FALSE(ft232r::WriteHexImage(inMissingFolder, Load("um232r-module.hex"), "", error));
  // rfind at position 0 checks that the message starts with the path and these words.
  EXPECT_EQ(error.rfind(inMissingFolder.string() + ": cannot be written: ", 0), 0u) << error;
#ifndef _WIN32
  EXPECT_NE(error.find(std::make_error_code(std::errc::no_such_file_or_directory).message()), std::string::npos)
      << error;
#endif
}

// A write sends each pair of words in which the images differ, whole (the chip keeps an even word
// only once the odd one follows), in word order.
TEST(Ft232rWordsToWrite, AreThePairsThatDifferWholeInWordOrder) {
  const Image held = Load("factory-a600eoe7.hex");
  struct Case {
    const char* name;
    std::vector<std::size_t> changedBytes;
    std::vector<std::uint16_t> words;
  };
  const Case cases[] = {
      {"nothing differs", {}, {}},
      {"an even word's high byte", {0x05}, {0x02, 0x03}},
      {"an odd word", {0x06}, {0x02, 0x03}},
      {"both words of one pair", {0x04, 0x07}, {0x02, 0x03}},
      {"the first and the last pair, given last first", {0x7f, 0x00}, {0x00, 0x01, 0x3e, 0x3f}},
      {"three pairs apart", {0x7e, 0x12, 0x04}, {0x02, 0x03, 0x08, 0x09, 0x3e, 0x3f}},
  };
  // Byte b lies in word b / 2, and words go in pairs 2k, 2k+1: bytes 0x05 and 0x06 are in words 2
  // and 3 of one pair, 0x12 is word 9 of pair 8–9, and 0x7f is word 0x3f of pair 0x3e–0x3f.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Image wanted = held;
    // Each listed byte gets its low bit flipped.
    for (const std::size_t byte : c.changedBytes) wanted[byte] ^= 0x01;
    EXPECT_EQ(ft232r::WordsToWrite(held, wanted), c.words);
  }
  Image everyByte = held;
  // Flipping every byte makes all 64 words differ, so each must be listed once, in order.
  for (std::uint8_t& byte : everyByte) byte ^= 0x80;
  const std::vector<std::uint16_t> all = ft232r::WordsToWrite(held, everyByte);
  ASSERT_EQ(all.size(), 64u);
  for (std::uint16_t word = 0; word < 64; ++word) EXPECT_EQ(all[word], word);
}

}  // namespace

// A byte after the string descriptors, as factory data or a user area leaves it.
ft232r::Image WithByteAt(ft232r::Image image, std::size_t at, std::uint8_t value) {
  // The image is taken by value, so the caller's copy stays as it was.
  image[at] = value;
  FixChecksum(image);
  return image;
}

// The room a serial number has is exactly what Encode accepts: one character more is refused, in
// the same words as the update's check, whether the descriptor space or the bytes kept after the
// strings (up to the checksum word) set the limit.
TEST(Ft232rEncode, TheSerialNumberRoomIsWhatEncodeAccepts) {
  const ft232r::Image factory = Load("factory-b001amjh.hex");
  const struct {
    const char* name;
    ft232r::Image image;
    // room is the space in bytes left for the serial descriptor; beside is the wording the refusal
    // must contain.
    std::size_t room;
    const char* beside;
  } cases[] = {
      // Descriptors end at 0x54: 36 bytes to 0x78 beside the serial number's 18.
      {"factory layout", factory, 54, "beside the manufacturer and the description only 54 bytes are free"},
      {"byte 0x7d kept", WithByteAt(factory, 0x7d, 0x55), 18,
       "beside the manufacturer, the description and the 42 bytes kept after the strings (up to the checksum word "
       "at 0x7e) only 18 bytes are free"},
      {"byte 0x70 kept", WithByteAt(factory, 0x70, 0x01), 31,
       "beside the manufacturer, the description and the 29 bytes kept after the strings (up to the checksum word "
       "at 0x7e) only 31 bytes are free"},
      {"byte 0x77 kept", WithByteAt(factory, 0x77, 0x01), 24,
       "beside the manufacturer, the description and the 36 bytes kept after the strings (up to the checksum word "
       "at 0x7e) only 24 bytes are free"},
  };
  // Descriptors start at 0x18 with a 10-byte manufacturer and a 32-byte description: up to 0x78
  // this leaves 96 - 42 = 54 bytes. A byte kept at 0x7d holds the 42 bytes 0x54..0x7d in front of
  // 0x7e, leaving 102 - 42 - 42 = 18; 0x70 keeps 29 bytes (room 31) and 0x77 keeps 36 (room 24).
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ft232r::Decode(c.image).status, FT_OK);
    EXPECT_EQ(ft232r::SerialNumberDescriptorRoom(c.image), c.room);
    EXPECT_EQ(ft232r::SerialNumberFitProblem(c.image, c.room), "");
    // room + 2 is room for one character more.
    EXPECT_NE(ft232r::SerialNumberFitProblem(c.image, c.room + 2).find(c.beside), std::string::npos)
        << ft232r::SerialNumberFitProblem(c.image, c.room + 2);
    // Characters that fit: (room - 2) / 2, capped at one less than the buffer size; room 18 gives
    // 8, 31 gives 14 and 24 gives 11.
    const std::size_t fitting = std::min<std::size_t>((c.room - 2) / 2, ft232r::kSerialNumberBufferBytes - 1);
    const ft232r::EncodeResult fits =
        EncodeWith(c.image, [&](TFT_Program_Data&, Strings& s) { s.serialNumber.assign(fitting, 'N'); });
    EXPECT_EQ(fits.status, FT_OK) << fits.problem;
    // Where the buffer cap sets the limit, one character more is refused for its length and not
    // for space, so that case is skipped.
    if (fitting < ft232r::kSerialNumberBufferBytes - 1) {
      const ft232r::EncodeResult over =
          EncodeWith(c.image, [&](TFT_Program_Data&, Strings& s) { s.serialNumber.assign(fitting + 1, 'N'); });
      EXPECT_EQ(over.status, FT_INVALID_PARAMETER);
      EXPECT_NE(over.problem.find(c.beside), std::string::npos) << over.problem;
    }
  }
  // A description that fills the descriptor space leaves the serial number no more than it has.
  const ft232r::EncodeResult crowded = EncodeWith(factory, [&](TFT_Program_Data&, Strings& s) {
    // 0x18 + 10 + 74 + 6 ends at 0x72, and 0x78 - 0x18 - 10 - 74 leaves the serial 12 bytes.
    s.description = std::string(36, 'D');
    s.serialNumber = "S1";
  });
  ASSERT_EQ(crowded.status, FT_OK) << crowded.problem;
  EXPECT_EQ(ft232r::SerialNumberDescriptorRoom(crowded.image), 12u);
}
