#include "device/d2xx_unit.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "device/d2xx_binding.h"
#include "support/scripted_library.h"

namespace {

using namespace D2XXUnit;

// Packs 8-bit text two bytes per unit, as the library leaves it in a device text buffer.
std::u16string Packed(const std::string& text) {
  std::u16string units;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const char16_t high = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    units.push_back(static_cast<char16_t>(static_cast<unsigned char>(text[i]) | (high << 8)));
  }
  return units;
}

class DeviceUnitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetDeviceState();
    library.Install();
    SetErrorBox([this](const std::u16string& message) { boxes.push_back(message); });
  }
  void TearDown() override {
    SetErrorBox(nullptr);
    UseEntryPoints(UnavailableEntryPoints());
  }
  ScriptedLibrary library;
  std::vector<std::u16string> boxes;
};

TEST(ErrorMessage, EachStatusHasItsFixedText) {
  const struct {
    FT_STATUS status;
    const char16_t* text;
  } cases[] = {
      {1, u"L - Invalid handle..."},
      {2, u"L - Device not found..."},
      {3, u"L - Device not opened..."},
      {4, u"L - General IO error..."},
      {5, u"L - Insufficient resources..."},
      {6, u"L - Invalid parameter..."},
      {7, u"L - Invalid baud rate..."},
      {8, u"L Device not opened for erase..."},
      {9, u"L Device not opened for write..."},
      {10, u"L - Failed to write..."},
      {11, u"L - EEPROM read failed..."},
      {12, u"L - EEPROM write failed..."},
      {13, u"L - EEPROM erase failed..."},
      {14, u"L - EEPROM not present..."},
      {15, u"L - EEPROM not programmed..."},
      {16, u"L - Invalid arguments..."},
      {17, u"L - Other error ..."},
      {18, u"L - Unknown error (18)..."},
      {0xFFFFFFFFu, u"L - Unknown error (4294967295)..."},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorMessage(u"L", c.status), c.text) << c.status;
}

TEST_F(DeviceUnitTest, ReportShowsOneBoxPerFailureAndNoneForSuccess) {
  FT_Error_Report(u"FT_Open", FT_OK);
  EXPECT_TRUE(boxes.empty());
  FT_Error_Report(u"FT_Open", FT_DEVICE_NOT_FOUND);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], u"FT_Open - Device not found...");
}

TEST_F(DeviceUnitTest, DisabledReportingFailsSilently) {
  FT_Enable_Error_Report = false;
  library.statuses["FT_Open"] = {FT_IO_ERROR};
  EXPECT_EQ(Open_USB_Device(), FT_IO_ERROR);
  EXPECT_TRUE(boxes.empty());
}

struct OperationCase {
  const char* name;
  std::function<FT_STATUS()> run;
  const char* entry;
  std::uintptr_t arg1;  // the index passed first, where it is a value
  DWORD flags;
  const char16_t* label;
};

class OperationTest : public DeviceUnitTest, public ::testing::WithParamInterface<OperationCase> {};

TEST_P(OperationTest, MakesOneCallAndReportsItsFailureOnceWithItsLabel) {
  const OperationCase& op = GetParam();
  for (FT_STATUS status : {FT_OK, FT_IO_ERROR, FT_OTHER_ERROR}) {
    library.calls.clear();
    boxes.clear();
    library.statuses[op.entry] = {status};
    EXPECT_EQ(op.run(), status);
    ASSERT_EQ(library.calls.size(), 1u);
    EXPECT_EQ(library.calls[0].entry, op.entry);
    if (op.flags != 0) {
      EXPECT_EQ(library.calls[0].flags, op.flags);
    }
    if (status == FT_OK) {
      EXPECT_TRUE(boxes.empty());
    } else {
      ASSERT_EQ(boxes.size(), 1u);
      EXPECT_EQ(boxes[0], ErrorMessage(op.label, status));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllOperations, OperationTest,
                         ::testing::Values(OperationCase{"Count", GetFTDeviceCount, "FT_ListDevices", 0,
                                                         FT_LIST_NUMBER_ONLY, u"GetFTDeviceCount"},
                                           OperationCase{"Serial", [] { return GetFTDeviceSerialNo(0); },
                                                         "FT_ListDevices", 0, 0x40000001, u"GetFTDeviceSerialNo"},
                                           OperationCase{"Description", [] { return GetFTDeviceDescription(0); },
                                                         "FT_ListDevices", 0, 0x40000002, u"GetFTDeviceDescription"},
                                           OperationCase{"Open", Open_USB_Device, "FT_Open", 0, 0, u"FT_Open"},
                                           OperationCase{"Close", Close_USB_Device, "FT_Close", 0, 0, u"FT_Close"},
                                           OperationCase{"Read", USB_FT_EE_Read, "FT_EE_Read", 0, 0, u"FT_EE_Read "},
                                           OperationCase{"Program", USB_FT_EE_Program, "FT_EE_Program", 0, 0,
                                                         u"FT_EE_Program"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceUnitTest, CountPassesTheCountVariableANullAndNumberOnly) {
  library.deviceCount = 3;
  EXPECT_EQ(GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(FT_Device_Count, 3u);
  EXPECT_EQ(library.calls[0].arg1, reinterpret_cast<std::uintptr_t>(&FT_Device_Count));
  EXPECT_TRUE(library.calls[0].arg2IsNull);
}

TEST_F(DeviceUnitTest, ZeroDevicesIsNoError) {
  library.deviceCount = 0;
  FT_Device_Count = 5;
  EXPECT_EQ(GetFTDeviceCount(), FT_OK);
  EXPECT_EQ(FT_Device_Count, 0u);
  EXPECT_TRUE(boxes.empty());
}

TEST_F(DeviceUnitTest, QueriesPassTheIndexAsTheFirstArgumentAndKeepTheTextPacked) {
  library.serialNumber = "KESTO-B";
  library.description = "USB <-> Serial";
  EXPECT_EQ(GetFTDeviceSerialNo(5), FT_OK);
  EXPECT_EQ(library.calls[0].arg1, 5u);
  EXPECT_EQ(FT_Device_String, Packed("KESTO-B"));
  EXPECT_EQ(GetFTDeviceDescription(0), FT_OK);
  EXPECT_EQ(library.calls[1].arg1, 0u);
  EXPECT_EQ(FT_Device_String, Packed("USB <-> Serial"));
}

TEST_F(DeviceUnitTest, EvenLengthTextIsCopiedWithItsTerminatingUnitAndLeftovers) {
  // "KESTO-A1" fills four units; the fifth unit holds the zero byte and what an earlier, longer
  // serial left after it, so copying stops only at the first all-zero unit.
  library.serialNumber = "ABCDEFGHIJ";
  GetFTDeviceSerialNo(0);
  library.serialNumber = "KESTO-A1";
  GetFTDeviceSerialNo(0);
  std::u16string expected = Packed("KESTO-A1");
  expected.push_back(static_cast<char16_t>('J' << 8));
  EXPECT_EQ(FT_Device_String, expected);
}

TEST_F(DeviceUnitTest, CopyingStopsAtTheBufferCapacity) {
  // A library that fills the whole buffer without a terminating zero.
  library.terminateListedText = false;
  library.serialNumber = std::string(2 * kSerialNumberUnits, 'S');
  GetFTDeviceSerialNo(0);
  EXPECT_EQ(FT_Device_String, Packed(library.serialNumber));
  library.description = std::string(2 * kDescriptionUnits, 'D');
  GetFTDeviceDescription(0);
  EXPECT_EQ(FT_Device_String, Packed(library.description));
}

TEST_F(DeviceUnitTest, FailedQueryKeepsTheEarlierText) {
  library.description = "First";
  GetFTDeviceDescription(0);
  library.statuses["FT_ListDevices"] = {FT_DEVICE_NOT_FOUND};
  library.serialNumber = "Second";
  EXPECT_EQ(GetFTDeviceSerialNo(0), FT_DEVICE_NOT_FOUND);
  EXPECT_EQ(FT_Device_String, Packed("First"));
}

TEST_F(DeviceUnitTest, OpenAddressesDeviceZeroAndCloseKeepsTheFullWidthHandle) {
  EXPECT_EQ(Open_USB_Device(), FT_OK);
  EXPECT_EQ(library.calls[0].arg1, 0u);
  EXPECT_EQ(FT_HANDLE, library.handle);
  EXPECT_EQ(Close_USB_Device(), FT_OK);
  EXPECT_EQ(library.calls[1].handle, library.handle);
  EXPECT_EQ(FT_HANDLE, library.handle);
}

// A failed open leaves no handle behind: the calls after it never reach the device closed before.
TEST_F(DeviceUnitTest, AFailedOpenClearsTheHandle) {
  for (const auto open : {+[] { return Open_USB_Device(); }, +[] { return Open_USB_Device_At(1); }}) {
    ASSERT_EQ(Open_USB_Device(), FT_OK);
    ASSERT_EQ(Close_USB_Device(), FT_OK);
    library.statuses["FT_Open"] = {FT_DEVICE_NOT_OPENED};
    EXPECT_EQ(open(), FT_DEVICE_NOT_OPENED);
    EXPECT_EQ(FT_HANDLE, nullptr);
    USB_FT_EE_Read();
    EXPECT_EQ(library.calls.back().handle, nullptr);
  }
}

// FT_OpenEx by location takes the location id itself as its pointer-sized argument.
TEST_F(DeviceUnitTest, OpenAtALocationHandsOverTheLocationAndReportsAFailureOnce) {
  ASSERT_TRUE(LibraryHasOpenByLocation());
  ASSERT_EQ(Open_USB_Device_At_Location(0x80000003u), FT_OK);
  EXPECT_EQ(library.calls.back().entry, "FT_OpenEx");
  EXPECT_EQ(library.calls.back().arg1, 0x80000003u);
  EXPECT_EQ(library.calls.back().flags, FT_OPEN_BY_LOCATION);
  EXPECT_EQ(FT_HANDLE, library.handle);
  EXPECT_TRUE(boxes.empty());

  library.statuses["FT_OpenEx"] = {FT_DEVICE_NOT_OPENED};
  EXPECT_EQ(Open_USB_Device_At_Location(0x1234), FT_DEVICE_NOT_OPENED);
  EXPECT_EQ(FT_HANDLE, nullptr) << "a failed open leaves no handle";
  EXPECT_EQ(boxes, std::vector<std::u16string>{u"FT_OpenEx - Device not opened..."});

  library.hasOptionalEntries = false;
  library.Install();
  ASSERT_FALSE(LibraryHasOpenByLocation());
  boxes.clear();
  const std::size_t calls = library.calls.size();
  EXPECT_EQ(Open_USB_Device_At_Location(0x1234), FT_OTHER_ERROR);
  EXPECT_EQ(boxes, std::vector<std::u16string>{u"FT_OpenEx - The device library has no FT_OpenEx..."});
  EXPECT_EQ(library.calls.size(), calls) << "nothing was called";
}

TEST_F(DeviceUnitTest, ReadResetsTheRecordAndPointsItAtTheBuffers) {
  EEDataBuffer.Signature2 = 7;
  EEDataBuffer.ProductID = 0x7100;
  EEDataBuffer.VendorID = 0x0403;
  EEDataBuffer.Version = 7;
  EEDataBuffer.MaxPower = 90;
  EEDataBuffer.RIsVCP = 1;
  Manufacturer[0] = u'X';
  Open_USB_Device();
  library.statuses["FT_EE_Read"] = {FT_EEPROM_READ_FAILED};
  EXPECT_EQ(USB_FT_EE_Read(), FT_EEPROM_READ_FAILED);

  const TFT_Program_Data& handed = library.calls.back().record;
  EXPECT_EQ(library.calls.back().handle, library.handle);
  EXPECT_EQ(handed.Signature1, 0u);
  EXPECT_EQ(handed.Signature2, 0xFFFFFFFFu);
  EXPECT_EQ(handed.Version, 2u) << "the record declares the extent that ends with the FT232R group";
  EXPECT_EQ(handed.VendorID, 0u);
  EXPECT_EQ(handed.ProductID, 0u);
  EXPECT_EQ(handed.Manufacturer, reinterpret_cast<char*>(Manufacturer.data()));
  EXPECT_EQ(handed.ManufacturerID, reinterpret_cast<char*>(ManufacturerID.data()));
  EXPECT_EQ(handed.Description, reinterpret_cast<char*>(Description.data()));
  EXPECT_EQ(handed.SerialNumber, reinterpret_cast<char*>(SerialNumber.data()));
  EXPECT_EQ(handed.MaxPower, 0u);
  EXPECT_EQ(handed.RIsVCP, 0u);
  EXPECT_EQ(EEDataBuffer.ProductID, 0u);
  EXPECT_EQ(EEDataBuffer.Signature2, 0xFFFFFFFFu);
  EXPECT_EQ(Manufacturer[0], u'X') << "the text buffers are not cleared";
}

TEST_F(DeviceUnitTest, ReadFillsTheRecordAndBuffersAndProgramHandsThemOverAsLeft) {
  library.eeprom.VendorID = 0x0403;
  library.eeprom.ProductID = 0x7100;
  library.eeprom.Cbus2 = 3;
  library.eeManufacturer = "KESTO";
  Open_USB_Device();
  ASSERT_EQ(USB_FT_EE_Read(), FT_OK);
  EXPECT_EQ(EEDataBuffer.ProductID, 0x7100);
  EXPECT_EQ(std::string(EEDataBuffer.Manufacturer), "KESTO");
  EEDataBuffer.ProductID = 0x6001;
  std::memcpy(SerialNumber.data(), "KESTO-B", 8);
  ASSERT_EQ(USB_FT_EE_Program(), FT_OK);
  const LibraryCall& program = library.calls.back();
  EXPECT_EQ(program.record.ProductID, 0x6001);
  EXPECT_EQ(program.record.VendorID, 0x0403);
  EXPECT_EQ(program.record.Cbus2, 3);
  EXPECT_EQ(program.record.Signature2, 0xFFFFFFFFu);
  EXPECT_EQ(program.serialNumber, "KESTO-B");
}

TEST_F(DeviceUnitTest, WordsAndPortCycleGoToTheOpenHandleAndFailuresAreReportedOnce) {
  library.words[5] = 0xBEEF;
  ASSERT_EQ(Open_USB_Device_At(3), FT_OK);
  EXPECT_EQ(library.calls.back().arg1, 3u);
  WORD value = 0;
  ASSERT_EQ(USB_FT_ReadEE(5, value), FT_OK);
  EXPECT_EQ(value, 0xBEEF);
  ASSERT_EQ(USB_FT_WriteEE(6, 0x1234), FT_OK);
  EXPECT_EQ(library.words[6], 0x1234);
  ASSERT_EQ(USB_FT_CyclePort(), FT_OK);
  for (std::size_t call = 1; call < library.calls.size(); ++call) EXPECT_EQ(library.calls[call].handle, library.handle);
  EXPECT_TRUE(boxes.empty());

  library.statuses["FT_ReadEE"] = {FT_EEPROM_READ_FAILED};
  library.statuses["FT_WriteEE"] = {FT_EEPROM_WRITE_FAILED};
  library.statuses["FT_CyclePort"] = {FT_IO_ERROR};
  EXPECT_EQ(USB_FT_ReadEE(5, value), FT_EEPROM_READ_FAILED);
  EXPECT_EQ(USB_FT_WriteEE(6, 0), FT_EEPROM_WRITE_FAILED);
  EXPECT_EQ(USB_FT_CyclePort(), FT_IO_ERROR);
  EXPECT_EQ(boxes,
            (std::vector<std::u16string>{u"FT_ReadEE - EEPROM read failed...", u"FT_WriteEE - EEPROM write failed...",
                                         u"FT_CyclePort - General IO error..."}));
}

TEST_F(DeviceUnitTest, ALibraryWithoutTheWordCallsSaysWhichOneItLacks) {
  library.hasOptionalEntries = false;
  library.Install();
  EXPECT_FALSE(LibraryHasCyclePort());
  Open_USB_Device();
  const std::size_t callsBefore = library.calls.size();
  WORD value = 0;
  EXPECT_EQ(USB_FT_ReadEE(0, value), FT_OTHER_ERROR);
  EXPECT_EQ(USB_FT_WriteEE(0, 0), FT_OTHER_ERROR);
  EXPECT_EQ(USB_FT_CyclePort(), FT_OTHER_ERROR);
  EXPECT_EQ(library.calls.size(), callsBefore);
  EXPECT_EQ(boxes, (std::vector<std::u16string>{u"FT_ReadEE - The device library has no FT_ReadEE...",
                                                u"FT_WriteEE - The device library has no FT_WriteEE...",
                                                u"FT_CyclePort - The device library has no FT_CyclePort..."}));
  EXPECT_EQ(USB_FT_EE_Read(), FT_OK) << "the five calls work without them";
}

TEST_F(DeviceUnitTest, StateStartsEmpty) {
  EXPECT_TRUE(FT_Device_String.empty());
  for (char16_t unit : SerialNumber) EXPECT_EQ(unit, 0);
  for (char16_t unit : Description) EXPECT_EQ(unit, 0);
  EXPECT_EQ(FT_Device_Count, 0u);
  EXPECT_TRUE(FT_Enable_Error_Report);
}

TEST_F(DeviceUnitTest, WithoutALibraryEveryOperationFailsWithOtherError) {
  UseEntryPoints(UnavailableEntryPoints());
  const std::function<FT_STATUS()> operations[] = {GetFTDeviceCount, [] { return GetFTDeviceSerialNo(0); },
                                                   Open_USB_Device,  Close_USB_Device,
                                                   USB_FT_EE_Read,   USB_FT_EE_Program};
  for (const auto& operation : operations) EXPECT_EQ(operation(), FT_OTHER_ERROR);
  EXPECT_EQ(boxes.size(), std::size(operations));
  EXPECT_EQ(boxes[0], u"GetFTDeviceCount - Other error ...");
}

TEST(ChipId, DecodesTheFactoryWordsAsLibftdiDoes) {
  const struct {
    WORD word43, word44;
    std::uint32_t chipId;
  } cases[] = {
      {0x0000, 0x0000, 0xa5f0f7d1}, {0x1234, 0x5678, 0xbcb86b9c}, {0x0102, 0x0304, 0xe5f2f693},
      {0x4B55, 0x0101, 0xaa36f5d3}, {0x4B55, 0x0102, 0xaa36b7d3}, {0x8001, 0x7FFE, 0xa7d00a0e},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeChipId(c.word43, c.word44), c.chipId) << c.word43 << " " << c.word44;
}

TEST(ChipId, TextIsEightLowercaseDigitsAndReadsBackInEitherCase) {
  EXPECT_EQ(ChipIdText(0xbcb86b9c), "0xbcb86b9c");
  EXPECT_EQ(ChipIdText(0x00000a01), "0x00000a01");
  EXPECT_EQ(ChipIdOfText("0xBCB86B9C"), 0xbcb86b9cu);
  EXPECT_EQ(ChipIdOfText("0x00000a01"), 0xa01u);
  EXPECT_EQ(ChipIdOfText("0xa01"), 0xa01u);
  for (const char* text : {"", "0x", "bcb86b9c", "0x1bcb86b9c", "0x12 ", "0x-1", "0xg", "none"}) {
    EXPECT_EQ(ChipIdOfText(text), std::nullopt) << text;
  }
}

TEST_F(DeviceUnitTest, NoChipIdAndNoBoxWhereTheLibraryCannotReadTheFactoryWords) {
  ASSERT_EQ(Open_USB_Device(), FT_OK);
  EXPECT_EQ(ReadChipId(), std::nullopt) << "this library has 64 words only";
  library.hasOptionalEntries = false;
  library.Install();
  const std::size_t callsBefore = library.calls.size();
  EXPECT_EQ(ReadChipId(), std::nullopt);
  EXPECT_EQ(library.calls.size(), callsBefore);
  EXPECT_TRUE(boxes.empty());
}

// While a guard lives a failing call reaches no error box; however its scope is left, and through
// guards in guards, the setting it found comes back.
TEST(ErrorReportsOff, QuietensTheBoxAndGivesBackTheSettingItFound) {
  std::vector<std::u16string> boxes;
  D2XXUnit::SetErrorBox([&boxes](const std::u16string& message) { boxes.push_back(message); });
  D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "reporting" : "quiet before");
    D2XXUnit::FT_Enable_Error_Report = before;
    boxes.clear();
    {
      const D2XXUnit::ErrorReportsOff outer;
      {
        const D2XXUnit::ErrorReportsOff inner;
        EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
      }
      EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(D2XXUnit::FT_Enable_Error_Report, before);
    try {
      const D2XXUnit::ErrorReportsOff quiet;
      throw 1;
    } catch (int) {
    }
    EXPECT_EQ(D2XXUnit::FT_Enable_Error_Report, before);
    EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
    EXPECT_EQ(boxes.size(), before ? 1u : 0u);
  }
  D2XXUnit::FT_Enable_Error_Report = true;
  D2XXUnit::SetErrorBox(nullptr);
}

// A collector is given the reports of its own scope, in order; one that passes them on lets the box
// it found show them too, one that keeps them does not; an inner collector's kept reports reach
// neither the outer one nor the box, and every collector gives back the box it found, also when
// its scope is left by an exception.
TEST(CollectedReports, GathersItsScopesReportsAndGivesBackTheBoxItFound) {
  using D2XXUnit::CollectedReports;
  using Reports = std::vector<std::u16string>;
  Reports shown;
  D2XXUnit::SetErrorBox([&shown](const std::u16string& message) { shown.push_back(message); });
  D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
  {
    CollectedReports outer(CollectedReports::Passing::kPassOn);
    EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
    {
      CollectedReports inner(CollectedReports::Passing::kKeep);
      EXPECT_EQ(D2XXUnit::Open_USB_Device(), FT_OTHER_ERROR);
      {
        const D2XXUnit::ErrorReportsOff quiet;
        EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OTHER_ERROR);
      }
      D2XXUnit::ReportProblem(u"The device did not keep what was written.");
      EXPECT_EQ(inner.Take(), (Reports{u"FT_Open - Other error ...", u"The device did not keep what was written."}));
      EXPECT_EQ(inner.Take(), Reports{});
      EXPECT_EQ(D2XXUnit::Close_USB_Device(), FT_OTHER_ERROR);
    }
    EXPECT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OTHER_ERROR);
    EXPECT_EQ(outer.Take(), (Reports{u"GetFTDeviceCount - Other error ...", u"FT_EE_Read  - Other error ..."}));
  }
  EXPECT_EQ(shown, (Reports{u"GetFTDeviceCount - Other error ...", u"FT_EE_Read  - Other error ..."}));
  shown.clear();
  try {
    CollectedReports left(CollectedReports::Passing::kKeep);
    throw 1;
  } catch (int) {
  }
  EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
  EXPECT_EQ(shown, Reports{u"GetFTDeviceCount - Other error ..."});
  D2XXUnit::SetErrorBox(nullptr);
  {
    CollectedReports withoutBox(CollectedReports::Passing::kPassOn);
    EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR);
    EXPECT_EQ(withoutBox.Take(), Reports{u"GetFTDeviceCount - Other error ..."});
  }
  EXPECT_EQ(D2XXUnit::GetFTDeviceCount(), FT_OTHER_ERROR) << "no box: nothing to call";
}

}  // namespace
