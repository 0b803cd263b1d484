// Conversions between packed device text (two 8-bit characters per 16-bit unit, the earlier in
// the low byte) and display strings with one character per byte. No code page is involved.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Unpacks a packed string; stops after the first unit whose high byte is zero.
std::u16string Str_D7_to_XE7(const std::u16string& S);

// Unpacks a device text buffer up to its first zero byte, never past its capacity.
std::u16string PChar_D7_to_XE7(std::span<const char16_t> S);

// Packs the low bytes of S into the buffer: ceil(n / 2) units are written, a string of odd
// length ends with a zero high byte, one of even length carries no terminator, an empty one
// writes nothing. Units that do not fit the buffer are not written.
void Str_XE7_to_PChar_D7(const std::u16string& S, std::span<char16_t> pS);

// A device text given as UTF-8 (on a command line): each character U+0020..U+00FF becomes the one
// byte the device stores for it, and the length counts characters. Returns what is wrong, naming
// the text as `what` and quoting it (not UTF-8, a control character, a character beyond U+00FF,
// more than maxCharacters), or nothing with the bytes in `bytes`.
std::string DeviceTextOfUtf8(std::string_view utf8, std::string_view what, std::size_t maxCharacters,
                             std::string& bytes);

// The UTF-8 form of an 8-bit device text, each byte being the character U+0000..U+00FF.
std::string Utf8OfDeviceText(std::string_view bytes);

// An 8-bit device text for a message, as the text output shows it: in double quotes, control
// characters as \xNN or \u00NN and inner quotes as \", whole up to the longest device text.
std::string QuotedDeviceText(std::string_view bytes);
