/*
 * Tests the conversions between device text buffers and strings. Str_D7_to_XE7 and PChar_D7_to_XE7
 * unpack each UTF-16 unit into two characters, low byte first, up to a terminator, and
 * Str_XE7_to_PChar_D7 packs them back without passing the buffer's end. DeviceTextOfUtf8 turns
 * UTF-8 into one byte per character or returns a refusal, and Utf8OfDeviceText turns those bytes
 * back; the round-trip tests tie each pair together.
 */
#include "updater/device_text.h"

#include <gtest/gtest.h>

#include <array>

namespace {

// Returns a zero-filled array of N units with the given units copied to its front, so the zeros
// after them act as a terminator.
template <std::size_t N>
std::array<char16_t, N> BufferOf(const std::u16string& units) {
  std::array<char16_t, N> buffer{};
  std::copy(units.begin(), units.end(), buffer.begin());
  return buffer;
}

// Trace of {0x4241, 0x0043, 0x4544}: 0x4241 gives 0x41 then 0x42, and 0x0043 gives 0x43, whose
// zero high byte ends the text, so 0x4544 is never read. A zero low byte is still kept, which is
// why {0x0000, ...} gives one 0x00.
TEST(StrD7ToXE7, UnpacksUpToTheFirstUnitWithAZeroHighByte) {
  const struct {
    std::u16string packed;
    std::u16string expected;
  } cases[] = {
      {u"", u""},
      {{0x454B, 0x5453, 0x2D4F, 0x0041}, u"KESTO-A"},
      {{0xC341}, {0x41, 0xC3}},
      {{0x4241, 0x0043, 0x4544}, u"ABC"},      // stops at the unit with zero high byte
      {{0x4100, 0x0042}, {0x00, 0x41, 0x42}},  // a zero low byte does not stop it
      {{0x4241, 0x4443}, u"ABCD"},             // no terminator: the whole string
      {{0x0000, 0x4241}, {0x00}},
  };
  for (const auto& c : cases) EXPECT_EQ(Str_D7_to_XE7(c.packed), c.expected);
}

// Here either byte being zero ends the text: {0x0041, 0x4342} gives only 'A', because the first
// unit's high byte is zero.
TEST(PCharD7ToXE7, UnpacksUpToTheFirstZeroByteWithinTheCapacity) {
  const struct {
    std::u16string units;
    std::u16string expected;
  } cases[] = {
      {{0x4241, 0x0000}, u"AB"}, {{0x0000, 0x4241}, u""},
      {{0x4100, 0x4342}, u""},  // a zero low byte stops here
      {{0x0041, 0x4342}, u"A"},  {{0xE9C3, 0x0000}, {0xC3, 0xE9}},
  };
  for (const auto& c : cases) EXPECT_EQ(PChar_D7_to_XE7(BufferOf<16>(c.units)), c.expected);

  std::array<char16_t, 4> full;
  full.fill(0x5858);  // no zero byte anywhere: stops at the capacity
  EXPECT_EQ(PChar_D7_to_XE7(full), u"XXXXXXXX");
}

// A 7-character text fills 4 units, the last holding its character with a zero high byte. An
// 8-character text fills 4 units with no terminator, and an empty text writes nothing, so 0xFFFF
// stays.
TEST(StrXE7ToPCharD7, WritesCeilHalfTheLengthInUnitsAndLeavesTheRest) {
  const struct {
    std::u16string text;
    std::u16string expectedBuffer;  // the first units afterwards, from a buffer of 0xFFFF units
  } cases[] = {
      {u"KESTO-B", {0x454B, 0x5453, 0x2D4F, 0x0042, 0xFFFF}},
      {u"KESTO-LAB", {0x454B, 0x5453, 0x2D4F, 0x414C, 0x0042, 0xFFFF}},
      {u"KESTO-A1", {0x454B, 0x5453, 0x2D4F, 0x3141, 0xFFFF}},  // even: no terminator
      {u"", {0xFFFF, 0xFFFF}},
      {{0x0141, 0x20AC}, {0xAC41, 0xFFFF}},  // only the low byte of each character
  };
  for (const auto& c : cases) {
    std::array<char16_t, 16> buffer;
    buffer.fill(0xFFFF);
    Str_XE7_to_PChar_D7(c.text, buffer);
    EXPECT_EQ(std::u16string(buffer.begin(), buffer.begin() + c.expectedBuffer.size()), c.expectedBuffer);
  }
}

TEST(StrXE7ToPCharD7, NeverWritesPastTheBuffer) {
  std::array<char16_t, 6> storage;
  storage.fill(0xFFFF);
  // The span covers 4 of the 6 units while ten characters would need 5. Only four units are
  // written, the fourth holding 'G' and 'H', and units 4 and 5 keep 0xFFFF.
  Str_XE7_to_PChar_D7(u"ABCDEFGHIJ", std::span<char16_t>(storage).first(4));
  EXPECT_EQ(storage[3], 0x4847);
  EXPECT_EQ(storage[4], 0xFFFF);
  EXPECT_EQ(storage[5], 0xFFFF);
}

TEST(DeviceText, PackThenUnpackGivesTheModelNamesBack) {
  for (const std::u16string name : {u"KESTO-A", u"KESTO-B", u"KESTO-LAB"}) {
    // The zero fill ends the text after the packed units; each name here has odd length, so its
    // last unit carries a zero high byte as well.
    std::array<char16_t, 16> buffer{};
    Str_XE7_to_PChar_D7(name, buffer);
    EXPECT_EQ(PChar_D7_to_XE7(buffer), name);
  }
}

// A taken text returns an empty refusal and is written to bytes; a refused one leaves bytes
// untouched. The limit counts characters, not bytes. The refusal escapes control characters and
// invalid bytes but shows a printable character outside the range as it is.
TEST(DeviceTextOfUtf8, StoresEachCharacterUpToU00FFAsOneByteAndRefusesTheRest) {
  const struct {
    std::string utf8;
    std::size_t maxCharacters;
    std::string bytes;    // when taken
    std::string refusal;  // when refused
  } cases[] = {
      {"KESTO-LAB", 15, "KESTO-LAB", ""},
      {"", 15, "", ""},
      {"caf\xc3\xa9", 4, "caf\xe9", ""},             // 4 characters in 5 bytes: fits 4
      {" ~\xc2\xa0\xc3\xbf", 15, " ~\xa0\xff", ""},  // the ends of the stored range
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "",
       "the serial number \"\xc3\xa9\xc3\xa9\xc3\xa9\" has 3 characters; at most 2 fit"},
      {"ABCDEFGHIJKLMNOP", 15, "", "the serial number \"ABCDEFGHIJKLMNOP\" has 16 characters; at most 15 fit"},
      {"AB\nCD", 15, "", "the serial number \"AB\\x0aCD\" holds the control character U+000A; device texts take none"},
      {"A\x7f", 15, "", "the serial number \"A\\x7f\" holds the control character U+007F; device texts take none"},
      {"A\xc2\x85", 15, "",
       "the serial number \"A\\u0085\" holds the control character U+0085; device texts take none"},
      {"A\xc2\x9f", 15, "",  // the last C1 control
       "the serial number \"A\\u009f\" holds the control character U+009F; device texts take none"},
      {"A\xc4\x80", 15, "",  // the first character past the stored range, whose low byte is 0x00
       "the serial number \"A\xc4\x80\" holds the character U+0100, which the device cannot store: only U+0020 to "
       "U+00FF fit"},
      {"\xe2\x82\xac"
       "5",
       15, "",
       "the serial number \"\xe2\x82\xac"
       "5\" holds the character U+20AC, which the device cannot store: only U+0020 to "
       "U+00FF fit"},
      {"caf\xe9", 15, "", "the serial number \"caf\\xe9\" is not UTF-8 text"},  // Latin-1, not UTF-8
      {"\xc0\x80", 15, "", "the serial number \"\\xc0\\x80\" is not UTF-8 text"},
  };
  for (const auto& c : cases) {
    std::string bytes = "unchanged";
    const std::string refusal = DeviceTextOfUtf8(c.utf8, "the serial number", c.maxCharacters, bytes);
    EXPECT_EQ(refusal, c.refusal) << c.utf8;
    EXPECT_EQ(bytes, c.refusal.empty() ? c.bytes : "unchanged") << c.utf8;
  }
}

TEST(Utf8OfDeviceText, ShowsEachByteAsTheCharacterOfItsValue) {
  EXPECT_EQ(Utf8OfDeviceText("KESTO"), "KESTO");
  // Each byte becomes the character of its value: 0xE9 becomes U+00E9 in two UTF-8 bytes, and 0x80
  // becomes U+0080 even though DeviceTextOfUtf8 refuses that control character.
  EXPECT_EQ(Utf8OfDeviceText("caf\xe9\xff\x80"), "caf\xc3\xa9\xc3\xbf\xc2\x80");
  std::string back;
  EXPECT_EQ(DeviceTextOfUtf8(Utf8OfDeviceText("caf\xe9 \xa0"), "x", 15, back), "");
  EXPECT_EQ(back, "caf\xe9 \xa0");
}

}  // namespace
