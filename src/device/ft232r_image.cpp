#include "device/ft232r_image.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "device/hex_text.h"
#include "device/utf8_text.h"

namespace ft232r {

namespace {

// Where things are in the image.
constexpr std::size_t kVendorIdByte = 0x02;
constexpr std::size_t kProductIdByte = 0x04;
constexpr std::size_t kMaxPowerByte = 0x09;
constexpr std::size_t kUsbVersionByte = 0x0c;
constexpr std::size_t kStringAreaBegin = 0x18;
// Three descriptors share 0x18 .. 0x77: the 48 words the vendor library gives the strings.
constexpr std::size_t kDescriptorSpaceEnd = 0x78;
constexpr std::size_t kChecksumByte = 0x7e;
constexpr std::uint8_t kStringDescriptorType = 0x03;
constexpr unsigned kMaxPowerLimit = 500;

std::string Hex(unsigned value, std::size_t digits = 2) { return "0x" + HexDigits(value, digits); }

std::uint16_t WordAt(const Image& image, std::size_t byte) {
  return static_cast<std::uint16_t>(image[byte] | (image[byte + 1] << 8));
}

void PutWord(Image& image, std::size_t byte, std::uint16_t value) {
  image[byte] = static_cast<std::uint8_t>(value & 0xff);
  image[byte + 1] = static_cast<std::uint8_t>(value >> 8);
}

// ---- Fields ----------------------------------------------------------------------------------

struct BitPlace {
  const char* name;
  std::size_t byte;
  unsigned bit;
  unsigned (*value)(const TFT_Program_Data&);
  void (*store)(TFT_Program_Data&, bool);
};

template <auto Member>
unsigned ValueOf(const TFT_Program_Data& data) {
  return data.*Member;
}

template <auto Member>
void StoreBit(TFT_Program_Data& data, bool on) {
  data.*Member = on ? 1 : 0;
}

template <auto Member>
constexpr BitPlace Bit(const char* name, std::size_t byte, unsigned bit) {
  return {name, byte, bit, &ValueOf<Member>, &StoreBit<Member>};
}

#define KESTO_BIT(member, byte, bit) Bit<&TFT_Program_Data::member>(#member, byte, bit)

const BitPlace kBitPlaces[] = {
    KESTO_BIT(UseExtOsc, 0x00, 1),        KESTO_BIT(HighDriveIOs, 0x00, 2),    KESTO_BIT(RIsVCP, 0x00, 3),
    KESTO_BIT(RemoteWakeup, 0x08, 5),     KESTO_BIT(SelfPowered, 0x08, 6),     KESTO_BIT(IsoIn, 0x0a, 0),
    KESTO_BIT(IsoOut, 0x0a, 1),           KESTO_BIT(PullDownEnableR, 0x0a, 2), KESTO_BIT(SerNumEnableR, 0x0a, 3),
    KESTO_BIT(USBVersionEnable, 0x0a, 4), KESTO_BIT(InvertTXD, 0x0b, 0),       KESTO_BIT(InvertRXD, 0x0b, 1),
    KESTO_BIT(InvertRTS, 0x0b, 2),        KESTO_BIT(InvertCTS, 0x0b, 3),       KESTO_BIT(InvertDTR, 0x0b, 4),
    KESTO_BIT(InvertDSR, 0x0b, 5),        KESTO_BIT(InvertDCD, 0x0b, 6),       KESTO_BIT(InvertRI, 0x0b, 7),
};
#undef KESTO_BIT

struct NibblePlace {
  const char* name;
  std::uint8_t TFT_Program_Data::*member;
  std::size_t byte;
  unsigned shift;
};

const NibblePlace kCbusPlaces[] = {
    {"Cbus0", &TFT_Program_Data::Cbus0, 0x14, 0}, {"Cbus1", &TFT_Program_Data::Cbus1, 0x14, 4},
    {"Cbus2", &TFT_Program_Data::Cbus2, 0x15, 0}, {"Cbus3", &TFT_Program_Data::Cbus3, 0x15, 4},
    {"Cbus4", &TFT_Program_Data::Cbus4, 0x16, 0},
};

struct WordPlace {
  std::uint16_t TFT_Program_Data::*member;
  std::size_t byte;
};

const WordPlace kWordPlaces[] = {
    {&TFT_Program_Data::VendorID, kVendorIdByte},
    {&TFT_Program_Data::ProductID, kProductIdByte},
    {&TFT_Program_Data::USBVersion, kUsbVersionByte},
};

// Fields of other chips that have no place in an FT232R image; they decode as 0.
struct UnplacedField {
  const char* name;
  unsigned (*value)(const TFT_Program_Data&);
};

template <auto Member>
constexpr UnplacedField Unplaced(const char* name) {
  return {name, &ValueOf<Member>};
}

#define KESTO_UNPLACED(member) Unplaced<&TFT_Program_Data::member>(#member)

const UnplacedField kUnplacedFields[] = {
    KESTO_UNPLACED(PnP),
    KESTO_UNPLACED(Rev4),
    KESTO_UNPLACED(PullDownEnable),
    KESTO_UNPLACED(SerNumEnable),
    KESTO_UNPLACED(Rev5),
    KESTO_UNPLACED(IsoInA),
    KESTO_UNPLACED(IsoInB),
    KESTO_UNPLACED(IsoOutA),
    KESTO_UNPLACED(IsoOutB),
    KESTO_UNPLACED(PullDownEnable5),
    KESTO_UNPLACED(SerNumEnable5),
    KESTO_UNPLACED(USBVersionEnable5),
    KESTO_UNPLACED(USBVersion5),
    KESTO_UNPLACED(AIsHighCurrent),
    KESTO_UNPLACED(BIsHighCurrent),
    KESTO_UNPLACED(IFAIsFifo),
    KESTO_UNPLACED(IFAIsFifoTar),
    KESTO_UNPLACED(IFAIsFastSer),
    KESTO_UNPLACED(AIsVCP),
    KESTO_UNPLACED(IFBIsFifo),
    KESTO_UNPLACED(IFBIsFifoTar),
    KESTO_UNPLACED(IFBIsFastSer),
    KESTO_UNPLACED(BIsVCP),
};
#undef KESTO_UNPLACED

TFT_Program_Data DecodeFields(const Image& image) {
  TFT_Program_Data data{};
  for (const WordPlace& place : kWordPlaces) data.*place.member = WordAt(image, place.byte);
  data.MaxPower = static_cast<std::uint16_t>(image[kMaxPowerByte] * 2);
  data.EndpointSize = image[0x01];
  for (const BitPlace& place : kBitPlaces) place.store(data, (image[place.byte] >> place.bit) & 1u);
  for (const NibblePlace& place : kCbusPlaces) data.*place.member = (image[place.byte] >> place.shift) & 0x0fu;
  return data;
}

// Writes the fields that differ from the baseline into the image, or says why it cannot.
std::string EncodeFields(const TFT_Program_Data& baseline, const TFT_Program_Data& record, Image& image) {
  for (const UnplacedField& field : kUnplacedFields) {
    if (field.value(record) != field.value(baseline)) {
      return std::string(field.name) + " has no place in an FT232R EEPROM; it must stay " +
             std::to_string(field.value(baseline)) + " (it is " + std::to_string(field.value(record)) + ")";
    }
  }
  if (record.MaxPower != baseline.MaxPower) {
    if (record.MaxPower % 2 != 0 || record.MaxPower > kMaxPowerLimit) {
      return "MaxPower " + std::to_string(record.MaxPower) + " mA cannot be stored: it must be even and at most " +
             std::to_string(kMaxPowerLimit) + " mA";
    }
    image[kMaxPowerByte] = static_cast<std::uint8_t>(record.MaxPower / 2);
  }
  for (const NibblePlace& place : kCbusPlaces) {
    const std::uint8_t value = record.*place.member;
    if (value == baseline.*place.member) continue;
    if (value > 0x0f) return std::string(place.name) + " " + std::to_string(value) + " is above 15";
    const auto mask = static_cast<std::uint8_t>(0x0fu << place.shift);
    image[place.byte] = static_cast<std::uint8_t>((image[place.byte] & ~mask) | (value << place.shift));
  }
  for (const WordPlace& place : kWordPlaces) {
    if (record.*place.member != baseline.*place.member) PutWord(image, place.byte, record.*place.member);
  }
  if (record.EndpointSize != baseline.EndpointSize) image[0x01] = record.EndpointSize;
  for (const BitPlace& place : kBitPlaces) {
    const bool on = place.value(record) != 0;
    if (on == (place.value(baseline) != 0)) continue;
    const auto mask = static_cast<std::uint8_t>(1u << place.bit);
    image[place.byte] = static_cast<std::uint8_t>(on ? image[place.byte] | mask : image[place.byte] & ~mask);
  }
  return {};
}

// ---- String descriptors -----------------------------------------------------------------------

struct StringSlot {
  const char* name;
  std::string Strings::*member;
  std::size_t bufferBytes;
  std::size_t tableByte;  // offset byte; the length byte follows
};

const StringSlot kStringSlots[] = {
    {"manufacturer", &Strings::manufacturer, kManufacturerBufferBytes, 0x0e},
    {"description", &Strings::description, kDescriptionBufferBytes, 0x10},
    {"serial number", &Strings::serialNumber, kSerialNumberBufferBytes, 0x12},
};
constexpr std::size_t kStringCount = std::size(kStringSlots);

struct Descriptor {
  std::size_t address = 0;
  std::size_t length = 0;
  std::size_t End() const { return address + length; }
};

using Descriptors = std::array<Descriptor, kStringCount>;

Descriptor DescriptorOf(const Image& image, const StringSlot& slot) {
  return {static_cast<std::size_t>(image[slot.tableByte] & 0x7fu), image[slot.tableByte + 1]};
}

std::string CheckDescriptor(const Image& image, const StringSlot& slot, const Descriptor& descriptor) {
  const std::string what = std::string("the ") + slot.name + " string descriptor";
  if (descriptor.length < 2 || descriptor.length % 2 != 0) {
    return what + " has length " + std::to_string(descriptor.length) + "; it must be even and at least 2";
  }
  if (descriptor.address < kStringAreaBegin) {
    return what + " starts at " + Hex(descriptor.address) + ", inside the configuration bytes";
  }
  if (descriptor.End() > kChecksumByte) {
    return what + " at " + Hex(descriptor.address) + " with length " + std::to_string(descriptor.length) +
           " runs into the checksum word or past the image";
  }
  if (image[descriptor.address] != descriptor.length) {
    return what + " at " + Hex(descriptor.address) + " says length " + std::to_string(image[descriptor.address]) +
           " but its table entry says " + std::to_string(descriptor.length);
  }
  if (image[descriptor.address + 1] != kStringDescriptorType) {
    return what + " at " + Hex(descriptor.address) + " has type " + Hex(image[descriptor.address + 1]) +
           " instead of 0x03";
  }
  return {};
}

std::string ReadDescriptors(const Image& image, Descriptors& descriptors) {
  for (std::size_t i = 0; i < kStringCount; ++i) {
    descriptors[i] = DescriptorOf(image, kStringSlots[i]);
    if (std::string problem = CheckDescriptor(image, kStringSlots[i], descriptors[i]); !problem.empty()) {
      return problem;
    }
  }
  for (std::size_t i = 0; i < kStringCount; ++i) {
    for (std::size_t j = i + 1; j < kStringCount; ++j) {
      if (descriptors[i].address < descriptors[j].End() && descriptors[j].address < descriptors[i].End()) {
        return std::string("the ") + kStringSlots[i].name + " and " + kStringSlots[j].name +
               " string descriptors overlap";
      }
    }
  }
  return {};
}

struct SerialNumberRoom {
  std::size_t bytes = 0;      // the most the serial number's descriptor may take
  std::size_t keptAfter = 0;  // when bytes after the descriptors limit it: how many (to the last non-zero one)
};

// A serial number that grows by n bytes moves every byte after its descriptor by n (LayOutStrings):
// the last descriptor must still end by 0x77, and the last non-zero byte after the serial number's
// descriptor must stay before the checksum word.
SerialNumberRoom RoomOf(const Image& image) {
  Descriptors descriptors{};
  ReadDescriptors(image, descriptors);
  std::size_t lastEnd = 0;
  for (const Descriptor& descriptor : descriptors) lastEnd = std::max(lastEnd, descriptor.End());
  const Descriptor& serialNumber = descriptors[kStringCount - 1];
  std::size_t dataEnd = serialNumber.End();
  for (std::size_t at = serialNumber.End(); at < kChecksumByte; ++at) {
    if (image[at] != 0) dataEnd = at + 1;
  }
  const std::size_t byDescriptors = kDescriptorSpaceEnd > lastEnd ? kDescriptorSpaceEnd - lastEnd : 0;
  const std::size_t byKeptBytes = kChecksumByte - dataEnd;
  SerialNumberRoom room{serialNumber.length + std::min(byDescriptors, byKeptBytes), 0};
  if (byKeptBytes < byDescriptors) room.keptAfter = dataEnd - lastEnd;
  return room;
}

// The 8-bit form a caller sees: a character that has no 8-bit form (or is 0) shows as '?', and
// the text is cut to what the caller's buffer holds.
std::string TextOf(const Image& image, const Descriptor& descriptor, std::size_t bufferBytes) {
  std::string text;
  for (std::size_t at = descriptor.address + 2; at < descriptor.End() && text.size() + 1 < bufferBytes; at += 2) {
    const unsigned unit = WordAt(image, at);
    text.push_back(unit == 0 || unit > 0xff ? '?' : static_cast<char>(unit));
  }
  return text;
}

std::string SerialPrefix(const std::string& serialNumber) {
  return serialNumber.size() < 2 ? std::string() : serialNumber.substr(0, 2);
}

std::vector<std::uint8_t> DescriptorBytes(const std::string& text) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(2 + 2 * text.size()), kStringDescriptorType};
  for (char c : text) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  return bytes;
}

// A device text (one 8-bit character per byte) in a message: quoted, its control characters escaped.
std::string QuotedText(const std::string& bytes) {
  std::string text;
  for (char byte : bytes) text += utf8::Encode(static_cast<unsigned char>(byte));
  return utf8::Quoted(text, 64);
}

std::string CheckChangedText(const StringSlot& slot, const std::string& text) {
  const std::size_t limit = slot.bufferBytes - 1;
  if (text.size() > limit) {
    return std::string("the ") + slot.name + " " + QuotedText(text) + " has " + std::to_string(text.size()) +
           " characters; at most " + std::to_string(limit) + " fit";
  }
  if (text.find('\0') != std::string::npos) {
    return std::string("the ") + slot.name + " contains a character 0";
  }
  return {};
}

// Rebuilds the string area from the first descriptor to the checksum word: each descriptor
// keeps its place in the order, what lies between and after them (factory bytes) moves with the
// descriptor before it, zeros fill in at the end.
std::string LayOutStrings(const Descriptors& original, const std::array<std::vector<std::uint8_t>, kStringCount>& bytes,
                          Image& image) {
  std::array<std::size_t, kStringCount> order{};
  for (std::size_t i = 0; i < kStringCount; ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return original[a].address < original[b].address; });

  const std::size_t begin = original[order.front()].address;
  std::vector<std::uint8_t> area;
  Descriptors placed{};
  for (std::size_t n = 0; n < kStringCount; ++n) {
    const std::size_t i = order[n];
    placed[i] = {begin + area.size(), bytes[i].size()};
    area.insert(area.end(), bytes[i].begin(), bytes[i].end());
    const std::size_t followingEnd = n + 1 < kStringCount ? original[order[n + 1]].address : kChecksumByte;
    area.insert(area.end(), image.begin() + static_cast<std::ptrdiff_t>(original[i].End()),
                image.begin() + static_cast<std::ptrdiff_t>(followingEnd));
  }
  const Descriptor& last = placed[order.back()];
  if (last.End() > kDescriptorSpaceEnd) {
    return "the three string descriptors need " + std::to_string(last.End() - kStringAreaBegin) + " bytes from " +
           Hex(kStringAreaBegin) + "; only " + std::to_string(kDescriptorSpaceEnd - kStringAreaBegin) +
           " bytes of descriptor space exist";
  }
  const std::size_t room = kChecksumByte - begin;
  if (area.size() > room) {
    const bool dataPushedOut = std::any_of(area.begin() + static_cast<std::ptrdiff_t>(room), area.end(),
                                           [](std::uint8_t byte) { return byte != 0; });
    if (dataPushedOut) {
      return "the bytes after the string descriptors would be pushed into the checksum word";
    }
  }
  area.resize(room, 0);
  std::copy(area.begin(), area.end(), image.begin() + static_cast<std::ptrdiff_t>(begin));
  for (std::size_t i = 0; i < kStringCount; ++i) {
    const std::size_t tableByte = kStringSlots[i].tableByte;
    if (placed[i].address != original[i].address) {
      image[tableByte] = static_cast<std::uint8_t>((image[tableByte] & 0x80u) | placed[i].address);
    }
    image[tableByte + 1] = static_cast<std::uint8_t>(placed[i].length);
  }
  return {};
}

std::string EncodeStrings(const Image& readFrom, const Strings& baseline, const Strings& strings, Image& image) {
  if (strings.manufacturerId != baseline.manufacturerId &&
      strings.manufacturerId != SerialPrefix(strings.serialNumber)) {
    return "the manufacturer id " + QuotedText(strings.manufacturerId) +
           " has no place in an FT232R EEPROM; it must be the first two characters of the serial number";
  }
  Descriptors original{};
  ReadDescriptors(readFrom, original);  // checked by the decode of readFrom
  std::array<std::vector<std::uint8_t>, kStringCount> bytes;
  bool anyChanged = false;
  for (std::size_t i = 0; i < kStringCount; ++i) {
    const StringSlot& slot = kStringSlots[i];
    const std::string& text = strings.*slot.member;
    if (text == baseline.*slot.member) {
      const auto from = readFrom.begin() + static_cast<std::ptrdiff_t>(original[i].address);
      bytes[i].assign(from, from + static_cast<std::ptrdiff_t>(original[i].length));
      continue;
    }
    if (std::string problem = CheckChangedText(slot, text); !problem.empty()) return problem;
    bytes[i] = DescriptorBytes(text);
    anyChanged = true;
  }
  const bool onlySerialNumber =
      strings.manufacturer == baseline.manufacturer && strings.description == baseline.description;
  if (anyChanged && onlySerialNumber) {
    if (std::string problem = SerialNumberFitProblem(readFrom, bytes[kStringCount - 1].size()); !problem.empty()) {
      return "the serial number " + QuotedText(strings.serialNumber) + " does not fit: " + problem;
    }
  }
  return anyChanged ? LayOutStrings(original, bytes, image) : std::string();
}

bool IsBlank(const Image& image) {
  const auto all = [&](std::uint8_t value) {
    return std::all_of(image.begin(), image.end(), [=](std::uint8_t byte) { return byte == value; });
  };
  return all(0xff) || all(0x00);
}

void CopyText(const std::string& text, char* buffer) {
  if (buffer == nullptr) return;
  std::copy(text.begin(), text.end(), buffer);
  buffer[text.size()] = '\0';
}

std::string TextAt(const char* buffer, std::size_t bufferBytes) {
  if (buffer == nullptr) return {};
  std::size_t length = 0;
  while (length < bufferBytes && buffer[length] != '\0') ++length;
  return {buffer, length};
}

}  // namespace

std::uint16_t Checksum(const Image& image) {
  std::uint16_t checksum = 0xaaaa;
  for (std::size_t byte = 0; byte < kChecksumByte; byte += 2) {
    checksum ^= WordAt(image, byte);
    checksum = static_cast<std::uint16_t>((checksum << 1) | (checksum >> 15));
  }
  return checksum;
}

std::vector<std::uint16_t> WordsToWrite(const Image& held, const Image& wanted) {
  std::vector<std::uint16_t> words;
  for (std::size_t even = 0; even < kImageBytes; even += 4) {
    const auto pair = held.begin() + static_cast<std::ptrdiff_t>(even);
    if (std::equal(pair, pair + 4, wanted.begin() + static_cast<std::ptrdiff_t>(even))) continue;
    words.push_back(static_cast<std::uint16_t>(even / 2));
    words.push_back(static_cast<std::uint16_t>(even / 2 + 1));
  }
  return words;
}

std::size_t SerialNumberDescriptorRoom(const Image& image) { return RoomOf(image).bytes; }

std::string SerialNumberFitProblem(const Image& image, std::size_t needed) {
  const SerialNumberRoom room = RoomOf(image);
  if (needed <= room.bytes) return {};
  const std::string beside =
      room.keptAfter == 0 ? "the manufacturer and the description"
                          : "the manufacturer, the description and the " + std::to_string(room.keptAfter) +
                                " bytes kept after the strings (up to the checksum word at " + Hex(kChecksumByte) + ")";
  return "as its serial number it needs " + std::to_string(needed) + " bytes, and beside " + beside + " only " +
         std::to_string(room.bytes) + " bytes are free";
}

DecodeResult Decode(const Image& image) {
  DecodeResult result;
  if (IsBlank(image)) {
    result.status = FT_EEPROM_NOT_PROGRAMMED;
    result.problem = "the EEPROM is blank (all bytes " + Hex(image[0]) + ")";
    return result;
  }
  const std::uint16_t stored = WordAt(image, kChecksumByte);
  const std::uint16_t computed = Checksum(image);
  if (stored != computed) {
    result.status = FT_EEPROM_READ_FAILED;
    result.problem = "the checksum is " + Hex(stored, 4) + " but the contents give " + Hex(computed, 4);
    return result;
  }
  Descriptors descriptors{};
  if (std::string problem = ReadDescriptors(image, descriptors); !problem.empty()) {
    result.status = FT_EEPROM_READ_FAILED;
    result.problem = problem;
    return result;
  }
  result.decoded.data = DecodeFields(image);
  for (std::size_t i = 0; i < kStringCount; ++i) {
    result.decoded.strings.*kStringSlots[i].member = TextOf(image, descriptors[i], kStringSlots[i].bufferBytes);
  }
  result.decoded.strings.manufacturerId = SerialPrefix(result.decoded.strings.serialNumber);
  return result;
}

std::string WholeSerialNumber(const Image& image) {
  Descriptors descriptors{};
  if (!ReadDescriptors(image, descriptors).empty()) return {};
  return TextOf(image, descriptors[kStringCount - 1], kImageBytes);
}

EncodeResult Encode(const Image& readFrom, const TFT_Program_Data& record, const Strings& strings) {
  EncodeResult result;
  result.image = readFrom;
  const DecodeResult baseline = Decode(readFrom);
  if (baseline.status != FT_OK) {
    result.status = baseline.status;
    result.problem = "the image the record was read from cannot be decoded: " + baseline.problem;
    return result;
  }
  Image image = readFrom;
  std::string problem = EncodeFields(baseline.decoded.data, record, image);
  if (problem.empty()) problem = EncodeStrings(readFrom, baseline.decoded.strings, strings, image);
  if (!problem.empty()) {
    result.status = FT_INVALID_PARAMETER;
    result.problem = problem;
    return result;
  }
  PutWord(image, kChecksumByte, Checksum(image));
  result.image = image;
  return result;
}

void StoreInRecord(const Decoded& decoded, TFT_Program_Data& record) {
  TFT_Program_Data data = decoded.data;
  data.Signature1 = record.Signature1;
  data.Signature2 = record.Signature2;
  data.Version = record.Version;
  data.Manufacturer = record.Manufacturer;
  data.ManufacturerID = record.ManufacturerID;
  data.Description = record.Description;
  data.SerialNumber = record.SerialNumber;
  record = data;
  CopyText(decoded.strings.manufacturer.substr(0, kManufacturerBufferBytes - 1), record.Manufacturer);
  CopyText(decoded.strings.manufacturerId.substr(0, kManufacturerIdBufferBytes - 1), record.ManufacturerID);
  CopyText(decoded.strings.description.substr(0, kDescriptionBufferBytes - 1), record.Description);
  CopyText(decoded.strings.serialNumber.substr(0, kSerialNumberBufferBytes - 1), record.SerialNumber);
}

Strings StringsOfRecord(const TFT_Program_Data& record) {
  Strings strings;
  strings.manufacturer = TextAt(record.Manufacturer, kManufacturerBufferBytes);
  strings.manufacturerId = TextAt(record.ManufacturerID, kManufacturerIdBufferBytes);
  strings.description = TextAt(record.Description, kDescriptionBufferBytes);
  strings.serialNumber = TextAt(record.SerialNumber, kSerialNumberBufferBytes);
  return strings;
}

}  // namespace ft232r
