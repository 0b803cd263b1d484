// The words of the command-line programs about their own command line: the nearest name to a
// mistyped one, and help text wrapped to a terminal's width.
#include "updater/cli/usage_words.h"

#include <gtest/gtest.h>

namespace {

TEST(UsageWords, TheNearestNameIsWithinTwoEditsWhateverTheLetterCase) {
  const std::vector<std::string> commands{"list", "show", "update", "restore", "history"};
  EXPECT_EQ(usage::Nearest("lst", commands), "list");
  EXPECT_EQ(usage::Nearest("LIST", commands), "list");
  EXPECT_EQ(usage::Nearest("Restore", commands), "restore");
  EXPECT_EQ(usage::Nearest("histroy", commands), "history");
  EXPECT_EQ(usage::Nearest("frobnicate", commands), "");
  EXPECT_EQ(usage::Nearest("--jsn", {"--json", "--help"}), "--json");
}

// A word that begins one name alone is short for it, however many edits away it is; one that
// begins several, or one letter, says nothing of its own.
TEST(UsageWords, TheBeginningOfOneNameAloneIsShortForIt) {
  const std::vector<std::string> commands{"list", "show", "update", "restore", "history", "help"};
  EXPECT_EQ(usage::Nearest("hist", commands), "history") << "not list, two edits away";
  EXPECT_EQ(usage::Nearest("upd", commands), "update");
  EXPECT_EQ(usage::Nearest("exit", {"exit-status", "journal", "json"}), "exit-status");
  EXPECT_EQ(usage::Nearest("h", commands), "") << "one letter";
  EXPECT_EQ(usage::Nearest("--d", {"--device", "--dry-run"}), "") << "begins both, two edits from neither";
}

// Each case: a help text, the width, and what it becomes.
struct WrapCase {
  const char* name;
  const char* text;
  std::size_t columns;
  const char* wrapped;
};

class Wrapping : public testing::TestWithParam<WrapCase> {};

TEST_P(Wrapping, BreaksOnlyWhatDoesNotFitAndContinuesBelowTheText) {
  EXPECT_EQ(usage::Wrapped(GetParam().text, GetParam().columns), GetParam().wrapped);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, Wrapping,
    testing::Values(WrapCase{"fits", "one two three\n  four five\n", 20, "one two three\n  four five\n"},
                    WrapCase{"paragraph", "one two three four\nfive six seven.\n", 12,
                             "one two\nthree four\nfive six\nseven.\n"},
                    WrapCase{"option", "  --device N   the index of the device\n", 32,
                             "  --device N   the index of the\n               device\n"},
                    WrapCase{"status", "  1    failure: a device or\n       a file failed\n", 20,
                             "  1    failure: a\n       device or a\n       file failed\n"},
                    WrapCase{"examples stay apart", "Examples:\n  kesto-usb list\n  kesto-usb show --json\n", 16,
                             "Examples:\n  kesto-usb list\n  kesto-usb show\n  --json\n"},
                    WrapCase{"heading stays apart", "one two three four five six\nExamples:\n  x\n", 20,
                             "one two three four\nfive six\nExamples:\n  x\n"},
                    WrapCase{"blank line kept", "one two three\n\nfour\n", 8, "one two\nthree\n\nfour\n"},
                    WrapCase{"long word whole", "a verylongword b\n", 6, "a\nverylongword\nb\n"},
                    WrapCase{"characters, not bytes", "ééé ééé\n", 7, "ééé ééé\n"},
                    WrapCase{"no last line end", "one two", 4, "one\ntwo"}),
    [](const testing::TestParamInfo<WrapCase>& info) {
      std::string name = info.param.name;
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

}  // namespace
