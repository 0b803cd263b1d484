// Refresh and Update against the scripted device library: the calls they make in order, the
// boxes failing calls show while the handler carries on, and the state of the buttons.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "support/scripted_library.h"
#include "updater/error_box.h"
#include "window_fixture.h"

namespace {

using Entries = std::vector<std::string>;

// Count twice, open device 0, read it, ask quietly for its chip ID (word 0x43, which this script
// has not: one FT_ReadEE, no box) so that Update writes only the unit the row shows, close, then
// its description and serial number.
const Entries kRefreshCalls = {"FT_ListDevices", "FT_ListDevices", "FT_Open",        "FT_EE_Read",
                               "FT_ReadEE",      "FT_Close",       "FT_ListDevices", "FT_ListDevices"};
// The documented calls alone: where the open failed, or the library lacks the optional entry points.
const Entries kDocumentedRefreshCalls = {"FT_ListDevices", "FT_ListDevices", "FT_Open",       "FT_EE_Read",
                                         "FT_Close",       "FT_ListDevices", "FT_ListDevices"};
// Open and read; ask quietly for the chip ID, to know it is still the unit the row shows (the
// journal line names the same answer: it is not asked again); back up the 64 words as read;
// program; read back; cycle the port; close.
Entries UpdateCallsUpTo(const std::string& last) {
  Entries calls = {"FT_Open", "FT_EE_Read", "FT_ReadEE"};
  calls.insert(calls.end(), 64, "FT_ReadEE");
  for (const char* entry : {"FT_EE_Program", "FT_EE_Read", "FT_CyclePort"}) {
    calls.push_back(entry);
    if (entry == last) break;
  }
  calls.push_back("FT_Close");
  return calls;
}
const Entries kUpdateCalls = UpdateCallsUpTo("FT_CyclePort");

// A failed program is followed by reading the 64 words, silently, to learn whether any changed.
Entries AfterAFailedProgram() {
  Entries calls = UpdateCallsUpTo("FT_EE_Program");
  calls.insert(calls.end() - 1, 64, "FT_ReadEE");
  return calls;
}

// Option fields with distinct values, so that a byte lost on the way back shows.
TFT_Program_Data PatternedEeprom(std::uint16_t productId) {
  TFT_Program_Data record{};
  auto* options = reinterpret_cast<unsigned char*>(&record.MaxPower);
  const auto* end = reinterpret_cast<unsigned char*>(&record) + offsetof(TFT_Program_Data, RIsVCP) + 1;
  for (unsigned char value = 0x11; options != end; ++options, value += 7) *options = value;
  record.VendorID = 0x0403;
  record.ProductID = productId;
  return record;
}

class WindowHandlers : public ShownWindowTest {
 protected:
  void SetUp() override {
    ShownWindowTest::SetUp();
    script.description = "KESTO-A";
    script.serialNumber = "KESTO-A";
    script.eeSerialNumber = "KESTO-A";  // listed as its EEPROM holds it
    script.eeprom = PatternedEeprom(0x6001);
    script.eeprom.SerNumEnableR = 1;
    script.Install();
    ShowWindow();
  }

  void ClickRefresh() { QTest::mouseClick(form->Button1, Qt::LeftButton); }
  void ClickUpdate() { QTest::mouseClick(form->Button2, Qt::LeftButton); }

  // Refresh with nothing failing, then forget its calls and boxes.
  void ListWithoutFaults() {
    ClickRefresh();
    script.calls.clear();
    closer->boxes.clear();
  }

  Entries CalledEntries() const {
    Entries entries;
    for (const LibraryCall& call : script.calls) entries.push_back(call.entry);
    return entries;
  }

  const LibraryCall* FirstCall(const std::string& entry) const {
    for (const LibraryCall& call : script.calls) {
      if (call.entry == entry) return &call;
    }
    return nullptr;
  }

  ScriptedLibrary script;
};

TEST_F(WindowHandlers, RefreshAsksForDeviceZeroInOrderAndListsIt) {
  script.eeprom.ProductID = 0x7100;
  script.description = "USB <-> Serial";
  script.serialNumber = "A600EOE7";
  script.eeSerialNumber = "A600EOE7";
  ClickRefresh();

  EXPECT_EQ(CalledEntries(), kRefreshCalls);
  const std::vector<LibraryCall>& calls = script.calls;
  ASSERT_EQ(calls.size(), kRefreshCalls.size());
  EXPECT_EQ(calls[0].flags, FT_LIST_NUMBER_ONLY);
  EXPECT_EQ(calls[1].flags, FT_LIST_NUMBER_ONLY);
  EXPECT_EQ(calls[2].arg1, 0u);
  EXPECT_EQ(calls[3].handle, script.handle);
  EXPECT_EQ(calls[4].handle, script.handle);
  EXPECT_EQ(calls[4].arg1, 0x43u);  // the chip ID's first word
  EXPECT_EQ(calls[5].handle, script.handle);
  EXPECT_EQ(calls[6].flags, FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION);
  EXPECT_EQ(calls[6].arg1, 0u);
  EXPECT_EQ(calls[7].flags, FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER);
  EXPECT_EQ(calls[7].arg1, 0u);

  EXPECT_EQ(RowTexts(*form), QStringList{"USB <-> Serial|KESTO|Not updated"});
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_TRUE(form->Button2->isEnabled());
  EXPECT_TRUE(closer->boxes.empty());
}

// A library without FT_ReadEE and the device information list: Refresh and Update make the
// documented calls only, and show no box for the checks they cannot make.
TEST_F(WindowHandlers, ALibraryWithoutTheOptionalEntriesGetsTheDocumentedCallsOnly) {
  script.hasOptionalEntries = false;
  script.Install();
  script.eeprom.ProductID = 0x7100;
  ClickRefresh();
  EXPECT_EQ(CalledEntries(), kDocumentedRefreshCalls);
  EXPECT_EQ(RowTexts(*form), QStringList{"KESTO-A|KESTO|Not updated"});
  EXPECT_TRUE(closer->boxes.empty()) << closer->Texts().join(QLatin1Char('\n')).toStdString();

  // The one box is the backup's, which needs the 64 words: the unit check adds none.
  script.calls.clear();
  ClickUpdate();
  EXPECT_EQ(CalledEntries(), (Entries{"FT_Open", "FT_EE_Read", "FT_Close"}));
  EXPECT_EQ(closer->Texts(), QStringList{"FT_ReadEE - The device library has no FT_ReadEE..."});
}

TEST_F(WindowHandlers, RefreshWithoutADeviceEmptiesTheListQuietly) {
  script.eeprom.ProductID = 0x7100;
  ListWithoutFaults();
  ASSERT_TRUE(form->Button2->isEnabled());

  script.deviceCount = 0;
  ClickRefresh();
  EXPECT_EQ(CalledEntries(), (Entries{"FT_ListDevices", "FT_ListDevices"}));
  EXPECT_EQ(form->ListView1->topLevelItemCount(), 0);
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_TRUE(closer->boxes.empty());
}

TEST_F(WindowHandlers, StatusFollowsProductIdAndSerialNumber) {
  struct Case {
    std::uint16_t productId;
    const char* serial;
    const char* status;
  };
  const Case cases[] = {
      {0x6001, "KESTO-A", "Updated"},       {0x6001, "KESTO-B", "Updated"},       {0x6001, "KESTO-LAB", "Updated"},
      {0x6001, "kesto-b", "Updated"},       {0x6001, "Kesto-Lab", "Updated"},     {0x6001, "K0001", "Not updated"},
      {0x6001, "KESTO-A ", "Not updated"},  {0x6001, "KESTO-", "Not updated"},    {0x6001, "", "Not updated"},
      {0x7100, "KESTO-B", "Not updated"},   {0x7101, "KESTO-LAB", "Not updated"}, {0x6010, "KESTO-A", "Not updated"},
      {0x6001, "KESTO\xC0", "Not updated"},
  };
  for (const Case& c : cases) {
    script.eeprom.ProductID = c.productId;
    script.serialNumber = c.serial;
    script.eeSerialNumber = c.serial;
    script.description = "KESTO device";
    ClickRefresh();
    const bool updated = std::string(c.status) == "Updated";
    EXPECT_EQ(RowTexts(*form), QStringList{QStringLiteral("KESTO device|KESTO|") + c.status})
        << std::hex << c.productId << " " << c.serial;
    EXPECT_EQ(form->Button2->isEnabled(), !updated) << std::hex << c.productId << " " << c.serial;
  }
  EXPECT_TRUE(closer->boxes.empty());
}

// Every failing call shows its box and Refresh goes on with its next step. The device reads
// as updated (0x6001, "KESTO-A"), and its description is also "KESTO-A".
TEST_F(WindowHandlers, RefreshShowsEachFailureAndCarriesOn) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<FT_STATUS>> statuses;
    QStringList boxes;
    QStringList rows;
    bool updateEnabled;
    const char* description = "KESTO-A";
  };
  const std::deque<FT_STATUS> serialFails = {FT_OK, FT_OK, FT_OK, FT_OTHER_ERROR};
  const Case cases[] = {
      {"first count",
       {{"FT_ListDevices", {FT_IO_ERROR}}},
       {"GetFTDeviceCount - General IO error..."},
       {"KESTO-A|KESTO|Updated"},
       false},
      {"second count",
       {{"FT_ListDevices", {FT_OK, FT_INSUFFICIENT_RESOURCES}}},
       {"GetFTDeviceCount - Insufficient resources..."},
       {"KESTO-A|KESTO|Updated"},
       false},
      {"both counts",
       {{"FT_ListDevices", {FT_IO_ERROR, FT_DEVICE_NOT_FOUND}}},
       {"GetFTDeviceCount - General IO error...", "GetFTDeviceCount - Device not found..."},
       {},
       false},
      {"open",
       {{"FT_Open", {FT_DEVICE_NOT_FOUND}}},
       {"FT_Open - Device not found..."},
       {"KESTO-A|KESTO|Updated"},
       false},
      {"read",  // a failure that says nothing of the contents, so no advice to restore follows
       {{"FT_EE_Read", {FT_IO_ERROR}}},
       {"FT_EE_Read  - General IO error..."},
       {"KESTO-A||Not updated"},
       true},
      {"close",
       {{"FT_Close", {FT_INVALID_HANDLE}}},
       {"FT_Close - Invalid handle..."},
       {"KESTO-A|KESTO|Updated"},
       false},
      {"description",
       {{"FT_ListDevices", {FT_OK, FT_OK, FT_INVALID_PARAMETER}}},
       {"GetFTDeviceDescription - Invalid parameter..."},
       {"|KESTO|Updated"},
       false},
      {"serial number",  // the status is what the EEPROM read whole holds
       {{"FT_ListDevices", serialFails}},
       {"GetFTDeviceSerialNo - Other error ..."},
       {"KESTO-A|KESTO|Updated"},
       false},
      // The description the query left behind is no serial number: no replug note.
      {"serial number, the description unlike it",
       {{"FT_ListDevices", serialFails}},
       {"GetFTDeviceSerialNo - Other error ..."},
       {"KESTO device|KESTO|Updated"},
       false,
       "KESTO device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    D2XXUnit::ResetDeviceState();
    script.description = c.description;
    script.statuses = c.statuses;
    script.calls.clear();
    closer->boxes.clear();
    ClickRefresh();

    EXPECT_EQ(closer->Texts(), c.boxes);
    for (const ShownBox& box : closer->boxes) {  // Update is enabled only once the status is known
      EXPECT_TRUE(box.refreshEnabled) << box.text.toStdString();
      EXPECT_FALSE(box.updateEnabled) << box.text.toStdString();
    }
    EXPECT_EQ(RowTexts(*form), c.rows);
    EXPECT_EQ(form->Button2->isEnabled(), c.updateEnabled);
    EXPECT_TRUE(form->Button1->isEnabled());
    if (!c.rows.isEmpty()) {  // without an open device no chip ID is asked for
      EXPECT_EQ(CalledEntries(), c.statuses.count("FT_Open") ? kDocumentedRefreshCalls : kRefreshCalls);
    }
  }
}

// A Refresh whose open fails (the device is held by another program) after a Refresh that opened
// and closed it: the read and the close that follow get no handle, never the one closed before,
// and fail with their boxes; the row is still added, with what the buffers hold.
TEST_F(WindowHandlers, AFailedOpenLeavesNoHandleForTheReadAndTheClose) {
  script.checksHandles = true;
  ListWithoutFaults();
  script.statuses["FT_Open"] = {FT_DEVICE_NOT_OPENED};
  ClickRefresh();

  EXPECT_EQ(closer->Texts(), (QStringList{"FT_Open - Device not opened...", "FT_EE_Read  - Invalid handle...",
                                          "FT_Close - Invalid handle..."}));
  EXPECT_EQ(CalledEntries(), kDocumentedRefreshCalls);
  for (const LibraryCall& call : script.calls) {
    if (call.entry == "FT_EE_Read" || call.entry == "FT_Close") {
      EXPECT_EQ(call.handle, nullptr) << call.entry << " was given the handle closed before";
    }
  }
  EXPECT_EQ(RowTexts(*form), QStringList{"KESTO-A|KESTO|Not updated"});
  EXPECT_TRUE(form->Button2->isEnabled());
}

TEST_F(WindowHandlers, FailedCountsLeaveTheEarlierCountInCharge) {
  ListWithoutFaults();
  script.statuses["FT_ListDevices"] = {FT_IO_ERROR, FT_IO_ERROR};
  ClickRefresh();
  EXPECT_EQ(closer->boxes.size(), 2u);
  EXPECT_EQ(CalledEntries(), kRefreshCalls);
  EXPECT_EQ(RowTexts(*form), QStringList{"KESTO-A|KESTO|Updated"});
}

TEST_F(WindowHandlers, RefreshEmptiesTheListAndDisablesUpdateBeforeAskingTheDevice) {
  script.eeprom.ProductID = 0x7100;
  ListWithoutFaults();
  ASSERT_TRUE(form->Button2->isEnabled());

  script.statuses["FT_Open"] = {FT_DEVICE_NOT_OPENED};
  ClickRefresh();

  ASSERT_EQ(closer->boxes.size(), 1u);
  EXPECT_TRUE(closer->boxes[0].refreshEnabled);
  EXPECT_FALSE(closer->boxes[0].updateEnabled);
  EXPECT_EQ(closer->boxes[0].rows, 0);
}

TEST_F(WindowHandlers, UpdateWritesTheModelNameAndProductIdAndKeepsEveryOtherField) {
  struct Case {
    std::uint16_t productId;
    const char* serialRead;
    const char* serialWritten;
  };
  const Case cases[] = {
      {0x7100, "K0001", "KESTO-B"},           {0x7101, "K0001", "KESTO-LAB"}, {0x6001, "kesto-x", "KESTO-A"},
      {0x7100, "ABCDEFGHIJKLMNO", "KESTO-B"}, {0x6010, "K0001", "K0001"},     {0x1234, "A600EOE7", "A600EOE7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serialRead);
    script.eeprom = PatternedEeprom(c.productId);
    script.eeSerialNumber = c.serialRead;
    script.serialNumber = c.serialRead;
    ListWithoutFaults();
    const QStringList rowsBefore = RowTexts(*form);
    ASSERT_TRUE(form->Button2->isEnabled());
    ClickUpdate();

    EXPECT_EQ(CalledEntries(), kUpdateCalls);
    EXPECT_TRUE(closer->boxes.empty());
    const LibraryCall* program = FirstCall("FT_EE_Program");
    ASSERT_NE(program, nullptr);
    EXPECT_EQ(program->handle, script.handle);
    EXPECT_EQ(program->serialNumber, c.serialWritten);
    TFT_Program_Data expected = script.eeprom;
    expected.ProductID = 0x6001;
    const TFT_Program_Data& written = program->record;
    EXPECT_EQ(written.ProductID, 0x6001);
    EXPECT_EQ(written.VendorID, expected.VendorID);
    EXPECT_EQ(written.Signature1, 0u);
    EXPECT_EQ(written.Signature2, 0xFFFFFFFFu);
    EXPECT_EQ(std::memcmp(&written.MaxPower, &expected.MaxPower,
                          offsetof(TFT_Program_Data, RIsVCP) + 1 - offsetof(TFT_Program_Data, MaxPower)),
              0);
    EXPECT_STREQ(written.Manufacturer, "KESTO");
    EXPECT_STREQ(written.ManufacturerID, "KE");
    EXPECT_STREQ(written.Description, "KESTO device");

    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_EQ(RowTexts(*form), rowsBefore);
  }
}

TEST_F(WindowHandlers, UpdateProgramsNothingItDidNotRead) {
  struct Case {
    const char* name;
    std::map<std::string, std::deque<FT_STATUS>> statuses;
    QStringList boxes;
    Entries calls;
  };
  const Case cases[] = {
      {"open fails", {{"FT_Open", {FT_DEVICE_NOT_FOUND}}}, {"FT_Open - Device not found..."}, {"FT_Open"}},
      {"read fails",
       {{"FT_EE_Read", {FT_EEPROM_READ_FAILED}}},
       {"FT_EE_Read  - EEPROM read failed..."},
       {"FT_Open", "FT_EE_Read", "FT_Close"}},
      {"blank eeprom",
       {{"FT_EE_Read", {FT_EEPROM_NOT_PROGRAMMED}}},
       {"FT_EE_Read  - EEPROM not programmed..."},
       {"FT_Open", "FT_EE_Read", "FT_Close"}},
      {"read and close fail",
       {{"FT_EE_Read", {FT_IO_ERROR}}, {"FT_Close", {FT_INVALID_HANDLE}}},
       {"FT_EE_Read  - General IO error...", "FT_Close - Invalid handle..."},
       {"FT_Open", "FT_EE_Read", "FT_Close"}},
      {"program fails",
       {{"FT_EE_Program", {FT_EEPROM_WRITE_FAILED}}},
       {"FT_EE_Program - EEPROM write failed..."},
       AfterAFailedProgram()},
      {"close fails", {{"FT_Close", {FT_IO_ERROR}}}, {"FT_Close - General IO error..."}, kUpdateCalls},
  };
  script.eeprom.ProductID = 0x7100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ListWithoutFaults();
    ASSERT_TRUE(form->Button2->isEnabled());
    const QStringList rowsBefore = RowTexts(*form);
    script.statuses = c.statuses;
    ClickUpdate();

    EXPECT_EQ(closer->Texts(), c.boxes);
    EXPECT_EQ(CalledEntries(), c.calls);
    for (const ShownBox& box : closer->boxes) {
      EXPECT_FALSE(box.refreshEnabled);
      EXPECT_FALSE(box.updateEnabled);
    }
    EXPECT_TRUE(form->Button1->isEnabled());
    EXPECT_FALSE(form->Button2->isEnabled());
    EXPECT_EQ(RowTexts(*form), rowsBefore);
  }
}

TEST_F(WindowHandlers, ButtonsFollowTheDeviceThroughRefreshUpdateRefresh) {
  script.eeprom.ProductID = 0x7100;
  script.serialNumber = "K0001";
  script.eeSerialNumber = "K0001";
  EXPECT_FALSE(form->Button2->isEnabled());
  ClickRefresh();
  EXPECT_EQ(RowTexts(*form), QStringList{"KESTO-A|KESTO|Not updated"});
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_TRUE(form->Button2->isEnabled());

  ClickUpdate();
  EXPECT_EQ(RowTexts(*form), QStringList{"KESTO-A|KESTO|Not updated"});
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->Button2->isEnabled());
  const std::size_t callsAfterUpdate = script.calls.size();
  ClickUpdate();  // disabled: does nothing
  EXPECT_EQ(script.calls.size(), callsAfterUpdate);

  script.eeprom.ProductID = 0x6001;  // as the device enumerates after programming
  script.serialNumber = "KESTO-B";
  ClickRefresh();
  EXPECT_EQ(RowTexts(*form), QStringList{"KESTO-A|KESTO|Updated"});
  EXPECT_TRUE(form->Button1->isEnabled());
  EXPECT_FALSE(form->Button2->isEnabled());
  EXPECT_TRUE(closer->boxes.empty());
}

TEST_F(WindowHandlers, ErrorBoxIsAModalCentredBoxWithOneOk) {
  ShowErrorBox(u"FT_Open - Device not found...");
  ASSERT_EQ(closer->boxes.size(), 1u);
  const ShownBox& box = closer->boxes[0];
  ExpectErrorBox(box, QStringLiteral("FT_Open - Device not found..."));
  EXPECT_EQ(box.parent, form.get());
  EXPECT_LE((box.centre - form->screen()->availableGeometry().center()).manhattanLength(), 2);
}

}  // namespace
