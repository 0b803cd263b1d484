// Which devices kesto-usb's batch modes (update --all, watch) write, over the emulated library: only
// KESTO units. Some other FTDI product (a product id that is no model's) and a generic FT232R (the
// chip maker's factory identity) are left alone with the reason; naming the device writes it.
#include <gtest/gtest.h>

#include "updater/cli/kesto_usb_fixture.h"

namespace {

using namespace kesto_usb_test;

class BatchModes : public KestoUsbCommand {
 protected:
  // device 0: a KESTO-B not yet updated; device 1: a JTAG adapter of another maker on an FTDI chip;
  // device 2: a generic FT232R cable as it left the factory.
  void AttachBench() {
    const fs::path jtag =
        Variant("jtag.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x1234, "JT000042"); });
    Attach({kDemoImage, jtag, kImages / "factory-a600eoe7.hex"});
    jtagImage_ = ImageOf(Device(1));
    genericImage_ = ImageOf(Device(2));
  }

  ft232r::Image jtagImage_{};
  ft232r::Image genericImage_{};
};

TEST_F(BatchModes, UpdateAllWritesOnlyKestoUnitsAndSaysWhyNotTheOthers) {
  AttachBench();
  const Outcome run = Kesto({"update", "--all"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("device 0: outcome updated\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("device 1: not a model (product id 0x1234); nothing written\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("device 2: generic FT232R (factory identity) (product id 0x6001); nothing written "
                         "(--include-generic updates it)\n"),
            std::string::npos)
      << run.out;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(0))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(ImageOf(Device(1)), jtagImage_);
  EXPECT_EQ(ImageOf(Device(2)), genericImage_);
  EXPECT_EQ(Backups().size(), 1u) << "only the written device was backed up";

  const Outcome json = Kesto({"update", "--all", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  const Json devices = Json::parse(json.out)["devices"];
  ASSERT_EQ(devices.size(), 3u) << json.out;
  EXPECT_EQ(devices[0]["index"], 0);
  EXPECT_EQ(devices[0]["outcome"], "updated-already");
  EXPECT_EQ(devices[1]["index"], 1);
  EXPECT_EQ(devices[1]["outcome"], "not-a-model");
  EXPECT_EQ(devices[1]["reason"], nullptr);
  EXPECT_EQ(devices[1]["written"], false);
  EXPECT_EQ(devices[1]["productIdAfter"], 0x1234) << "nothing written";
  EXPECT_EQ(devices[2]["index"], 2);
  EXPECT_EQ(devices[2]["outcome"], "generic-ft232r");
  EXPECT_EQ(devices[2]["message"], "generic FT232R (factory identity): left alone, so nothing was written");

  const Outcome generic = Kesto({"update", "--all", "--include-generic"});
  EXPECT_EQ(generic.status, 0) << generic.out << generic.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(2))).strings.serialNumber, "KESTO-A");
  EXPECT_EQ(ImageOf(Device(1)), jtagImage_) << "--include-generic is no licence for other products";
}

TEST_F(BatchModes, ANamedDeviceThatIsNotAModelIsRefusedUnlessForcedAndAGenericOneIsWritten) {
  AttachBench();
  const Outcome refused = Kesto({"update", "--device", "1"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "kesto-usb: device 1 is not a model: its product id 0x1234 is none of the models' (0x6001, 0x7100, "
            "0x7101). Nothing was written; add --force to update it all the same.\n");
  EXPECT_EQ(ImageOf(Device(1)), jtagImage_);
  EXPECT_TRUE(Backups().empty());

  const Outcome forced = Kesto({"update", "--device", "1", "--force"});
  EXPECT_EQ(forced.status, 0) << forced.out << forced.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(1))).data.ProductID, 0x6001);

  const Outcome generic = Kesto({"update", "--device", "2"});
  EXPECT_EQ(generic.status, 0) << generic.out << generic.err;
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(2))).strings.serialNumber, "KESTO-A");
}

TEST_F(BatchModes, ListNamesTheGenericFt232rThatBatchModesLeaveAlone) {
  AttachBench();
  const Outcome text = Kesto({"list"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("1: \"KESTO USB Interface\", serial number \"JT000042\", manufacturer \"KESTO\", "
                          "0x0403:1234, not a model, chip ID 0xaa36b7d3: Not updated\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("2: \"FT232R USB UART\", serial number \"A600eOE7\", manufacturer \"FTDI\", 0x0403:6001, "
                          "model KESTO-A, chip ID 0xaa36b5d3: Not updated; update --all and watch skip it: generic "
                          "FT232R (factory "
                          "identity)\n"),
            std::string::npos)
      << text.out;
  const Json devices = Json::parse(Kesto({"list", "--json"}).out)["devices"];
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_TRUE(devices[0]["batchSkip"].is_null());
  EXPECT_EQ(devices[1]["batchSkip"], Json::parse(R"({"code":"not-a-model","reason":"not a model"})"));
  EXPECT_EQ(devices[2]["batchSkip"],
            Json::parse(R"json({"code":"generic-ft232r","reason":"generic FT232R (factory identity)"})json"));
}

TEST_F(BatchModes, WatchLeavesTheGenericFt232rAloneUnlessToldToIncludeIt) {
  for (const bool include : {false, true}) {
    SCOPED_TRACE(include ? "--include-generic" : "without --include-generic");
    AttachBench();
    std::vector<std::string> arguments{"watch", "--json", "--count", "3", "--interval", "10"};
    if (include) arguments.push_back("--include-generic");
    const Outcome run = Kesto(arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream printed(run.out);
    std::vector<Json> lines;
    for (std::string line; std::getline(printed, line);) lines.push_back(Json::parse(line));
    ASSERT_EQ(lines.size(), 5u) << run.out;
    EXPECT_EQ(lines[2]["outcome"], "not-a-model");
    EXPECT_EQ(lines[3]["outcome"], include ? "updated" : "generic-ft232r") << lines[3].dump();
    EXPECT_EQ(lines[3]["reason"], nullptr);
    EXPECT_EQ(lines[4]["summary"]["genericFt232r"], include ? 0 : 1);
    EXPECT_EQ(ImageOf(Device(1)), jtagImage_);
    EXPECT_EQ(ImageOf(Device(2)) == genericImage_, !include);
  }
  AttachBench();
  const Outcome text = Kesto({"watch", "--count", "3", "--interval", "10"});
  EXPECT_NE(
      text.out.find("device 3 (location 0x0113): serial number \"A600eOE7\" -> \"A600eOE7\", product id 0x6001 -> "
                    "0x6001: generic FT232R (factory identity)\n"),
      std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("watch ended: 3 devices, 1 updated, 0 updated already, 1 not a model, 1 generic FT232R, "
                          "0 failed\n"),
            std::string::npos)
      << text.out;
}

}  // namespace

namespace {

using namespace kesto_usb_test;

// A written device leaves the bus for its port cycle and comes back as a new device, last in the
// listing and some listings later: update --all finds each device of the listing it began with
// again by its location (and by chip ID where devices share one) and writes each once.
TEST_F(BatchModes, UpdateAllWritesEachDeviceOnceWhereverItComesBack) {
  const struct {
    const char* name;
    std::vector<std::string> options;  // of the device lines
  } cases[] = {
      {"back at the end of the next listing", {"cycle-away 1", "cycle-away 1", "cycle-away 1"}},
      {"back only after the last device", {"cycle-away 5", "cycle-away 5", "cycle-away 5"}},
      {"two share a location", {"location 0x111 cycle-away 2", "location 0x111 cycle-away 2", "location 0x112"}},
      {"two share a location and stay in place", {"location 0x111", "location 0x111", "location 0x112"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string config;
    for (std::size_t index = 0; index < c.options.size(); ++index) {
      std::string error;
      const ft232r::Image image = WithIdentity(ImageOf(kDemoImage), 0x7100, "KB00000" + std::to_string(index));
      ASSERT_TRUE(ft232r::WriteHexImage(Device(index), image, "update --all test", error)) << error;
      config += "device " + Device(index).filename().string() + " " + c.options[index] + "\n";
    }
    ASSERT_EQ(Configure(config), c.options.size());
    const Outcome run = Kesto({"update", "--all"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    for (std::size_t index = 0; index < c.options.size(); ++index) {
      EXPECT_NE(run.out.find("device " + std::to_string(index) + ": serial number \"KB00000" + std::to_string(index) +
                             "\" -> \"KESTO-B\""),
                std::string::npos)
          << run.out;
      EXPECT_EQ(DecodedOrFail(ImageOf(Device(index))).strings.serialNumber, "KESTO-B") << "device " << index;
    }
    EXPECT_EQ(run.out.find("already updated"), std::string::npos) << run.out;
    EXPECT_EQ(Backups().size(), c.options.size()) << "each device written once";
    std::error_code ignored;
    fs::remove_all(folder_ / "state", ignored);
  }
}

// Devices are written where the first listing saw them, whatever the indices say by the time each
// is opened: by location, or, with a library that lacks FT_OpenEx, by index made sure of by this
// process's handle.
class UpdateAllWhileDevicesMove : public BatchModes, public testing::WithParamInterface<std::string> {
 protected:
  // One KESTO-B per entry, serial number KB00000<N>, with its device line's options.
  void AttachUnits(const std::vector<std::string>& options) {
    std::string config;
    for (std::size_t index = 0; index < options.size(); ++index) {
      std::string error;
      ASSERT_TRUE(ft232r::WriteHexImage(Device(index), Unit(index), "update --all test", error)) << error;
      config += "device " + Device(index).filename().string() + " " + options[index] + "\n";
    }
    ASSERT_EQ(Configure(config), options.size());
  }
  static ft232r::Image Unit(std::size_t index) {
    return WithIdentity(ImageOf(kDemoImage), 0x7100, "KB00000" + std::to_string(index));
  }
  static std::string WrittenLine(std::size_t number, std::size_t unit) {
    return "device " + std::to_string(number) + ": serial number \"KB00000" + std::to_string(unit) +
           "\" -> \"KESTO-B\"";
  }
};

// The first device leaves the bus just as the second is opened: the second is written at its new
// index, and so is the third.
TEST_P(UpdateAllWhileDevicesMove, ADeviceIsWrittenAtItsNewIndexWhenOneBeforeItLeavesAsItIsOpened) {
  AttachUnits({"unplug-at-open 2", "", ""});
  const Outcome run = Kesto({"update", "--all"}, GetParam());
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_NE(run.out.find(WrittenLine(index, index)), std::string::npos) << run.out;
    EXPECT_EQ(DecodedOrFail(ImageOf(Device(index))).strings.serialNumber, "KESTO-B") << "device " << index;
  }
  EXPECT_EQ(Backups().size(), 3u) << "each device written once";
}

// Device 1 is held by another program (listed as opened) when the device before it leaves as it is
// opened: device 1 is refused, and the device that took its index is written once, as device 2,
// never in device 1's name.
TEST_P(UpdateAllWhileDevicesMove, TheDeviceThatTookTheIndexOfAUnitHeldElsewhereIsNeverWrittenInItsName) {
  AttachUnits({"unplug-at-open 2", "in-use", ""});
  const Outcome run = Kesto({"update", "--all"}, GetParam());
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find(WrittenLine(0, 0)), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("device 1: serial number"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(WrittenLine(2, 2)), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("already updated"), std::string::npos) << run.out;
  EXPECT_EQ(ImageOf(Device(1)), Unit(1)) << "the held unit is untouched";
  EXPECT_EQ(DecodedOrFail(ImageOf(Device(2))).strings.serialNumber, "KESTO-B");
  EXPECT_EQ(Backups().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Libraries, UpdateAllWhileDevicesMove,
                         testing::Values(kEmulatorLibrary, kEmulatorWithoutOpenExLibrary),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return std::string(info.param == kEmulatorLibrary ? "ByLocation" : "WithoutOpenEx");
                         });

}  // namespace
