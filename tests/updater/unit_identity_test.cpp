// The rule "is this the unit?" over a table of cases: what is known of the unit, the attached
// devices, the device asked about, and the answer with the words that say why.
#include "updater/unit_identity.h"

#include <gtest/gtest.h>

#include "support/image_files.h"

namespace {

const std::filesystem::path kImages = KESTO_TEST_IMAGES;

ft232r::Image Base() { return ImageOf(kImages / "factory-a600eoe7.hex"); }
ft232r::Image UnitA() { return WithIdentity(Base(), 0x7100, "KB000123"); }
ft232r::Image UnitB() { return WithIdentity(Base(), 0x7100, "KB000124"); }
ft232r::Image Updated() { return WithIdentity(Base(), 0x6001, "KESTO-B"); }
ft232r::Image Broken() {
  ft232r::Image image = WithIdentity(Base(), 0x6001, "KESTO-B");
  image[0x30] ^= 0x40;  // part of a write: the checksum no longer fits
  return image;
}
ft232r::Image Um232r() { return ImageOf(kImages / "um232r-module.hex"); }

constexpr std::uint32_t kChipA = 0xaa36f5d3;
constexpr std::uint32_t kChipB = 0xaa36b7d3;
constexpr DWORD kPort1 = 0x111;
constexpr DWORD kPort2 = 0x112;

// A backup of unit A: its chip ID (where it gave one), its location (where recorded), its identity.
KnownUnit BackupOfA(std::optional<std::uint32_t> chipId, std::optional<DWORD> location) {
  return KnownUnit{chipId, location, HeldName{"KB000123", 0x7100}, true, std::nullopt};
}

AttachedUnit At(DWORD location, const ft232r::Image& image, std::optional<std::uint32_t> chipId = std::nullopt) {
  return AttachedUnit{chipId, location, image};
}

struct Case {
  const char* name;
  KnownUnit unit;
  std::vector<AttachedUnit> attached;
  std::size_t device;
  UnitAnswer answer;
  const char* reason;
};

TEST(UnitIdentity, AnswersEachCaseWithItsReason) {
  const KnownUnit unitAWritten{kChipA, kPort1, std::nullopt, false, Updated()};
  const KnownUnit cloneWritten{std::nullopt, kPort1, std::nullopt, false, Updated()};
  const KnownUnit shownAtRefresh{std::nullopt, kPort1, HeldName{"KB000123", 0x7100}, false, std::nullopt};
  const Case cases[] = {
      // Unique chip IDs tell units apart, whatever they hold and wherever they are.
      {"unique chip IDs, the same chip",
       BackupOfA(kChipA, kPort1),
       {At(kPort2, Updated(), kChipA), At(kPort1, Updated(), kChipB)},
       0,
       UnitAnswer::kThisUnit,
       "the same chip (chip ID 0xaa36f5d3)"},
      {"unique chip IDs, another chip",
       BackupOfA(kChipA, kPort1),
       {At(kPort2, Updated(), kChipA), At(kPort1, Updated(), kChipB)},
       1,
       UnitAnswer::kAnotherUnit,
       "another chip (chip ID 0xaa36b7d3) than the unit's (chip ID 0xaa36f5d3)"},
      {"a backup of a chip that is not attached",
       BackupOfA(kChipA, kPort1),
       {At(kPort1, Updated(), kChipB)},
       0,
       UnitAnswer::kAnotherUnit,
       "another chip (chip ID 0xaa36b7d3) than the unit's (chip ID 0xaa36f5d3)"},
      // Row 1: two clones without chip IDs, one updated, the other's write broken off, replugged in
      // the other order: both could be the unit, whichever device is asked.
      {"clones replugged: the healthy one at the backup's location",
       BackupOfA(std::nullopt, kPort2),
       {At(kPort1, Broken()), At(kPort2, Updated())},
       1,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and it holds the identity an "
       "update of the unit writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model "
       "does, but device 0 could equally be the unit"},
      {"clones replugged: the broken one elsewhere",
       BackupOfA(std::nullopt, kPort2),
       {At(kPort1, Broken()), At(kPort2, Updated())},
       0,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and its EEPROM does not decode "
       "(as after a write that broke off), but device 1 could equally be the unit"},
      {"a clone's backup onto the other updated clone",
       BackupOfA(std::nullopt, kPort1),
       {At(kPort1, Updated()), At(kPort2, Updated())},
       1,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and it holds the identity an "
       "update of the unit writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model "
       "does, but device 0 could equally be the unit"},
      {"a backup without a chip ID onto another updated unit that has one",
       BackupOfA(std::nullopt, std::nullopt),
       {At(kPort1, Updated(), kChipA), At(kPort2, Updated(), kChipB)},
       1,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (none is known of the unit), and it holds the identity an update of the unit "
       "writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model does, but device 0 "
       "could equally be the unit"},
      {"a file naming a chip ID onto a device that has none",
       BackupOfA(kChipA, kPort1),
       {At(kPort1, Updated(), kChipA), At(kPort2, Updated())},
       1,
       UnitAnswer::kAnotherUnit,
       "the unit's chip (chip ID 0xaa36f5d3) is device 0"},
      // What tells a clone apart where nothing else could be it.
      {"the broken clone alone, at the backup's location",
       BackupOfA(std::nullopt, kPort2),
       {At(kPort2, Broken())},
       0,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); its EEPROM does not decode (as "
       "after a write that broke off) at the unit's location 0x0112, and no other attached device could be the unit"},
      {"the broken clone alone, moved to another port",
       BackupOfA(std::nullopt, kPort2),
       {At(kPort1, Broken())},
       0,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); its EEPROM does not decode (as "
       "after a write that broke off), and no other attached device could be the unit"},
      {"an updated clone alone, at another port than the backup's",
       BackupOfA(std::nullopt, kPort2),
       {At(kPort1, Updated())},
       0,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and it holds the identity an "
       "update of the unit writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model "
       "does, but at location 0x0111, not the unit's 0x0112"},
      {"an older backup (no location) onto the only device, which does not decode",
       BackupOfA(std::nullopt, std::nullopt),
       {At(kPort1, Broken())},
       0,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); its EEPROM does not decode (as "
       "after a write that broke off), and no other attached device could be the unit"},
      {"an updated clone alone at the backup's location: undoing its update",
       BackupOfA(std::nullopt, kPort1),
       {At(kPort1, Updated())},
       0,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); it holds the identity an update "
       "of the unit writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model does at "
       "the unit's location 0x0111, and no other attached device could be the unit"},
      {"an older backup onto the only updated clone: nothing tells",
       BackupOfA(std::nullopt, std::nullopt),
       {At(kPort1, Updated())},
       0,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and it holds the identity an "
       "update of the unit writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model "
       "does, but nothing else tells it from another unit (no chip ID, no location to compare)"},
      {"the file's own identity",
       BackupOfA(std::nullopt, std::nullopt),
       {At(kPort1, Updated()), At(kPort2, UnitA())},
       1,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); it holds the unit's own "
       "identity (serial number \"KB000123\", product id 0x7100), and no other attached device could be the unit"},
      {"another identity",
       BackupOfA(std::nullopt, kPort1),
       {At(kPort1, UnitB())},
       0,
       UnitAnswer::kAnotherUnit,
       "it holds another identity (serial number \"KB000124\", product id 0x7100) than the unit (serial number "
       "\"KB000123\", product id 0x7100); the chip ID could not be compared (neither the unit nor the device names "
       "one)"},
      {"a device that could not be read",
       BackupOfA(std::nullopt, kPort1),
       {AttachedUnit{std::nullopt, kPort1, std::nullopt}},
       0,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and its EEPROM could not be "
       "read"},
      // Row 2: two devices answer one chip ID; it counts as none.
      {"a shared chip ID",
       BackupOfA(kChipA, kPort1),
       {At(kPort1, Updated(), kChipA), At(kPort2, Updated(), kChipA)},
       1,
       UnitAnswer::kCannotTell,
       "no chip ID tells the units apart (2 attached devices answer chip ID 0xaa36f5d3), and it holds the identity an "
       "update of the unit writes (serial number \"KESTO-B\", product id 0x6001), as every updated unit of its model "
       "does, but device 0 could equally be the unit"},
      {"a shared chip ID, the file's own identity",
       BackupOfA(kChipA, kPort1),
       {At(kPort1, Updated(), kChipA), At(kPort2, UnitA(), kChipA)},
       1,
       UnitAnswer::kThisUnit,
       "no chip ID tells the units apart (2 attached devices answer chip ID 0xaa36f5d3); it holds the unit's own "
       "identity (serial number \"KB000123\", product id 0x7100), and no other attached device could be the unit"},
      {"the file's own identity held by two devices",
       BackupOfA(std::nullopt, std::nullopt),
       {At(kPort1, UnitA()), At(kPort2, UnitA())},
       1,
       UnitAnswer::kCannotTell,
       "the chip ID could not be compared (neither the unit nor the device names one), and it holds the unit's own "
       "identity (serial number \"KB000123\", product id 0x7100), but device 0 could equally be the unit"},
      {"watch: the written unit back, by chip ID and image",
       unitAWritten,
       {At(kPort1, Updated(), kChipA)},
       0,
       UnitAnswer::kThisUnit,
       "the same chip (chip ID 0xaa36f5d3)"},
      {"watch: another unit answering the written unit's chip ID",
       unitAWritten,
       {At(kPort1, UnitB(), kChipA)},
       0,
       UnitAnswer::kAnotherUnit,
       "it answers the unit's chip ID 0xaa36f5d3 but holds another image than the unit was last seen with"},
      {"a written unit answering its chip ID whose EEPROM could not be read",
       unitAWritten,
       {AttachedUnit{kChipA, kPort1, std::nullopt}},
       0,
       UnitAnswer::kCannotTell,
       "it answers the unit's chip ID 0xaa36f5d3, but its EEPROM could not be read to compare the image the unit was "
       "last seen with"},
      {"a chip ID alone asked about, the device's EEPROM unread",
       KnownUnit{kChipA, kPort1, std::nullopt, false, std::nullopt},
       {AttachedUnit{kChipA, kPort1, std::nullopt}, At(kPort2, UnitB(), kChipB)},
       0,
       UnitAnswer::kThisUnit,
       "the same chip (chip ID 0xaa36f5d3)"},
      {"watch: a clone back with the image it was written with",
       cloneWritten,
       {At(kPort1, Updated())},
       0,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); it holds the image the unit "
       "was last seen with at the unit's location 0x0111, and no other attached device could be the unit"},
      {"watch: another clone in the written one's port",
       cloneWritten,
       {At(kPort1, UnitB())},
       0,
       UnitAnswer::kAnotherUnit,
       "it holds another image than the unit was last seen with; the chip ID could not be compared (neither the unit "
       "nor "
       "the device names one)"},
      // Row 5: the window's row against device 0 at Update.
      {"window: the unit shown",
       shownAtRefresh,
       {At(kPort1, UnitA())},
       0,
       UnitAnswer::kThisUnit,
       "the chip ID could not be compared (neither the unit nor the device names one); it holds the unit's own "
       "identity (serial number \"KB000123\", product id 0x7100), and no other attached device could be the unit"},
      {"window: a UM232R module in its place",
       shownAtRefresh,
       {At(kPort1, Um232r())},
       0,
       UnitAnswer::kAnotherUnit,
       "it holds another identity (serial number \"FTGXSYWJ\", product id 0x6001) than the unit (serial number "
       "\"KB000123\", product id 0x7100); the chip ID could not be compared (neither the unit nor the device names "
       "one)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UnitVerdict verdict = JudgeUnit(c.unit, c.attached, c.device);
    EXPECT_EQ(verdict.answer, c.answer) << verdict.reason;
    EXPECT_EQ(verdict.reason, c.reason);
  }
}

TEST(UnitIdentity, FindsTheOneDeviceThatIsTheUnit) {
  const KnownUnit backup = BackupOfA(kChipA, kPort1);
  EXPECT_EQ(DevicesOfUnit(backup, {At(kPort1, Updated(), kChipB), At(kPort2, Updated(), kChipA)}),
            (std::vector<std::size_t>{1}));
  EXPECT_EQ(DevicesOfUnit(BackupOfA(std::nullopt, kPort1), {At(kPort1, Updated()), At(kPort2, Updated())}),
            (std::vector<std::size_t>{}));
  EXPECT_EQ(
      DevicesAnswering({At(kPort1, Updated(), kChipA), At(kPort2, Updated(), kChipA), At(kPort2, Updated())}, kChipA),
      2u);
}

}  // namespace
