#include "updater/model_rule.h"

#include <algorithm>

namespace {
char16_t FoldAsciiCase(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }
}  // namespace

std::u16string ModelNameFor(std::uint16_t productId) {
  for (const DeviceModel& model : kDeviceModels) {
    if (model.productId == productId) return std::u16string(model.name);
  }
  return {};
}

bool SameIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
  return std::ranges::equal(a, b, [](char16_t x, char16_t y) { return FoldAsciiCase(x) == FoldAsciiCase(y); });
}

bool ListedAsHeld(std::u16string_view listedSerialNumber, std::u16string_view heldSerialNumber,
                  bool serialNumberEnabled) {
  if (!serialNumberEnabled) return listedSerialNumber.empty();
  // The host's text ends at a character 0, which the EEPROM's decoded text shows as '?'.
  const bool endsAtAZero = heldSerialNumber.size() > listedSerialNumber.size() &&
                           heldSerialNumber[listedSerialNumber.size()] == u'?' &&
                           heldSerialNumber.starts_with(listedSerialNumber);
  return listedSerialNumber == heldSerialNumber || endsAtAZero;
}

bool IsUpdated(std::uint16_t productId, std::u16string_view serialNumber) {
  if (productId != kUpdatedProductId) return false;
  return std::ranges::any_of(kDeviceModels,
                             [&](const DeviceModel& model) { return SameIgnoringAsciiCase(serialNumber, model.name); });
}
