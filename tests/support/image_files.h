// EEPROM image files in tests: read, decoded and given another identity, failing the test when
// a file or image is not what it should be.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "device/ft232r_image.h"

std::string FileText(const std::filesystem::path& file);
ft232r::Image ImageOf(const std::filesystem::path& file);
ft232r::Decoded DecodedOrFail(const ft232r::Image& image);
// The image with another product id and serial number, every other byte as the part had it.
ft232r::Image WithIdentity(const ft232r::Image& image, std::uint16_t productId, const std::string& serialNumber);
// The image with another product id and a serial number longer than the 15 characters Encode
// writes, laid out by hand: its descriptor grows in place, the bytes after it move along.
ft232r::Image WithLongSerialNumber(const ft232r::Image& image, std::uint16_t productId,
                                   const std::string& serialNumber);
// The image with "serial number enabled" off: the chip then enumerates without a serial number.
ft232r::Image WithSerialNumberDisabled(const ft232r::Image& image);
// The image whose serial number's character at `position` is 0 (no encoder writes one: a
// corrupted or hand-made EEPROM), with its checksum made right.
ft232r::Image WithZeroInSerialNumber(const ft232r::Image& image, std::size_t position);
