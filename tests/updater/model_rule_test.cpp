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

}  // namespace
