// Refresh and Update as steps over the device state: what they show, in what order, relative to
// the error boxes of failing calls. A recording view notes each step as one line, and the error
// box notes its message into the same trace, so a box shown at the wrong moment shows up.
#include "updater/device_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "support/environment.h"
#include "support/scripted_library.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/eeprom_problem.h"

namespace {

using Trace = std::vector<std::string>;

std::string Narrow(const std::u16string& text) {
  std::string narrow;
  for (char16_t unit : text) narrow += unit < 0x80 ? static_cast<char>(unit) : '?';
  return narrow;
}

// Each view callback only appends one fixed line to trace, so the whole order of enabling,
// clearing, rows, sub-items and advice can be compared as one vector.
class RecordingView : public DeviceListView {
 public:
  Trace trace;
  void SetRefreshEnabled(bool enabled) override { trace.push_back(enabled ? "refresh on" : "refresh off"); }
  void SetUpdateEnabled(bool enabled) override { trace.push_back(enabled ? "update on" : "update off"); }
  void ClearRows() override { trace.push_back("clear"); }
  void AddRow(const std::u16string& caption) override { trace.push_back("row " + Narrow(caption)); }
  void AddSubItem(const std::u16string& text) override { trace.push_back("sub " + Narrow(text)); }
  void ShowAdvice(const std::string& advice) override { trace.push_back("advice " + advice); }
};

// Each test's backups and journal lines go to a state folder of its own, emptied first, inside the
// one the test run gives (XDG_STATE_HOME) or the temporary folder.
std::filesystem::path FreshStateFolder() {
  const char* given = std::getenv("XDG_STATE_HOME");
  // An empty XDG_STATE_HOME counts as unset here, just as a null one does.
  const std::filesystem::path base = given && *given ? given : std::filesystem::temp_directory_path();
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("DeviceListSteps-") + test->name();
  // The test name becomes a folder name, and a '/' in it would otherwise make a nested path.
  std::replace(name.begin(), name.end(), '/', '-');
  const std::filesystem::path folder = base / name;
  // Emptied before use, so backups or journal lines left by an earlier run of the same test cannot
  // be seen by this one.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

class DeviceListSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    ForgetShownDevice();
    // An unset variable is saved as the empty string, and that is what TearDown puts back.
    previousState_ = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
    previousLocalAppData_ = std::getenv("LOCALAPPDATA") ? std::getenv("LOCALAPPDATA") : "";
    const std::filesystem::path state = FreshStateFolder();
    SetEnvironment("XDG_STATE_HOME", state.string());
    // Both variables point at the same fresh folder, so the backup folder resolves inside it
    // whichever of the two the platform's code reads.
    SetEnvironment("LOCALAPPDATA", state.string());
    D2XXUnit::ResetDeviceState();
    // The box appends into the same trace as the view, so a box lands between the view steps it
    // happened between; it holds this fixture's pointer, which is why TearDown replaces it with
    // nullptr.
    D2XXUnit::SetErrorBox([this](const std::u16string& message) { view.trace.push_back("box " + Narrow(message)); });
    script.description = "KESTO device";
    script.serialNumber = "K0001";
    script.eeSerialNumber = "K0001";  // listed as its EEPROM holds it
    script.eeprom.SerNumEnableR = 1;
    script.eeprom.VendorID = 0x0403;
    script.eeprom.ProductID = 0x7100;
    // Install comes after the fields are set; the tests still change the script's fields, statuses
    // and calls afterwards and expect the library calls to follow those changes.
    script.Install();
  }
  void TearDown() override {
    D2XXUnit::SetErrorBox(nullptr);
    D2XXUnit::ResetDeviceState();
    SetEnvironment("XDG_STATE_HOME", previousState_);
    SetEnvironment("LOCALAPPDATA", previousLocalAppData_);
  }

  // Scans the recorded calls in the order they were made and returns the earliest whose entry name
  // matches, or nullptr when that entry was never called.
  const LibraryCall* FirstCall(const std::string& entry) const {
    for (const LibraryCall& call : script.calls) {
      if (call.entry == entry) return &call;
    }
    return nullptr;
  }

  ScriptedLibrary script;
  RecordingView view;

 private:
  std::string previousState_;
  std::string previousLocalAppData_;
};

// Each case sets the product id, serial number, description, device count and failing statuses.
// Update is enabled after the row and its first sub-item, and for a device taken as updated it is
// turned off again just before "sub Updated".
TEST_F(DeviceListSteps, RefreshShowsTheRowAndDecidesUpdateLast) {
  struct Case {
    const char* name;
    std::uint16_t productId;
    const char* serial;
    const char* description;
    DWORD count;
    std::map<std::string, std::deque<FT_STATUS>> statuses;
    Trace trace;
  };
  // The first two FT_ListDevices calls succeed and the third fails. The trace shows that this
  // third call is the description query, so its box comes first and the row is then added with an
  // empty caption.
  const std::deque<FT_STATUS> descriptionFails = {FT_OK, FT_OK, FT_INVALID_PARAMETER};
  // The scripted device's words are all zero: a blank part, so its advice follows every box.
  const std::string blankAdvice =
      "advice " + UndecodableEepromAdvice({true, "the EEPROM does not decode: the EEPROM is blank (all bytes 0x00)"},
                                          BackupFolder(), WindowRestoreTarget());
  // Here the fourth FT_ListDevices call fails. The trace shows it is the serial number query: its
  // box comes after the row and the first sub-item.
  const std::deque<FT_STATUS> serialFails = {FT_OK, FT_OK, FT_OK, FT_OTHER_ERROR};
  // Only a product id of 0x6001 read whole from the EEPROM gives "Updated". The same id behind a
  // failed read gives "Not updated", and so does a model serial under 0x7100. Where both count
  // queries fail, two boxes follow "clear" and no row is added.
  const Case cases[] = {
      {"not updated",
       0x7100,
       "K0001",
       "KESTO device",
       1,
       {},
       {"update off", "clear", "row KESTO device", "sub KESTO", "update on", "sub Not updated"}},
      {"updated",
       0x6001,
       "kesto-lab",
       "KESTO device",
       1,
       {},
       {"update off", "clear", "row KESTO device", "sub KESTO", "update on", "update off", "sub Updated"}},
      {"model serial under another product id",
       0x7100,
       "KESTO-B",
       "KESTO device",
       1,
       {},
       {"update off", "clear", "row KESTO device", "sub KESTO", "update on", "sub Not updated"}},
      {"no device", 0x7100, "K0001", "KESTO device", 0, {}, {"update off", "clear"}},
      {"both counts fail",
       0x7100,
       "K0001",
       "KESTO device",
       0,
       {{"FT_ListDevices", {FT_IO_ERROR, FT_DEVICE_NOT_FOUND}}},
       {"update off", "clear", "box GetFTDeviceCount - General IO error...",
        "box GetFTDeviceCount - Device not found..."}},
      {"read fails: the record's reset product id is not updated",
       0x6001,
       "KESTO-A",
       "KESTO device",
       1,
       {{"FT_EE_Read", {FT_EEPROM_READ_FAILED}}},
       {"update off", "clear", "box FT_EE_Read  - EEPROM read failed...", "row KESTO device", "sub ", "update on",
        "sub Not updated", blankAdvice}},
      {"description fails: the box comes before the row and Update stays off",
       0x7100,
       "K0001",
       "KESTO device",
       1,
       {{"FT_ListDevices", descriptionFails}},
       {"update off", "clear", "box GetFTDeviceDescription - Invalid parameter...", "row ", "sub KESTO", "update on",
        "sub Not updated"}},
      {"serial fails: the status is what the EEPROM read whole holds",
       0x6001,
       "KESTO-A",
       "KESTO-A",
       1,
       {{"FT_ListDevices", serialFails}},
       {"update off", "clear", "row KESTO-A", "sub KESTO", "box GetFTDeviceSerialNo - Other error ...", "update on",
        "update off", "sub Updated"}},
      {"serial fails after a description unlike it: what is left of the description is no serial number",
       0x6001,
       "KESTO-A",
       "KESTO device",
       1,
       {{"FT_ListDevices", serialFails}},
       {"update off", "clear", "row KESTO device", "sub KESTO", "box GetFTDeviceSerialNo - Other error ...",
        "update on", "update off", "sub Updated"}},
  };
  // Device state, trace and statuses are reset or replaced for each case, so what one case listed
  // or queued does not carry into the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D2XXUnit::ResetDeviceState();
    view.trace.clear();
    script.eeprom.ProductID = c.productId;
    script.serialNumber = c.serial;
    script.eeSerialNumber = c.serial;
    script.description = c.description;
    script.deviceCount = c.count;
    script.statuses = c.statuses;
    RefreshDeviceList(view);
    EXPECT_EQ(view.trace, c.trace);
  }
}

// With two devices present, every FT_Open and every single-device FT_ListDevices query must name
// index 0, and exactly one row appears.
TEST_F(DeviceListSteps, RefreshListsOnlyDeviceZeroOfSeveral) {
  script.deviceCount = 2;
  RefreshDeviceList(view);
  for (const LibraryCall& call : script.calls) {
    // Count-only queries are skipped, because their first argument is not a device index.
    if (call.entry == "FT_Open" || (call.entry == "FT_ListDevices" && call.flags != FT_LIST_NUMBER_ONLY)) {
      EXPECT_EQ(call.arg1, 0u) << call.entry;
    }
  }
  EXPECT_EQ(std::count(view.trace.begin(), view.trace.end(), "row KESTO device"), 1);
}

// Run on the default script, Update shows no box and changes only the two buttons. The programmed
// record carries product id 0x6001, keeps the vendor id read from the EEPROM, and gets the model
// serial number and manufacturer checked below.
TEST_F(DeviceListSteps, UpdateProgramsTheModelIdentityBetweenDisablingAndEnablingRefresh) {
  script.eeSerialNumber = "K0001";
  UpdateListedDevice(view);
  EXPECT_EQ(view.trace, (Trace{"refresh off", "update off", "refresh on"}));
  const LibraryCall* program = FirstCall("FT_EE_Program");
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->record.ProductID, 0x6001);
  EXPECT_EQ(program->record.VendorID, 0x0403);
  EXPECT_EQ(program->serialNumber, "KESTO-B");
  EXPECT_STREQ(program->record.Manufacturer, "KESTO");
}

// Each case fails the open or the read; its box shows between "update off" and "refresh on", and
// the FT_EE_Program check proves nothing was written afterwards.
TEST_F(DeviceListSteps, UpdateNeverProgramsARecordItDidNotReadWhole) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<FT_STATUS>> statuses;
    Trace trace;
  };
  const Case cases[] = {
      {"open fails",
       {{"FT_Open", {FT_DEVICE_NOT_FOUND}}},
       {"refresh off", "update off", "box FT_Open - Device not found...", "refresh on"}},
      {"read fails",
       {{"FT_EE_Read", {FT_EEPROM_READ_FAILED}}},
       {"refresh off", "update off", "box FT_EE_Read  - EEPROM read failed...", "refresh on"}},
      {"blank part",
       {{"FT_EE_Read", {FT_EEPROM_NOT_PROGRAMMED}}},
       {"refresh off", "update off", "box FT_EE_Read  - EEPROM not programmed...", "refresh on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view.trace.clear();
    // Cleared for each case so that FirstCall searches only the calls made in this case.
    script.calls.clear();
    script.statuses = c.statuses;
    UpdateListedDevice(view);
    EXPECT_EQ(view.trace, c.trace);
    EXPECT_EQ(FirstCall("FT_EE_Program"), nullptr);
  }
}

// A product id outside the table (0x6010 here) is still programmed as 0x6001, while the serial
// number read from the EEPROM is written back unchanged.
TEST_F(DeviceListSteps, UpdateOfAProductIdOutsideTheTableKeepsTheSerialNumber) {
  script.eeprom.ProductID = 0x6010;
  script.eeSerialNumber = "A600EOE7";
  UpdateListedDevice(view);
  const LibraryCall* program = FirstCall("FT_EE_Program");
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(program->record.ProductID, 0x6001);
  EXPECT_EQ(program->serialNumber, "A600EOE7");
}

}  // namespace
