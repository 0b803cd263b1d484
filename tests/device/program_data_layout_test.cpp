#include <gtest/gtest.h>

#include <cstddef>

#include "device/ftd2xx.h"

namespace {

struct FieldAt {
  const char* name;
  std::size_t offset;
  std::size_t expected32;  // with 4-byte pointers
  std::size_t expected64;  // with 8-byte pointers
};

#define FIELD(name, at32, at64) FieldAt{#name, offsetof(TFT_Program_Data, name), at32, at64}

TEST(ProgramDataLayout, FieldsSitWhereTheLibraryExpectsThem) {
  const FieldAt fields[] = {
      FIELD(Signature1, 0, 0),        FIELD(Signature2, 4, 4),        FIELD(Version, 8, 8),
      FIELD(VendorID, 12, 12),        FIELD(ProductID, 14, 14),       FIELD(Manufacturer, 16, 16),
      FIELD(ManufacturerID, 20, 24),  FIELD(Description, 24, 32),     FIELD(SerialNumber, 28, 40),
      FIELD(MaxPower, 32, 48),        FIELD(PnP, 34, 50),             FIELD(SelfPowered, 36, 52),
      FIELD(RemoteWakeup, 38, 54),    FIELD(Rev4, 40, 56),            FIELD(USBVersionEnable, 45, 61),
      FIELD(USBVersion, 46, 62),      FIELD(Rev5, 48, 64),            FIELD(USBVersionEnable5, 55, 71),
      FIELD(USBVersion5, 56, 72),     FIELD(AIsHighCurrent, 58, 74),  FIELD(BIsVCP, 67, 83),
      FIELD(UseExtOsc, 68, 84),       FIELD(EndpointSize, 70, 86),    FIELD(InvertTXD, 73, 89),
      FIELD(InvertRI, 80, 96),        FIELD(Cbus0, 81, 97),           FIELD(Cbus4, 85, 101),
      FIELD(RIsVCP, 86, 102),
  };
  const bool widePointers = sizeof(void*) == 8;
  for (const FieldAt& field : fields) {
    EXPECT_EQ(field.offset, widePointers ? field.expected64 : field.expected32) << field.name;
  }
  EXPECT_EQ(sizeof(TFT_Program_Data), widePointers ? 104u : 88u);
}

TEST(ProgramDataLayout, StatusAndFlagValuesAreTheLibrarys) {
  EXPECT_EQ(FT_OTHER_ERROR, 17u);
  EXPECT_EQ(FT_DEVICE_NOT_OPENED_FOR_ERASE, 8u);
  EXPECT_EQ(FT_LIST_BY_INDEX | FT_OPEN_BY_SERIAL_NUMBER, 0x40000001u);
  EXPECT_EQ(FT_LIST_BY_INDEX | FT_OPEN_BY_DESCRIPTION, 0x40000002u);
  EXPECT_EQ(FT_LIST_NUMBER_ONLY, 0x80000000u);
  EXPECT_EQ(FT_LIST_ALL, 0x20000000u);
  EXPECT_EQ(FT_OPEN_BY_LOCATION, 4u);
}

}  // namespace
