// UTF-8 for messages and printed output; display strings are UTF-16.
#pragma once

#include <string>
#include <string_view>

std::string ToUtf8(std::u16string_view text);

// A byte sequence that is not UTF-8 becomes U+FFFD.
std::u16string FromUtf8(std::string_view text);
