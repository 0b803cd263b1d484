#include "device/utf8_text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "device/atomic_file.h"
#include "device/hex_text.h"

namespace {

TEST(Utf8Text, DecodesWellFormedSequencesOnly) {
  const struct {
    std::string bytes;
    std::size_t length;  // 0: not UTF-8
    char32_t character;
  } cases[] = {
      {"A", 1, U'A'},
      {std::string(1, '\0'), 1, 0},
      {"\xc3\xa9", 2, 0xE9},
      {"\xc2\x80", 2, 0x80},
      {"\xe2\x82\xac", 3, 0x20AC},
      {"\xf0\x9f\x98\x80", 4, 0x1F600},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\x80", 0, 0},              // continuation byte alone
      {"\xc3", 0, 0},              // cut short
      {"\xc3(", 0, 0},             // not followed by a continuation byte
      {"\xc0\x80", 0, 0},          // overlong 0
      {"\xe0\x80\xaf", 0, 0},      // overlong '/'
      {"\xed\xa0\x80", 0, 0},      // surrogate
      {"\xf4\x90\x80\x80", 0, 0},  // beyond U+10FFFF
      {"\xff", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t character = 0xFFFF;
    EXPECT_EQ(utf8::DecodeAt(c.bytes, 0, character), c.length) << utf8::Quoted(c.bytes);
    if (c.length != 0) {
      EXPECT_EQ(character, c.character) << utf8::Quoted(c.bytes);
      EXPECT_EQ(utf8::Encode(character), c.bytes);
    }
  }
}

TEST(Utf8Text, QuotesShortAndEscaped) {
  const struct {
    std::string text;
    std::size_t maxCharacters;
    std::string quoted;
  } cases[] = {
      {"", 40, "\"\""},
      {"KESTO-A", 40, "\"KESTO-A\""},
      {"caf\xc3\xa9", 40, "\"caf\xc3\xa9\""},
      {"a\"b\\c", 40, "\"a\\\"b\\\\c\""},
      {std::string("A\nB\0\x1b\x7f", 6), 40, "\"A\\x0aB\\x00\\x1b\\x7f\""},
      {"\xc2\x9b"
       "1m",
       40, "\"\\u009b1m\""},  // a C1 control is no character to show either
      {"\x89PNG\xff", 40, "\"\\x89PNG\\xff\""},
      {"0123456789", 4, "\"0123\"... (10 bytes)"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\"\xc3\xa9\xc3\xa9\"... (6 bytes)"},  // never cut inside a character
      {"0123", 4, "\"0123\""},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8::Quoted(c.text, c.maxCharacters), c.quoted);
}

TEST(Utf8Text, ConvertsDisplayTextBothWays) {
  struct Case {
    std::u16string utf16;
    std::string utf8;
  };
  const Case roundTrips[] = {
      {u"", ""},
      {u"KESTO-B", "KESTO-B"},
      {u"caf\u00e9", "caf\xc3\xa9"},
      {u"\u20ac", "\xe2\x82\xac"},
      {u"\U0001F50C", "\xf0\x9f\x94\x8c"},
  };
  for (const Case& c : roundTrips) {
    EXPECT_EQ(utf8::FromUtf16(c.utf16), c.utf8);
    EXPECT_EQ(utf8::ToUtf16(c.utf8), c.utf16);
  }
  EXPECT_EQ(utf8::FromUtf16(u"A\xd800"
                            u"B"),
            "A\xef\xbf\xbd"
            "B");
  EXPECT_EQ(utf8::FromUtf16(u"\xdc00"), "\xef\xbf\xbd");
  EXPECT_EQ(utf8::ToUtf16("A\xff"
                          "B"),
            u"A\xfffd"
            u"B");
  EXPECT_EQ(utf8::ToUtf16("\xc3"), u"\xfffd");
  EXPECT_EQ(utf8::ToUtf16("\xc0\xaf"), u"\xfffd\xfffd") << "an overlong form";
  EXPECT_EQ(utf8::ToUtf16("\xed\xa0\x80"), u"\xfffd\xfffd\xfffd") << "an encoded surrogate";
}

// What "%0*x" and "%0*X" print: padded to the width, never cut to it.
TEST(HexDigits, PadsToTheWidthAndNeverCuts) {
  const struct {
    unsigned value;
    std::size_t width;
    bool upperCase;
    const char* text;
  } cases[] = {
      {0, 2, false, "00"},       {0x0a, 2, false, "0a"},      {0x6001, 4, false, "6001"},
      {0xabcd, 4, true, "ABCD"}, {0x1F600, 4, true, "1F600"}, {0xffffffffu, 2, false, "ffffffff"},
      {0x7, 0, false, "7"},      {0x3b, 6, false, "00003b"},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigits(c.value, c.width, c.upperCase), c.text) << c.value;
}

// Paths meet the program as UTF-8 arguments and leave it in output and JSON; on Windows they go
// through UTF-16, never the ANSI code page.
TEST(Utf8Path, PathsOfUtf8ArgumentsAndBackToText) {
  const std::string name = "C:\\users\\\xe5\xbc\xa0\xe4\xbc\x9f\\backup.hex";  // 张伟
  const std::filesystem::path path = files::PathOf(name);
  EXPECT_EQ(files::NameForMessage(path), name);
#ifdef _WIN32
  EXPECT_EQ(path.native(), L"C:\\users\\\u5f20\u4f1f\\backup.hex");
  EXPECT_EQ(files::NameForMessage(std::filesystem::path(std::wstring{L'a', wchar_t(0xd800)})), "a\xef\xbf\xbd")
      << "an unpaired surrogate";
#else
  EXPECT_EQ(path.native(), name) << "the bytes as they are";
  EXPECT_EQ(files::NameForMessage("/st\xff/x"), "/st\xff/x") << "left for the JSON printer to replace";
  EXPECT_EQ(files::Utf16NameForMessage("/st\xff/x"), u"/st\xfffd/x") << "a message box text, without throwing";
#endif
}

}  // namespace
