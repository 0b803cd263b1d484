#include "updater/batch_rule.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// What update --all and watch write, what they leave alone and why, with and without
// --include-generic; and what an update of one named device refuses without --force.
TEST(BatchRule, BatchModesWriteOnlyKestoUnits) {
  const struct {
    std::uint16_t productId;
    std::u16string manufacturer;
    std::u16string description;
    Skip batch;
    Skip batchIncludingGeneric;
    Skip named;
  } cases[] = {
      // clang-format off
      {0x7100, u"KESTO", u"KESTO USB Interface", Skip::kNone, Skip::kNone, Skip::kNone},
      {0x7101, u"KESTO", u"KESTO USB Interface", Skip::kNone, Skip::kNone, Skip::kNone},
      {0x6001, u"KESTO", u"KESTO USB Interface", Skip::kNone, Skip::kNone, Skip::kNone},
      // the chip maker's identity: the bare chip, its modules and cables, whatever the description
      {0x6001, u"FTDI", u"FT232R USB UART", Skip::kGenericFt232r, Skip::kNone, Skip::kNone},
      {0x6001, u"FTDI", u"UM232R USB <-> Serial", Skip::kGenericFt232r, Skip::kNone, Skip::kNone},
      {0x6001, u"FTDI", u"TTL232R-3V3", Skip::kGenericFt232r, Skip::kNone, Skip::kNone},
      {0x6001, u"FTDI", u"FT232R USB UART ", Skip::kGenericFt232r, Skip::kNone, Skip::kNone},
      {0x6001, u"FTDI", u"", Skip::kGenericFt232r, Skip::kNone, Skip::kNone},
      // another manufacturer name, or a product id of the maker's own, is a KESTO unit
      {0x6001, u"KESTO", u"FT232R USB UART", Skip::kNone, Skip::kNone, Skip::kNone},
      {0x6001, u"ftdi", u"FT232R USB UART", Skip::kNone, Skip::kNone, Skip::kNone},
      {0x6001, u"FTDI ", u"UM232R USB <-> Serial", Skip::kNone, Skip::kNone, Skip::kNone},
      {0x7100, u"FTDI", u"FT232R USB UART", Skip::kNone, Skip::kNone, Skip::kNone},
      {0x7101, u"FTDI", u"UM232R USB <-> Serial", Skip::kNone, Skip::kNone, Skip::kNone},
      // no model's product id: never in a batch, and a named device only with --force
      {0x1234, u"Some vendor", u"Some JTAG adapter", Skip::kNotAModel, Skip::kNotAModel, Skip::kNotAModel},
      {0x6010, u"FTDI", u"FT232R USB UART", Skip::kNotAModel, Skip::kNotAModel, Skip::kNotAModel},
      {0x0000, u"", u"", Skip::kNotAModel, Skip::kNotAModel, Skip::kNotAModel},
      // clang-format on
  };
  for (const auto& c : cases) {
    const HeldIdentity held{c.productId, c.manufacturer, c.description};
    SCOPED_TRACE(std::to_string(c.productId) + " " + std::string(c.manufacturer.begin(), c.manufacturer.end()) + " / " +
                 std::string(c.description.begin(), c.description.end()));
    EXPECT_EQ(BatchSkip(held, BatchChoices{}), c.batch);
    EXPECT_EQ(BatchSkip(held, BatchChoices{.includeGeneric = true}), c.batchIncludingGeneric);
    EXPECT_EQ(NamedDeviceSkip(held), c.named);
  }
}

TEST(BatchRule, EachSkipHasItsReasonAndCode) {
  EXPECT_EQ(SkipReason(Skip::kNotAModel), "not a model");
  EXPECT_EQ(SkipCode(Skip::kNotAModel), "not-a-model");
  EXPECT_EQ(SkipReason(Skip::kGenericFt232r), "generic FT232R (factory identity)");
  EXPECT_EQ(SkipCode(Skip::kGenericFt232r), "generic-ft232r");
  EXPECT_EQ(SkipReason(Skip::kNone), "");
  EXPECT_EQ(SkipCode(Skip::kNone), "");
}

}  // namespace
