// Which listed devices are new plug-ins: once per plug-in, a written device's port cycle is the
// same plug-in, and only an unplugged device counts again.
#include "updater/plug_tracker.h"

#include <gtest/gtest.h>

namespace {

using D2XXUnit::DeviceInfo;
using namespace std::chrono_literals;

DeviceInfo At(DWORD location, const std::string& serial) {
  DeviceInfo device;
  device.id = 0x04037100;
  device.locationId = location;
  device.serialNumber = serial;
  return device;
}

class Tracker : public testing::Test {
 protected:
  std::vector<std::size_t> Fresh(const std::vector<DeviceInfo>& listing) { return tracker.NewPlugIns(listing, now); }
  PlugTracker tracker;
  PlugTracker::Clock::time_point now = PlugTracker::Clock::now();
};

TEST_F(Tracker, DevicesAttachedAtTheStartAreNewInListingOrderAndThenNotAgain) {
  const std::vector<DeviceInfo> listing{At(0x111, "KB1"), At(0x112, "KB2")};
  EXPECT_EQ(Fresh(listing), (std::vector<std::size_t>{0, 1}));
  tracker.Handled(listing[0], std::nullopt, now);
  EXPECT_EQ(Fresh(listing), (std::vector<std::size_t>{1})) << "one handled, the other still waits";
  tracker.Handled(listing[1], std::nullopt, now);
  EXPECT_TRUE(Fresh(listing).empty());
}

TEST_F(Tracker, AWrittenDeviceThatStaysListedWithItsNewIdentityIsTheSamePlugInUntilUnplugged) {
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({At(0x111, "KB1")}).empty()) << "not yet gone for its port cycle";
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty());
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0})) << "unplugged and plugged again at once";
}

TEST_F(Tracker, AWrittenDeviceBackFromItsPortCycleIsTheSamePlugIn) {
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({}).empty());
  now += 2s;
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty());
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0})) << "unplugged and plugged again";
}

TEST_F(Tracker, AnotherDeviceInThePortOfAWrittenOneIsNew) {
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({At(0x111, "KB2")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, AWrittenDeviceThatComesBackTooLateIsANewPlugIn) {
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({}).empty());
  now += PlugTracker::kReturnWindow + 1s;
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, AFailedDeviceIsNotTriedAgainUntilItIsReplugged) {
  tracker.Handled(At(0x111, "KB1"), std::nullopt, now);
  EXPECT_TRUE(Fresh({At(0x111, "KB1")}).empty());
  EXPECT_TRUE(Fresh({}).empty());
  EXPECT_EQ(Fresh({At(0x111, "KB1")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, TwoDevicesPluggedAtOnceAreBothNew) {
  tracker.Handled(At(0x111, "KB1"), std::nullopt, now);
  const std::vector<DeviceInfo> listing{At(0x111, "KB1"), At(0x113, "KB3"), At(0x112, "KB2")};
  EXPECT_EQ(Fresh(listing), (std::vector<std::size_t>{1, 2}));
}

TEST_F(Tracker, AnotherDevicePutIntoAHandledPortBetweenTwoListingsIsNew) {
  tracker.Handled(At(0x111, "KB1"), std::nullopt, now);
  EXPECT_EQ(Fresh({At(0x111, "KB2")}), (std::vector<std::size_t>{0})) << "swapped while the watch was busy";
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_EQ(Fresh({At(0x111, "KB3")}), (std::vector<std::size_t>{0})) << "neither its old nor its new identity";
}

TEST_F(Tracker, AnOpenDeviceInAHandledPortIsTheSamePlugIn) {
  DeviceInfo open = At(0x111, "");
  open.flags = FT_FLAGS_OPENED;
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({open}).empty());
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty()) << "back with its new identity";
}

// Hotplug events: a departure heard is an unplug, even when the device is back by the next listing.
TEST_F(Tracker, ADeviceHeardLeavingCountsAgainWhenItIsListedBack) {
  tracker.Handled(At(0x111, "KB1"), std::nullopt, now);
  tracker.Left(0x111, now);
  EXPECT_EQ(Fresh({At(0x111, "KB1")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, TheDepartureOfAPortCycleIsNotAnUnplugEvenWhenHeardAfterTheReturn) {
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty()) << "listed back before its departure was heard";
  tracker.Left(0x111, now + 1s);
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty());
  tracker.Left(0x111, now + 2s);
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0})) << "the second departure is an unplug";
}

TEST_F(Tracker, ADepartureLongAfterAWriteIsAnUnplug) {
  tracker.Handled(At(0x111, "KB1"), "KESTO-B", now);
  EXPECT_TRUE(Fresh({At(0x111, "KESTO-B")}).empty());
  tracker.Left(0x111, now + PlugTracker::kReturnWindow + 1s);
  EXPECT_EQ(Fresh({At(0x111, "KESTO-B")}), (std::vector<std::size_t>{0}));
}

TEST_F(Tracker, ADepartureFromAnotherPortLeavesAHandledDeviceAlone) {
  tracker.Handled(At(0x111, "KB1"), std::nullopt, now);
  tracker.Left(0x112, now);
  EXPECT_TRUE(Fresh({At(0x111, "KB1")}).empty());
}

// A device's listing need not show what its EEPROM holds: the tracker goes by the listing alone.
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
  tracker.Handled(listed, param.listedAfterWrite, now);
  EXPECT_TRUE(Fresh({listed}).empty()) << "listed as it was handled";
  const DeviceInfo back = At(0x111, param.listedAfterWrite.value_or(param.listed));
  if (param.listedAfterWrite) {
    tracker.Left(0x111, now + 1s);  // its port cycle, heard
    EXPECT_TRUE(Fresh({}).empty());
    EXPECT_TRUE(Fresh({back}).empty()) << "back from its port cycle";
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
