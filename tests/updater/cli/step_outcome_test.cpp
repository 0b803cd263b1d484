// Each step of kesto-usb (an update, a restore, a backup, the watch's handling of one device)
// hands back what came of it; the exit status, the JSON's "failed" and the device's "message" come
// from that. A failed call is printed on stderr, in the library's fixed words, and is part of the
// step's message, but only the outcome decides whether the step failed: a call that fails after
// the device was written and checked (closing the device, the port cycle) leaves the write
// standing, and a step refused for a reason of its own fails although no call failed.
#include <gtest/gtest.h>

#include "updater/cli/kesto_usb_fixture.h"

namespace {

using namespace kesto_usb_test;

class StepOutcome : public KestoUsbCommand {
 protected:
  // The device's entry of a JSON document: update's first device, or watch's first device line.
  static Json DeviceEntry(const std::vector<std::string>& arguments, const std::string& out) {
    if (arguments.front() == "update") return Json::parse(out)["devices"].at(0);
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
      const Json entry = Json::parse(line);
      if (entry.contains("device")) return entry;
    }
    return nullptr;
  }
};

TEST_F(StepOutcome, TheOutcomeDecidesTheStatusAndFailedAndEveryReportIsTheStepsMessage) {
  const fs::path notAModel =
      Variant("jtag.hex", [](ft232r::Image& image) { image = WithIdentity(image, 0x1234, "JT000042"); });
  const std::string moduleImage = (kImages / "um232r-module.hex").string();
  const std::vector<std::string> watchOne = {"watch", "--json", "--count", "1", "--interval", "10"};
  const struct {
    const char* name;
    fs::path image;
    std::string config;
    std::vector<std::string> arguments;
    int status;
    const char* outcome;  // in the JSON; null for a command without JSON
    bool failed;
    std::string message;  // the device's "message"; for a command without JSON, a line of stderr
  } cases[] = {
      {"update: closing the device fails after a good write",
       kDemoImage,
       "fail FT_Close FT_IO_ERROR once\n",
       {"update", "--json"},
       0,
       "updated",
       false,
       "FT_Close - General IO error..."},
      {"update: the port cycle fails after a good write",
       kDemoImage,
       "fail FT_CyclePort FT_IO_ERROR once\n",
       {"update", "--json"},
       0,
       "updated-replug",
       false,
       "FT_CyclePort - General IO error..."},
      {"update: the write is refused",
       kDemoImage,
       "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once\n",
       {"update", "--json"},
       1,
       "not-written",
       true,
       "FT_EE_Program - EEPROM write failed..."},
      {"update: a named device that is not a model, no call failed",
       notAModel,
       "",
       {"update", "--json"},
       1,
       "not-a-model",
       true,
       "device 0 is not a model: its product id 0x1234 is none of the models' (0x6001, 0x7100, 0x7101). Nothing "
       "was written; add --force to update it all the same."},
      {"watch: closing the device fails after a good write", kDemoImage, "fail FT_Close FT_IO_ERROR once\n", watchOne,
       0, "updated", false, "FT_Close - General IO error..."},
      {"watch: the write is refused", kDemoImage, "fail FT_EE_Program FT_EEPROM_WRITE_FAILED once\n", watchOne, 1,
       "not-written", true, "FT_EE_Program - EEPROM write failed..."},
      {"restore: closing the device fails after a good write",
       kDemoImage,
       "fail FT_Close FT_IO_ERROR once\n",
       {"restore", "--force", moduleImage},
       0,
       nullptr,
       false,
       "FT_Close - General IO error..."},
      {"restore: the write breaks off",
       kDemoImage,
       "fail FT_WriteEE FT_EEPROM_WRITE_FAILED once after 2\n",
       {"restore", "--force", moduleImage},
       1,
       nullptr,
       true,
       "FT_WriteEE - EEPROM write failed..."},
      {"backup: closing the device fails after a good read",
       kDemoImage,
       "fail FT_Close FT_IO_ERROR once\n",
       {"backup", "saved.hex"},
       0,
       nullptr,
       false,
       "FT_Close - General IO error..."},
      {"backup: the read fails",
       kDemoImage,
       "fail FT_ReadEE FT_IO_ERROR always\n",
       {"backup", "saved.hex"},
       1,
       nullptr,
       true,
       "FT_ReadEE - General IO error..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(folder_ / "saved.hex");
    Attach({c.image}, c.config);
    std::vector<std::string> arguments = c.arguments;
    if (arguments.front() == "backup") arguments.back() = (folder_ / "saved.hex").string();
    const Outcome run = Kesto(arguments);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.outcome) {
      const Json device = DeviceEntry(arguments, run.out);
      ASSERT_TRUE(device.is_object()) << run.out;
      EXPECT_EQ(device["outcome"], c.outcome) << device.dump();
      EXPECT_EQ(device["failed"], c.failed) << device.dump();
      EXPECT_EQ(device["message"], c.message) << device.dump();
    } else {
      EXPECT_NE(run.err.find(c.message + "\n"), std::string::npos) << run.err;
      if (arguments.front() == "backup") {
        EXPECT_EQ(fs::exists(folder_ / "saved.hex"), !c.failed);
      }
    }
    if (arguments.front() == "update") {
      const bool said = run.err.find(c.message + "\n") != std::string::npos;
      EXPECT_TRUE(said) << "update prints every failure on stderr too: " << run.err;
    }
  }
}

// update --all: a report belongs to the device whose step made it, and the next device's step
// begins with nothing said; the command's status is that of its devices' outcomes.
TEST_F(StepOutcome, EachDeviceOfABatchHasOnlyItsOwnReports) {
  Attach({kDemoImage, kDemoImage}, "fail FT_Close FT_IO_ERROR once\n");
  const Outcome run = Kesto({"update", "--all", "--json"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  const Json devices = Json::parse(run.out)["devices"];
  ASSERT_EQ(devices.size(), 2u) << run.out;
  EXPECT_EQ(devices[0]["outcome"], "updated");
  EXPECT_EQ(devices[0]["failed"], false);
  EXPECT_EQ(devices[0]["message"], "FT_Close - General IO error...");
  EXPECT_EQ(devices[1]["outcome"], "updated");
  EXPECT_EQ(devices[1]["failed"], false);
  EXPECT_EQ(devices[1]["message"], "updated: the device holds its new identity and enumerated again");
  EXPECT_EQ(run.err, "FT_Close - General IO error...\n");
}

}  // namespace
