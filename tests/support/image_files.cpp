#include "support/image_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "device/image_file.h"

std::string FileText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in) << file;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

ft232r::Image ImageOf(const std::filesystem::path& file) {
  ft232r::Image image{};
  std::string error;
  EXPECT_TRUE(ft232r::ReadHexImage(file, image, error)) << error;
  return image;
}

ft232r::Decoded DecodedOrFail(const ft232r::Image& image) {
  const ft232r::DecodeResult result = ft232r::Decode(image);
  EXPECT_EQ(result.status, FT_OK) << result.problem;
  return result.decoded;
}

ft232r::Image WithIdentity(const ft232r::Image& image, std::uint16_t productId, const std::string& serialNumber) {
  ft232r::Decoded decoded = DecodedOrFail(image);
  decoded.data.ProductID = productId;
  decoded.strings.serialNumber = serialNumber;
  const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
  EXPECT_EQ(encoded.status, FT_OK) << encoded.problem;
  return encoded.image;
}

ft232r::Image WithLongSerialNumber(const ft232r::Image& image, std::uint16_t productId,
                                   const std::string& serialNumber) {
  ft232r::Image changed = WithIdentity(image, productId, DecodedOrFail(image).strings.serialNumber);
  const std::size_t at = changed[0x12] & 0x7fu;
  const auto length = static_cast<std::uint8_t>(2 + 2 * serialNumber.size());
  const std::vector<std::uint8_t> after(changed.begin() + at + changed[0x13], changed.begin() + 0x7e);
  std::fill(changed.begin() + at, changed.begin() + 0x7e, 0);
  changed[0x13] = length;
  changed[at] = length;
  changed[at + 1] = 0x03;
  for (std::size_t n = 0; n < serialNumber.size(); ++n)
    changed[at + 2 + 2 * n] = static_cast<std::uint8_t>(serialNumber[n]);
  for (std::size_t n = 0; n < after.size() && at + length + n < 0x7e; ++n) changed[at + length + n] = after[n];
  const std::uint16_t checksum = ft232r::Checksum(changed);
  changed[0x7e] = static_cast<std::uint8_t>(checksum & 0xff);
  changed[0x7f] = static_cast<std::uint8_t>(checksum >> 8);
  EXPECT_EQ(ft232r::WholeSerialNumber(changed), serialNumber);
  return changed;
}

ft232r::Image WithSerialNumberDisabled(const ft232r::Image& image) {
  ft232r::Decoded decoded = DecodedOrFail(image);
  decoded.data.SerNumEnableR = 0;
  const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.data, decoded.strings);
  EXPECT_EQ(encoded.status, FT_OK) << encoded.problem;
  return encoded.image;
}

ft232r::Image WithZeroInSerialNumber(const ft232r::Image& image, std::size_t position) {
  constexpr std::size_t kSerialNumberPointer = 0x12;
  ft232r::Image changed = image;
  const std::size_t at = (changed[kSerialNumberPointer] & 0x7Fu) + 2 + 2 * position;
  changed[at] = 0;
  changed[at + 1] = 0;
  const std::uint16_t checksum = ft232r::Checksum(changed);
  changed[0x7E] = static_cast<std::uint8_t>(checksum & 0xFF);
  changed[0x7F] = static_cast<std::uint8_t>(checksum >> 8);
  return changed;
}
