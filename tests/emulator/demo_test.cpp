// The demonstration device: a KESTO device before its update, on a real factory image layout.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/ft232r_image.h"
#include "emulator/emulation_config.h"
#include "support/image_files.h"

namespace {

const std::filesystem::path kDemo = KESTO_DEMO_FOLDER;
const std::filesystem::path kFactoryImage = KESTO_TEST_IMAGES "/factory-b001amjh.hex";

TEST(DemoDevice, IsAKestoDeviceNotYetUpdated) {
  const ft232r::DecodeResult result = ft232r::Decode(ImageOf(kDemo / "kesto-demo.hex"));
  ASSERT_EQ(result.status, FT_OK) << result.problem;
  EXPECT_EQ(result.decoded.data.VendorID, 0x0403);
  EXPECT_EQ(result.decoded.data.ProductID, 0x7100);
  EXPECT_EQ(result.decoded.strings.manufacturer, "KESTO");
  EXPECT_EQ(result.decoded.strings.description, "KESTO USB Interface");
  EXPECT_EQ(result.decoded.strings.serialNumber, "KB000123");
}

TEST(DemoDevice, KeepsTheFactoryImageOutsideIdentityAndStrings) {
  const ft232r::Image demo = ImageOf(kDemo / "kesto-demo.hex");
  const ft232r::Image factory = ImageOf(kFactoryImage);
  for (std::size_t byte = 0; byte < 0x18; ++byte) {
    const bool identity = (byte >= 0x04 && byte <= 0x05) || (byte >= 0x0e && byte <= 0x13);
    if (!identity) {
      EXPECT_EQ(demo[byte], factory[byte]) << "byte " << byte;
    }
  }
  // The factory bytes that follow the serial-number descriptor follow it here too.
  const std::size_t factorySerialEnd = (factory[0x12] & 0x7Fu) + factory[0x13];
  const std::size_t demoSerialEnd = (demo[0x12] & 0x7Fu) + demo[0x13];
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(demo[demoSerialEnd + i], factory[factorySerialEnd + i]) << i;
  }
  EXPECT_NE(demo[demoSerialEnd], 0);
}

TEST(DemoDevice, ConfigurationAttachesItWithReenumeration) {
  std::ifstream in(kDemo / "emulation.conf", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  emulator::Config config;
  std::string error;
  ASSERT_TRUE(emulator::ParseConfig(text.str(), "emulation.conf", kDemo, config, error)) << error;
  ASSERT_EQ(config.devices.size(), 1u);
  EXPECT_EQ(config.devices[0].image, kDemo / "kesto-demo.hex");
  EXPECT_FALSE(config.devices[0].clone);
  EXPECT_TRUE(config.reenumerateAfterProgram);
  EXPECT_TRUE(config.faults.empty());
}

}  // namespace
