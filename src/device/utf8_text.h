// UTF-8 as the program meets it in files and on command lines: checked character by character,
// and quoted in messages so that no control byte or stray byte reaches a terminal as it is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace utf8 {

// The length of the well-formed UTF-8 sequence at `at` (1 to 4) with its character in
// `character`; 0 for a byte that starts no such sequence (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, cut short).
std::size_t DecodeAt(std::string_view text, std::size_t at, char32_t& character);

// The UTF-8 form of a character up to U+10FFFF.
std::string Encode(char32_t character);

// The text in double quotes for a message: printable characters as they are, '"' and '\' with a
// backslash, control characters as \xNN (C1 controls as \u0080 .. \u009f), bytes that are not
// UTF-8 as \xNN; cut after `maxCharacters` characters with "..." and the whole length in bytes.
std::string Quoted(std::string_view text, std::size_t maxCharacters = 40);

// UTF-16 display text as UTF-8 for messages and output; an unpaired surrogate becomes U+FFFD.
std::string FromUtf16(std::u16string_view text);

// UTF-8 as UTF-16 display text; a byte that starts no well-formed sequence becomes U+FFFD.
std::u16string ToUtf16(std::string_view text);

}  // namespace utf8
