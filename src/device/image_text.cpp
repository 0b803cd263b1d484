#include <string_view>

#include "device/hex_text.h"
#include "device/image_file.h"

namespace ft232r {

std::string HexLines(const Image& image) {
  constexpr std::size_t kBytesPerLine = 16;
  std::string text;
  for (std::size_t at = 0; at < kImageBytes; ++at) {
    text += HexDigits(image[at], 2);
    text += (at % kBytesPerLine == kBytesPerLine - 1) ? '\n' : ' ';
  }
  return text;
}

std::string HexImageText(const Image& image, const std::string& comment) {
  std::string text;
  std::string_view rest = comment;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (!line.starts_with("#")) text += "# ";
    text.append(line).push_back('\n');
  }
  return text + HexLines(image);
}

}  // namespace ft232r
