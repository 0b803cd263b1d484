// Which listed devices are new plug-ins: once per plug-in, a written device's port cycle is the
// same plug-in, and only an unplugged device counts again. Where the listing cannot tell, the
// unit itself (its chip ID, or what its EEPROM holds) decides.
#include "updater/plug_tracker.h"

#include <gtest/gtest.h>

namespace {

using D2XXUnit::DeviceInfo;
using Unit = PlugTracker::Unit;
using namespace std::chrono_literals;

DeviceInfo At(DWORD location, const std::string& serial) {
  DeviceInfo device;
  device.id = 0x04037100;
  device.locationId = location;
  device.serialNumber = serial;
  return device;
}

// A unit whose EEPROM holds this image (every byte `fill`), with a chip ID or without one.
Unit Holding(std::uint8_t fill, std::optional<std::uint32_t> chipId = std::nullopt) {
  ft232r::Image image{};
  image.fill(fill);
  return Unit{chipId, image};
}

// A unit with a chip ID of its own, holding an image of its own.
Unit Chip(std::uint32_t id) { return Holding(static_cast<std::uint8_t>(0x40 + id), id); }

class Tracker : public testing::Test {
 protected:
  std::vector<std::size_t> Fresh(const std::vector<DeviceInfo>& listing) { return tracker.NewPlugIns(listing); }
  PlugTracker tracker;
  PlugTracker::Clock::time_point now = PlugTracker::Clock::now();
};

TEST_F(Tracker, DevicesAttachedAtTheStartAreNewInListingOrderAndThenNotAgain) {
  const std::vector<DeviceInfo> listing{At(0x111, "KB1"), At(0x112, "KB2")};
  EXPECT_EQ(Fresh(listing), (std::vector<std::size_t>{0, 1}));
  tracker.Handled(listing[0], Chip(1), false, now);
  EXPECT_EQ(Fresh(listing), (std::vector<std::size_t>{1})) << "one handled, the other still waits";
  tracker.Handled(listing[1], Chip(1), false, now);
  EXPECT_TRUE(Fresh(listing).empty());
}

TEST_F(Tracker, AWrittenDeviceThatStaysListedWithItsNewIdentityIsTheSamePlugInUntilUnplugged) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  EXPECT_TRUE(Fresh({At(0x111, "KB1")}).empty()) << "not yet gone for its port cycle";
  const DeviceInfo back = At(0x111, "KESTO-B");
  ASSERT_EQ(Fresh({back}), (std::vector<std::size_t>{0})) << "the listing alone does not tell";
  EXPECT_TRUE(tracker.MayBeHandledUnit(back));
  EXPECT_TRUE(tracker.SameUnit(back, Chip(1)));
  EXPECT_TRUE(Fresh({back}).empty());
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({back}), (std::vector<std::size_t>{0})) << "unplugged and plugged again at once";
  EXPECT_FALSE(tracker.MayBeHandledUnit(back));
}

TEST_F(Tracker, AWrittenDeviceBackFromItsPortCycleIsTheSamePlugIn) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  EXPECT_TRUE(Fresh({}).empty());
  now += 2s;
  const DeviceInfo back = At(0x111, "KESTO-B");
  ASSERT_EQ(Fresh({back}), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(tracker.MayBeHandledUnit(back));
  EXPECT_TRUE(tracker.SameUnit(back, Chip(1)));
  EXPECT_TRUE(Fresh({back}).empty());
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({back}), (std::vector<std::size_t>{0})) << "unplugged and plugged again";
  EXPECT_FALSE(tracker.MayBeHandledUnit(back));
}

TEST_F(Tracker, AnotherDeviceInThePortOfAWrittenOneIsNew) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({At(0x111, "KB2")}), (std::vector<std::size_t>{0}));
  EXPECT_FALSE(tracker.SameUnit(At(0x111, "KB2"), Chip(2)));
}

// Units listed alike (serial numbers disabled, or updated to one model): another unit put into the
// port of one just written is new, however alike it is listed; the written one back is not.
TEST_F(Tracker, AUnitListedAsTheWrittenOneIsToldApartByItsChipIdOrElseItsEeprom) {
  const struct {
    const char* name;
    Unit written;
    Unit other;
  } cases[] = {{"chip IDs", Chip(1), Chip(2)},
               {"no chip ID: the EEPROM", Holding(0xA1), Holding(0xB2)},
               {"one without a chip ID: the EEPROM", Chip(1), Holding(0xB2)},
               {"one chip ID answered by both: the EEPROM", Holding(0xA1, 7), Holding(0xB2, 7)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tracker = PlugTracker{};
    for (const std::string listed : {"", "KESTO-B"}) {
      const DeviceInfo device = At(0x111, listed);
      tracker.Handled(device, c.written, true, now);
      EXPECT_TRUE(Fresh({device}).empty()) << "not seen gone";
      EXPECT_TRUE(Fresh({}).empty());
      ASSERT_EQ(Fresh({device}), (std::vector<std::size_t>{0}));
      ASSERT_TRUE(tracker.MayBeHandledUnit(device));
      EXPECT_FALSE(tracker.SameUnit(device, c.other)) << "another unit in the same port within the window";
      tracker.Handled(device, c.other, true, now);
      EXPECT_TRUE(Fresh({device}).empty());
      EXPECT_TRUE(Fresh({}).empty());
      ASSERT_EQ(Fresh({device}), (std::vector<std::size_t>{0}));
      EXPECT_TRUE(tracker.SameUnit(device, c.other)) << "the one just written, back";
      EXPECT_TRUE(Fresh({device}).empty());
      EXPECT_TRUE(Fresh({}).empty());
    }
  }
  EXPECT_FALSE(tracker.SameUnit(At(0x111, ""), Unit{})) << "a unit that tells nothing is no match";
}

// A backend that gives several devices one location: each unit is handled once, told apart by its
// chip ID, however alike they are listed.
TEST_F(Tracker, UnitsSharingALocationAreToldApartByTheirChipIds) {
  const std::vector<DeviceInfo> first{At(0x111, "KB1"), At(0x111, "KB2")};
  ASSERT_EQ(Fresh(first), (std::vector<std::size_t>{0, 1}));
  tracker.Handled(first[0], Chip(1), true, now);
  const std::vector<DeviceInfo> oneWritten{At(0x111, "KESTO-B"), At(0x111, "KB2")};
  ASSERT_EQ(Fresh(oneWritten), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(tracker.SameUnit(oneWritten[0], Chip(1)));
  ASSERT_EQ(Fresh(oneWritten), (std::vector<std::size_t>{1}));
  ASSERT_TRUE(tracker.MayBeHandledUnit(oneWritten[1]));
  EXPECT_FALSE(tracker.SameUnit(oneWritten[1], Chip(2)));
  tracker.Handled(oneWritten[1], Chip(2), true, now);
  const std::vector<DeviceInfo> bothWritten{At(0x111, "KESTO-B"), At(0x111, "KESTO-B")};
  ASSERT_EQ(Fresh(bothWritten), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(tracker.SameUnit(bothWritten[1], Chip(2)));
  for (int listing = 0; listing < 3; ++listing) EXPECT_TRUE(Fresh(bothWritten).empty()) << "listing " << listing;
}

// However long a listing takes to come (watch --interval 20000), a device in the port of a written
// one is checked: the written unit back is the same plug-in, another unit listed alike is new.
TEST_F(Tracker, AWrittenUnitIsKnownWhenItComesBackHoweverLate) {
  for (const bool sameUnit : {true, false}) {
    SCOPED_TRACE(sameUnit ? "the written unit" : "another unit");
    tracker = PlugTracker{};
    const DeviceInfo listed = At(0x111, "");
    tracker.Handled(listed, Chip(1), true, now);
    EXPECT_TRUE(Fresh({}).empty());
    now += 17s;
    ASSERT_EQ(Fresh({listed}), (std::vector<std::size_t>{0}));
    ASSERT_TRUE(tracker.MayBeHandledUnit(listed));
    EXPECT_EQ(tracker.SameUnit(listed, sameUnit ? Chip(1) : Chip(2)), sameUnit);
  }
}

TEST_F(Tracker, AFailedDeviceIsNotTriedAgainUntilItIsReplugged) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), false, now);
  EXPECT_TRUE(Fresh({At(0x111, "KB1")}).empty());
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({At(0x111, "KB1")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, TwoDevicesPluggedAtOnceAreBothNew) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), false, now);
  const std::vector<DeviceInfo> listing{At(0x111, "KB1"), At(0x113, "KB3"), At(0x112, "KB2")};
  EXPECT_EQ(Fresh(listing), (std::vector<std::size_t>{1, 2}));
}

TEST_F(Tracker, AnotherDevicePutIntoAHandledPortBetweenTwoListingsIsNew) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), false, now);
  EXPECT_EQ(Fresh({At(0x111, "KB2")}), (std::vector<std::size_t>{0})) << "swapped while the watch was busy";
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  EXPECT_EQ(Fresh({At(0x111, "KB3")}), (std::vector<std::size_t>{0})) << "neither its old nor its new identity";
}

TEST_F(Tracker, AnOpenDeviceInAHandledPortIsTheSamePlugIn) {
  DeviceInfo open = At(0x111, "");
  open.flags = FT_FLAGS_OPENED;
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  EXPECT_TRUE(Fresh({open}).empty());
  ASSERT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(tracker.SameUnit(At(0x111, "KESTO-B"), Chip(1))) << "back with its new identity";
}

// Hotplug events: a departure heard is an unplug, even when the device is back by the next listing.
TEST_F(Tracker, ADeviceHeardLeavingCountsAgainWhenItIsListedBack) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), false, now);
  tracker.Left(0x111, now);
  EXPECT_EQ(Fresh({At(0x111, "KB1")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, TheDepartureOfAPortCycleIsNotAnUnplugEvenWhenHeardAfterTheReturn) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  ASSERT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(tracker.SameUnit(At(0x111, "KESTO-B"), Chip(1))) << "listed back before its departure was heard";
  tracker.Left(0x111, now + 1s);
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty());
  tracker.Left(0x111, now + 2s);
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0})) << "the second departure is an unplug";
}

TEST_F(Tracker, ADepartureLongAfterAWriteIsAnUnplug) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), true, now);
  ASSERT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0}));
  EXPECT_TRUE(tracker.SameUnit(At(0x111, "KESTO-B"), Chip(1)));
  tracker.Left(0x111, now + PlugTracker::kReturnWindow + 1s);
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, ADepartureFromAnotherPortLeavesAHandledDeviceAlone) {
  tracker.Handled(At(0x111, "KB1"), Chip(1), false, now);
  tracker.Left(0x112, now);
  EXPECT_TRUE(Fresh({At(0x111, "KB1")}).empty());
}

// A device's listing need not show what its EEPROM holds: where the listing does not tell, the
// unit does.
struct ListedCase {
  const char* name;
  std::string listed;                           // the serial number as the device is listed
  std::optional<std::string> listedAfterWrite;  // nothing when nothing was written
};

// Named in test output by its name alone.
void PrintTo(const ListedCase& c, std::ostream* out) { *out << c.name; }

class TrackerOverListings : public Tracker, public testing::WithParamInterface<ListedCase> {};

TEST_P(TrackerOverListings, OnePlugInIsHandledOnceThroughItsPortCycleAndCountsAgainOnlyOnceUnplugged) {
  const ListedCase& param = GetParam();
  const DeviceInfo listed = At(0x111, param.listed);
  ASSERT_EQ(Fresh({listed}), (std::vector<std::size_t>{0}));
  tracker.Handled(listed, Chip(1), param.listedAfterWrite.has_value(), now);
  EXPECT_TRUE(Fresh({listed}).empty()) << "listed as it was handled";
  const DeviceInfo back = At(0x111, param.listedAfterWrite.value_or(param.listed));
  if (param.listedAfterWrite) {
    tracker.Left(0x111, now + 1s);  // its port cycle, heard
    EXPECT_TRUE(Fresh({}).empty());
    ASSERT_EQ(Fresh({back}), (std::vector<std::size_t>{0}));
    EXPECT_TRUE(tracker.SameUnit(back, Chip(1))) << "back from its port cycle";
  }
  for (int listing = 0; listing < 3; ++listing) EXPECT_TRUE(Fresh({back}).empty()) << "listing " << listing;
  tracker.Left(0x111, now + PlugTracker::kReturnWindow + 1s);
  EXPECT_EQ(Fresh({back}), (std::vector<std::size_t>{0})) << "unplugged and plugged in again";
}

INSTANTIATE_TEST_SUITE_P(
    Listings, TrackerOverListings,
    testing::Values(
        // The EEPROM holds KESTO-B; the kernel keeps the serial number it enumerated with.
        ListedCase{"StaleAfterAnEarlierWrite", "KB000123", std::nullopt},
        // "serial number enabled" off: listed without one, before and after the write.
        ListedCase{"SerialNumberDisabledNotWritten", "", std::nullopt},
        ListedCase{"SerialNumberDisabledWritten", "", std::string()},
        // The EEPROM's serial number "KB\0" "0123" is listed up to its zero and decoded as "KB?0123".
        ListedCase{"SerialNumberHoldingAZero", "KB", std::string("KESTO-B")}),
    [](const testing::TestParamInfo<ListedCase>& info) { return std::string(info.param.name); });

}  // namespace
