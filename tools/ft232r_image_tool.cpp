// ft232r-image: checks that an FT232R EEPROM image survives decode and encode unchanged, and
// shows what an update of its serial number, product id or strings would change.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "device/ft232r_image.h"
#include "kesto_version.h"

namespace {

constexpr int kIdentical = 0;
constexpr int kDiffersOrRefused = 1;
constexpr int kUnreadable = 2;

const char kUsage[] =
    "usage: ft232r-image [options] FILE\n"
    "\n"
    "Reads an FT232R EEPROM image ('#' comment lines, then 8 lines of 16 hex bytes), decodes it and\n"
    "encodes it again. Without an update, prints every byte that would differ from the file and exits\n"
    "with 0 when none does, 1 otherwise. With an update, prints the bytes it changes and exits with 0,\n"
    "or prints why it is refused and exits with 1. A file that cannot be read or decoded gives 2.\n"
    "\n"
    "  --serial TEXT        new serial number\n"
    "  --product-id ID      new USB product id (decimal or 0x hex)\n"
    "  --manufacturer TEXT  new manufacturer string\n"
    "  --description TEXT   new product description\n"
    "  --show               print the decoded strings and main fields\n"
    "  --write              write the result back to FILE, keeping its comment lines\n"
    "  --help               print this text\n"
    "  --version            print the version\n";

struct Options {
  std::string file;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> description;
  std::optional<std::uint16_t> productId;
  bool show = false;
  bool write = false;
  bool help = false;
  bool version = false;

  bool HasUpdate() const { return serialNumber || manufacturer || description || productId; }
};

std::optional<std::uint16_t> ParseId(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text.c_str(), &end, 0);
  if (*end != '\0' || value > 0xffff || text.front() == '-') return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Returns what is wrong with the command line, or nothing.
std::string ParseOptions(const std::vector<std::string>& arguments, Options& options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool takesValue = argument == "--serial" || argument == "--product-id" || argument == "--manufacturer" ||
                            argument == "--description";
    if (takesValue && i + 1 == arguments.size()) return argument + " needs a value";
    if (argument == "--help") {
      options.help = true;
    } else if (argument == "--version") {
      options.version = true;
    } else if (argument == "--show") {
      options.show = true;
    } else if (argument == "--write") {
      options.write = true;
    } else if (argument == "--serial") {
      options.serialNumber = arguments[++i];
    } else if (argument == "--manufacturer") {
      options.manufacturer = arguments[++i];
    } else if (argument == "--description") {
      options.description = arguments[++i];
    } else if (argument == "--product-id") {
      options.productId = ParseId(arguments[++i]);
      if (!options.productId) return "\"" + arguments[i] + "\" is not a product id from 0 to 0xffff";
    } else if (argument.starts_with("--")) {
      return "unknown option " + argument;
    } else if (!options.file.empty()) {
      return "only one FILE, not also \"" + argument + "\"";
    } else {
      options.file = argument;
    }
  }
  if (options.file.empty() && !options.help && !options.version) return "no FILE given";
  return {};
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

void Show(const ft232r::Decoded& decoded) {
  const TFT_Program_Data& d = decoded.data;
  const ft232r::Strings& s = decoded.strings;
  std::cout << "Manufacturer:    \"" << s.manufacturer << "\"\n"
            << "ManufacturerId:  \"" << s.manufacturerId << "\"\n"
            << "Description:     \"" << s.description << "\"\n"
            << "SerialNumber:    \"" << s.serialNumber << "\"\n"
            << "VendorID:        " << Hex(d.VendorID, 4) << "\n"
            << "ProductID:       " << Hex(d.ProductID, 4) << "\n"
            << "MaxPower:        " << d.MaxPower << " mA\n"
            << "SelfPowered:     " << d.SelfPowered << "\n"
            << "RemoteWakeup:    " << d.RemoteWakeup << "\n"
            << "USBVersion:      " << Hex(d.USBVersion, 4) << " (enabled " << int(d.USBVersionEnable) << ")\n"
            << "EndpointSize:    " << int(d.EndpointSize) << "\n"
            << "SerNumEnableR:   " << int(d.SerNumEnableR) << "\n"
            << "PullDownEnableR: " << int(d.PullDownEnableR) << "\n"
            << "UseExtOsc:       " << int(d.UseExtOsc) << "\n"
            << "HighDriveIOs:    " << int(d.HighDriveIOs) << "\n"
            << "RIsVCP (D2XX):   " << int(d.RIsVCP) << "\n"
            << "Invert TXD RXD RTS CTS DTR DSR DCD RI: " << int(d.InvertTXD) << ' ' << int(d.InvertRXD) << ' '
            << int(d.InvertRTS) << ' ' << int(d.InvertCTS) << ' ' << int(d.InvertDTR) << ' ' << int(d.InvertDSR) << ' '
            << int(d.InvertDCD) << ' ' << int(d.InvertRI) << "\n"
            << "Cbus0..Cbus4:    " << int(d.Cbus0) << ' ' << int(d.Cbus1) << ' ' << int(d.Cbus2) << ' ' << int(d.Cbus3)
            << ' ' << int(d.Cbus4) << "\n";
}

// Prints "offset: before -> after" for each differing byte; returns how many differ.
int PrintDifferences(const ft232r::Image& before, const ft232r::Image& after) {
  int count = 0;
  for (std::size_t at = 0; at < before.size(); ++at) {
    if (before[at] == after[at]) continue;
    std::cout << Hex(static_cast<unsigned>(at), 2) << ": " << Hex(before[at], 2) << " -> " << Hex(after[at], 2) << "\n";
    ++count;
  }
  return count;
}

// What a caller of the vendor library does: the record with its own text buffers.
struct CallerRecord {
  std::array<char, ft232r::kManufacturerBufferBytes> manufacturer{};
  std::array<char, ft232r::kManufacturerIdBufferBytes> manufacturerId{};
  std::array<char, ft232r::kDescriptionBufferBytes> description{};
  std::array<char, ft232r::kSerialNumberBufferBytes> serialNumber{};
  TFT_Program_Data record{};

  explicit CallerRecord(const ft232r::Decoded& decoded) {
    record.Manufacturer = manufacturer.data();
    record.ManufacturerID = manufacturerId.data();
    record.Description = description.data();
    record.SerialNumber = serialNumber.data();
    ft232r::StoreInRecord(decoded, record);
  }
};

// Decodes the new image again: it must give the record's product id and the strings asked for.
std::string CheckReadBack(const ft232r::Image& image, const TFT_Program_Data& record, const ft232r::Strings& strings) {
  const ft232r::DecodeResult again = ft232r::Decode(image);
  if (again.status != FT_OK) return again.problem;
  const ft232r::Strings& read = again.decoded.strings;
  if (again.decoded.data.ProductID != record.ProductID) return "product id " + Hex(again.decoded.data.ProductID, 4);
  if (read.serialNumber != strings.serialNumber) return "serial number \"" + read.serialNumber + "\"";
  if (read.manufacturer != strings.manufacturer) return "manufacturer \"" + read.manufacturer + "\"";
  if (read.description != strings.description) return "description \"" + read.description + "\"";
  return {};
}

int Run(const Options& options) {
  ft232r::Image image{};
  std::string error;
  std::string comment;
  if (!ft232r::ReadHexImage(options.file, image, error, &comment)) {
    std::cerr << "ft232r-image: " << error << "\n";
    return kUnreadable;
  }
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) {
    std::cerr << "ft232r-image: " << options.file << ": cannot be decoded (status " << decoded.status
              << "): " << decoded.problem << "\n";
    return kUnreadable;
  }
  if (options.show) Show(decoded.decoded);

  CallerRecord caller(decoded.decoded);
  ft232r::Strings strings = ft232r::StringsOfRecord(caller.record);
  if (options.productId) caller.record.ProductID = *options.productId;
  if (options.serialNumber) strings.serialNumber = *options.serialNumber;
  if (options.manufacturer) strings.manufacturer = *options.manufacturer;
  if (options.description) strings.description = *options.description;

  const ft232r::EncodeResult encoded = ft232r::Encode(image, caller.record, strings);
  if (encoded.status != FT_OK) {
    std::cerr << "ft232r-image: refused (status " << encoded.status << "): " << encoded.problem << "\n";
    return kDiffersOrRefused;
  }
  if (std::string doubt = CheckReadBack(encoded.image, caller.record, strings); !doubt.empty()) {
    std::cerr << "ft232r-image: the encoded image does not read back as intended: " << doubt << "\n";
    return kDiffersOrRefused;
  }
  const int differences = PrintDifferences(image, encoded.image);
  if (!options.HasUpdate()) {
    std::cout << (differences == 0 ? "identical after decode and encode\n"
                                   : std::to_string(differences) + " bytes differ after decode and encode\n");
  } else {
    std::cout << differences << " bytes change\n";
  }
  if (options.write && !options.HasUpdate() && differences != 0) {
    std::cerr << "ft232r-image: not written: the image does not survive decode and encode unchanged\n";
    return kDiffersOrRefused;
  }
  if (options.write) {
    if (!ft232r::WriteHexImage(options.file, encoded.image, comment, error)) {
      std::cerr << "ft232r-image: " << error << "\n";
      return kUnreadable;
    }
    std::cout << "written to " << options.file << "\n";
  }
  if (options.HasUpdate()) return kIdentical;
  return differences == 0 ? kIdentical : kDiffersOrRefused;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const std::string problem = ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options);
  if (!problem.empty()) {
    std::cerr << "ft232r-image: " << problem << "\n\n" << kUsage;
    return kUnreadable;
  }
  if (options.help) {
    std::cout << kUsage;
    return kIdentical;
  }
  if (options.version) {
    std::cout << "ft232r-image (KESTO USB Update) " << KESTO_VERSION << "\n";
    return kIdentical;
  }
  return Run(options);
}
