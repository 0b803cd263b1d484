#include "updater/device_text.h"

namespace {
char16_t LowByte(char16_t unit) { return unit & 0xFF; }
char16_t HighByte(char16_t unit) { return unit >> 8; }
}  // namespace

std::u16string Str_D7_to_XE7(const std::u16string& S) {
  std::u16string result;
  for (char16_t unit : S) {
    result.push_back(LowByte(unit));
    if (HighByte(unit) == 0) break;
    result.push_back(HighByte(unit));
  }
  return result;
}

std::u16string PChar_D7_to_XE7(std::span<const char16_t> S) {
  std::u16string result;
  for (char16_t unit : S) {
    if (LowByte(unit) == 0) break;
    result.push_back(LowByte(unit));
    if (HighByte(unit) == 0) break;
    result.push_back(HighByte(unit));
  }
  return result;
}

void Str_XE7_to_PChar_D7(const std::u16string& S, std::span<char16_t> pS) {
  const std::size_t units = (S.size() + 1) / 2;
  for (std::size_t k = 0; k < units && k < pS.size(); ++k) {
    const char16_t low = LowByte(S[2 * k]);
    const char16_t high = 2 * k + 1 < S.size() ? LowByte(S[2 * k + 1]) : 0;
    pS[k] = static_cast<char16_t>(low | (high << 8));
  }
}
