// The codec's promises for any 128-byte image: decode either fails with a read status or gives a
// record that encodes back to the very same image (also through a caller's text buffers); an
// update of the product id and serial number (taken from the bytes after the image) is either
// refused with the image returned as it was, or decodes back to what was asked, with every other
// field and the bytes outside the string area untouched.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "device/ft232r_image.h"
#include "fuzz_check.h"

namespace {

using ft232r::Image;

bool SameFieldsBesidesProductId(TFT_Program_Data a, TFT_Program_Data b) {
  a.ProductID = b.ProductID = 0;
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// The bytes no string change may touch: everything before the string table but the product id,
// and the Cbus bytes after it.
bool SameOutsideStringArea(const Image& a, const Image& b) {
  for (std::size_t at = 0; at < 0x18; ++at) {
    const bool productId = at == 0x04 || at == 0x05;
    const bool stringTable = at >= 0x0e && at <= 0x13;
    if (!productId && !stringTable && a[at] != b[at]) return false;
  }
  return true;
}

void CheckUnchangedRecord(const Image& image, const ft232r::Decoded& decoded) {
  const ft232r::EncodeResult again = ft232r::Encode(image, decoded.data, decoded.strings);
  KESTO_FUZZ_CHECK(again.status == FT_OK);
  KESTO_FUZZ_CHECK(again.image == image);

  const ft232r::CallerRecord caller(decoded);
  const ft232r::EncodeResult throughBuffers =
      ft232r::Encode(image, caller.record, ft232r::StringsOfRecord(caller.record));
  KESTO_FUZZ_CHECK(throughBuffers.status == FT_OK);
  KESTO_FUZZ_CHECK(throughBuffers.image == image);
}

void CheckUpdate(const Image& image, const ft232r::Decoded& decoded, const std::uint8_t* update, std::size_t size) {
  if (size < 2) return;
  TFT_Program_Data record = decoded.data;
  record.ProductID = static_cast<std::uint16_t>(update[0] | (update[1] << 8));
  ft232r::Strings strings = decoded.strings;
  strings.serialNumber.assign(reinterpret_cast<const char*>(update + 2), size - 2);
  strings.manufacturerId = strings.serialNumber.size() < 2 ? std::string() : strings.serialNumber.substr(0, 2);

  const ft232r::EncodeResult updated = ft232r::Encode(image, record, strings);
  if (updated.status != FT_OK) {
    KESTO_FUZZ_CHECK(updated.status == FT_INVALID_PARAMETER);
    KESTO_FUZZ_CHECK(updated.image == image);
    KESTO_FUZZ_CHECK(!updated.problem.empty());
    return;
  }
  const ft232r::DecodeResult back = ft232r::Decode(updated.image);
  KESTO_FUZZ_CHECK(back.status == FT_OK);
  KESTO_FUZZ_CHECK(back.decoded.data.ProductID == record.ProductID);
  KESTO_FUZZ_CHECK(back.decoded.strings.serialNumber == strings.serialNumber);
  KESTO_FUZZ_CHECK(back.decoded.strings.manufacturer == decoded.strings.manufacturer);
  KESTO_FUZZ_CHECK(back.decoded.strings.description == decoded.strings.description);
  KESTO_FUZZ_CHECK(SameFieldsBesidesProductId(back.decoded.data, decoded.data));
  KESTO_FUZZ_CHECK(SameOutsideStringArea(updated.image, image));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < ft232r::kImageBytes) return -1;
  Image image{};
  std::memcpy(image.data(), data, image.size());
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) {
    KESTO_FUZZ_CHECK(decoded.status == FT_EEPROM_READ_FAILED || decoded.status == FT_EEPROM_NOT_PROGRAMMED);
    KESTO_FUZZ_CHECK(!decoded.problem.empty());
    const ft232r::EncodeResult refused = ft232r::Encode(image, decoded.decoded.data, decoded.decoded.strings);
    KESTO_FUZZ_CHECK(refused.status == decoded.status);
    KESTO_FUZZ_CHECK(refused.image == image);
    return 0;
  }
  CheckUnchangedRecord(image, decoded.decoded);
  CheckUpdate(image, decoded.decoded, data + image.size(), size - image.size());
  return 0;
}
