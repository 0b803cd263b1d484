// The text file format of FT232R EEPROM images: '#' comment lines, then 8 lines of 16 hex bytes.
// Forming the text (image_text.cpp) is apart from reading and writing files (image_file.cpp), so
// that a program which only forms the text links no file stream code.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "device/ft232r_image.h"

namespace ft232r {

// An image file is a few hundred bytes of text; reading stops at these bounds.
inline constexpr std::size_t kMaxHexFileBytes = 64 * 1024;
inline constexpr std::size_t kMaxHexLineBytes = 1024;

// A read error names the file and, for what is wrong inside it, the line; it quotes at most a
// short, escaped excerpt of the file. A folder, anything else that is not a regular file (a FIFO, a
// device: refused without waiting on it), an empty file, one beyond the bounds and one that cannot
// be opened (with the system's reason) are told apart. A UTF-8 byte-order mark at the start is
// taken as the start of the file; a UTF-16 one is named. `comment`, when given, receives the
// comment lines byte for byte as read (a carriage return too), each ending in a newline.
bool ReadHexImage(const std::filesystem::path& file, Image& image, std::string& error, std::string* comment = nullptr);
// Writes the comment lines (a line without a leading '#' gets "# ") and the 8 data lines, whole
// or not at all: on failure the file is as it was and the error gives the system's reason.
bool WriteHexImage(const std::filesystem::path& file, const Image& image, const std::string& comment,
                   std::string& error);

// The 8 data lines of the file format.
std::string HexLines(const Image& image);

// The whole text of an image file: the comment lines as WriteHexImage writes them, then the data.
std::string HexImageText(const Image& image, const std::string& comment);

}  // namespace ft232r
