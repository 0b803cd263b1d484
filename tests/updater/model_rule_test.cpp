#include "updater/model_rule.h"

#include <gtest/gtest.h>

namespace {

TEST(ModelRule, ModelNameByProductId) {
  EXPECT_EQ(ModelNameFor(0x6001), u"KESTO-A");
  EXPECT_EQ(ModelNameFor(0x7100), u"KESTO-B");
  EXPECT_EQ(ModelNameFor(0x7101), u"KESTO-LAB");
  EXPECT_EQ(ModelNameFor(0x6010), u"");
  EXPECT_EQ(ModelNameFor(0), u"");
}

TEST(ModelRule, UpdatedNeedsProductId6001AndAModelNameIgnoringCaseOfAToZ) {
  const struct {
    std::uint16_t productId;
    std::u16string serial;
    bool updated;
  } cases[] = {
      {0x6001, u"KESTO-A", true},
      {0x6001, u"kesto-a", true},
      {0x6001, u"KeStO-lAb", true},
      {0x6001, u"KESTO-B", true},
      {0x7100, u"KESTO-B", false},  // the product id test comes first
      {0x7101, u"KESTO-LAB", false},
      {0x6001, u"KESTO-A ", false},
      {0x6001, u"KESTO-", false},
      {0x6001, u"", false},
      {0x6001, u"A600eOE7", false},
      {0x6001, {u'K', u'E', u'S', u'T', u'O', u'-', 0x00E1}, false},  // only A-Z fold: a-acute is not A
      {0x6001, {u'K', u'E', u'S', u'T', u'O', u'-', u'A', 0x0000, u'J'}, false},
      {0x6001, {0x212A, u'E', u'S', u'T', u'O', u'-', u'A'}, false},  // the Kelvin sign is not K
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsUpdated(c.productId, c.serial), c.updated)
        << std::hex << c.productId << " " << std::string(c.serial.begin(), c.serial.end());
  }
}

// Only A-Z and a-z fold into each other: Latin-1 letters, and everything else, compare as they are.
TEST(ModelRule, CaseFoldingIsAsciiOnly) {
  const struct {
    std::u16string a;
    std::u16string b;
    bool same;
  } cases[] = {
      // clang-format off
      {u"KESTO-A", u"kesto-a", true},
      {u"AZ", u"az", true},
      {u"", u"", true},
      {u"@[", u"`{", false},            // the neighbours of A-Z and a-z, 0x20 apart
      {u"\u00C9", u"\u00E9", false},  // E-acute does not fold
      {u"\u00C0", u"\u00E0", false},  // nor A-grave
      {u"\u00DE", u"\u00FE", false},  // nor thorn
      {u"A", {u'A', 0}, false},
      {u"KESTO", u"KESTO-", false},
      {u"\u0130", u"i", false},        // dotted capital I
      {u"\u212A", u"k", false},        // Kelvin sign
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameIgnoringAsciiCase(c.a, c.b), c.same) << std::string(c.a.begin(), c.a.end());
    EXPECT_EQ(SameIgnoringAsciiCase(c.b, c.a), c.same) << std::string(c.b.begin(), c.b.end());
  }
}

TEST(ModelRule, ListedAsHeldComparesTheListingWithWhatTheHostReadsFromTheEeprom) {
  const struct {
    std::u16string listed;
    std::u16string held;
    bool serialNumberEnabled;
    bool listedAsHeld;
  } cases[] = {
      {u"KESTO-B", u"KESTO-B", true, true},   {u"KB000123", u"KESTO-B", true, false},  // written; the port cycle failed
      {u"kesto-b", u"KESTO-B", true, false},  // the case matters: it is another listing
      {u"", u"KESTO-B", false, true},         // disabled: listed without one
      {u"KESTO-B", u"KESTO-B", false, false}, {u"", u"KESTO-B", true, false},
      {u"KB", u"KB?0123", true, true},                                               // a zero ends the host's text
      {u"KB", u"KBX0123", true, false},       {u"KB?0123", u"KB?0123", true, true},  // a real '?'
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListedAsHeld(c.listed, c.held, c.serialNumberEnabled), c.listedAsHeld)
        << std::string(c.listed.begin(), c.listed.end()) << " / " << std::string(c.held.begin(), c.held.end());
  }
}

}  // namespace
