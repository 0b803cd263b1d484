// Hexadecimal digits of a number, as "%0*x" (or "%0*X") would print them: at least `width` digits,
// zero-padded, never cut. Built on std::to_chars, so a program that prints no other number with
// the printf family links none of its code.
#pragma once

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <string>

inline std::string HexDigits(unsigned value, std::size_t width, bool upperCase = false) {
  char digits[sizeof value * 2];
  char* const end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  std::string text(digits, end);
  if (upperCase) std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::toupper(c); });
  if (text.size() < width) text.insert(0, width - text.size(), '0');
  return text;
}
