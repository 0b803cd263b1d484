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
  return listedSerialNumber == (serialNumberEnabled ? heldSerialNumber : std::u16string_view());
}

bool IsUpdated(std::uint16_t productId, std::u16string_view serialNumber) {
  if (productId != kUpdatedProductId) return false;
  return std::ranges::any_of(kDeviceModels,
                             [&](const DeviceModel& model) { return SameIgnoringAsciiCase(serialNumber, model.name); });
}
