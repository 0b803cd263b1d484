// Lossless codec for the 128-byte user EEPROM of an FT232R / FT245R.
//
// Decode turns an image into the program-data record and its four strings. Encode writes a
// record back into the image it was read from, changing only the bytes of fields whose values
// changed, and recomputes the checksum; what it cannot encode exactly is refused.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "device/ftd2xx.h"

namespace ft232r {

inline constexpr std::size_t kImageBytes = 128;
using Image = std::array<std::uint8_t, kImageBytes>;

// The caller's buffer sizes the vendor documents, terminating zero included.
inline constexpr std::size_t kManufacturerBufferBytes = 32;
inline constexpr std::size_t kManufacturerIdBufferBytes = 16;
inline constexpr std::size_t kDescriptionBufferBytes = 64;
inline constexpr std::size_t kSerialNumberBufferBytes = 16;

// 8-bit strings, one byte per character (a descriptor character above 0xFF cannot be shown).
struct Strings {
  std::string manufacturer;
  std::string manufacturerId;
  std::string description;
  std::string serialNumber;
  bool operator==(const Strings&) const = default;
};

struct Decoded {
  TFT_Program_Data data{};  // the four text addresses are null
  Strings strings;
};

struct DecodeResult {
  FT_STATUS status = FT_OK;  // FT_EEPROM_NOT_PROGRAMMED for a blank part, FT_EEPROM_READ_FAILED for a bad image
  std::string problem;       // what is wrong, for people
  Decoded decoded;
};

struct EncodeResult {
  FT_STATUS status = FT_OK;  // FT_INVALID_PARAMETER when the record cannot be encoded
  std::string problem;
  Image image{};  // only meaningful with FT_OK
};

// Word 0x3f: 0xAAAA, then for each word 0x00..0x3e xor it in and rotate left by one.
std::uint16_t Checksum(const Image& image);

// The words that writing `wanted` over `held` (what the chip holds) sends, in the order they go:
// each pair of words (0-1, 2-3, ...) in which the two differ, whole and even word first, since the
// chip keeps an even word only once the odd one after it is written; pairs in word order, so the
// checksum's pair (0x3e-0x3f) comes last. The order cannot make a cut-off write safer: the
// checksum covers every other word, so an EEPROM holding some of the new pairs and not others fails
// it (save by coincidence) whichever pair came first, the checksum's or not, and the chip
// then enumerates with its built-in identity. The time in which a cut-off write breaks a unit runs
// from the first pair the chip keeps to the last, and only fewer pairs, sent back to back, shorten
// it. Word order is the order of every writer (an update through the libftdi backend or the
// emulated device library, restore word by word), so a write cut off after N words has written the
// same words whichever made it.
std::vector<std::uint16_t> WordsToWrite(const Image& held, const Image& wanted);

// A descriptor's offset byte is read without its bit 7. A descriptor is refused when it lies
// outside 0x18..0x7d, its length is odd or below 2, its length byte or type byte (0x03) disagree
// with the table, or it overlaps another one. Strings are cut to the caller's buffer sizes; a
// character that has no 8-bit form, or is 0, reads as '?'. The manufacturer id is the serial
// number's first two characters.
DecodeResult Decode(const Image& image);

// The serial number as the image holds it, not cut to the caller's buffer ('?' as in Decode);
// empty when its string descriptors do not decode.
std::string WholeSerialNumber(const Image& image);

// Encodes record + strings into readFrom. Unchanged fields keep their bytes exactly; a string
// equal to its decoded form keeps its descriptor bytes. A changed string re-lays out the string
// area: descriptors keep their order in memory, the first keeps its address, and every byte
// between or after them moves with the descriptor before it (zeros fill in at the end). Offset
// bytes that change keep their bit 7 as read. Refused (FT_INVALID_PARAMETER, readFrom returned
// as it was): strings longer than the caller's buffers or holding a character 0, strings that do
// not fit by the rule below, changed fields that have no place
// in an FT232R image, an odd MaxPower or one above 500 mA, a Cbus value above 15, a manufacturer
// id that is neither the decoded one nor the new serial number's first two characters.
EncodeResult Encode(const Image& readFrom, const TFT_Program_Data& record, const Strings& strings);

// What fits, the one rule of Encode and so of everything that writes through it (the update and its
// dry runs, ft232r-image, the libftdi backend, the emulated libraries):
//   - the three string descriptors lie within 0x18..0x77, the 48 words FTDI's library gives the
//     strings (FT_EE_Program refuses longer ones; the chip itself reads them by their offsets);
//   - the bytes after them up to the checksum word (the user area: factory data, the 02 03 marker)
//     are kept and move with the descriptor before them, so a non-zero one must not be pushed into
//     the checksum word at 0x7e.
// The bytes a new serial number's descriptor may take (2 bytes plus 2 per character) in this
// decodable image when the other two strings stay as they are.
std::size_t SerialNumberDescriptorRoom(const Image& image);

// Empty when a serial number descriptor of `needed` bytes fits; otherwise the rule in words: "as its
// serial number it needs 20 bytes, and beside the manufacturer and the description only 18 bytes
// are free" (naming the bytes kept after the strings where they take the room).
std::string SerialNumberFitProblem(const Image& image, std::size_t needed);

// Copies the decoded fields into a caller's record (its Signature1, Signature2, Version and text
// addresses stay as they are) and the strings into the buffers its addresses point at.
void StoreInRecord(const Decoded& decoded, TFT_Program_Data& record);

// Reads the strings a caller's record points at, each at most its documented buffer size.
Strings StringsOfRecord(const TFT_Program_Data& record);

// What a caller of the vendor library keeps: the record with text buffers of the documented sizes,
// filled from a decoded image.
struct CallerRecord {
  std::array<char, kManufacturerBufferBytes> manufacturer{};
  std::array<char, kManufacturerIdBufferBytes> manufacturerId{};
  std::array<char, kDescriptionBufferBytes> description{};
  std::array<char, kSerialNumberBufferBytes> serialNumber{};
  TFT_Program_Data record{};

  explicit CallerRecord(const Decoded& decoded) {
    record.Manufacturer = manufacturer.data();
    record.ManufacturerID = manufacturerId.data();
    record.Description = description.data();
    record.SerialNumber = serialNumber.data();
    StoreInRecord(decoded, record);
  }
  CallerRecord(const CallerRecord&) = delete;
  CallerRecord& operator=(const CallerRecord&) = delete;
};

}  // namespace ft232r
