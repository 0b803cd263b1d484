// ft232r-image: checks that an FT232R EEPROM image survives decode and encode unchanged, and
// shows what an update of its serial number, product id or strings would change.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/program_output.h"
#include "device/utf8_text.h"
#include "kesto_version.h"
#include "updater/cli/usage_words.h"
#include "updater/device_text.h"

#ifndef _WIN32
#include <csignal>
#endif

namespace {

constexpr int kIdentical = 0;
constexpr int kFailure = 1;  // bytes differ, the update is refused, or FILE cannot be read or written
constexpr int kUsage = 2;

const char kDescription[] =
    "Reads an FT232R EEPROM image ('#' comment lines, then 8 lines of 16 hex bytes), decodes it and\n"
    "encodes it again. Without an update, prints every byte that would differ from the file. With an\n"
    "update, prints the bytes it changes, or why it is refused.\n"
    "\n"
    "Texts are UTF-8; each character from U+0020 to U+00FF is stored as one byte, lengths count\n"
    "characters, other characters and control characters are refused. A FILE that starts with '-'\n"
    "follows '--'; standard input ('-') is not read.\n"
    "\n"
    "Examples:\n"
    "  ft232r-image --show device.hex\n"
    "  ft232r-image --serial KESTO-LAB --product-id 0x6001 --write device.hex\n"
    "\n"
    "Exit status:\n"
    "  0    success: identical after decode and encode; or the update is possible (and written with\n"
    "       --write)\n"
    "  1    failure: bytes differ after decode and encode, the update is refused, FILE cannot be\n"
    "       read, decoded or written (it is left as it was), or the output cannot be written\n"
    "  2    wrong usage: an unknown option, no FILE, a wrong value (a text the device cannot hold too)\n"
    "  130  interrupted: Ctrl-C ended it (as a shell reports it); FILE is written whole or not at all\n";

struct Options {
  std::string file;
  std::optional<std::string> serialNumber;
  std::optional<std::string> manufacturer;
  std::optional<std::string> description;
  std::optional<std::uint16_t> productId;
  bool show = false;
  bool write = false;

  bool HasUpdate() const { return serialNumber || manufacturer || description || productId; }
};

// Decimal without leading zeros, or 0x followed by hex digits; at most 0xffff.
std::optional<std::uint16_t> ParseId(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  } else if (text.size() > 1 && text.front() == '0') {
    return std::nullopt;
  }
  if (text.empty() || !std::isxdigit(static_cast<unsigned char>(text.front()))) return std::nullopt;
  unsigned value = 0;
  const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (failure != std::errc{} || end != text.data() + text.size() || value > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The device text an argument gives, or why it cannot be one.
std::string TakeText(std::optional<std::string>& text, const char* what, std::size_t bufferBytes) {
  if (!text) return {};
  std::string bytes;
  if (std::string problem = DeviceTextOfUtf8(*text, what, bufferBytes - 1, bytes); !problem.empty()) return problem;
  text = bytes;
  return {};
}

struct CommandLine {
  CLI::App app{"", "ft232r-image"};
  usage::ValueWords values;
  std::string productId;
  Options options;

  CommandLine() {
    app.allow_windows_style_options(false);
    app.allow_extras();  // named by Leftover, as an unknown option
    app.set_help_flag("-h,--help", "print this text and exit");
    app.set_version_flag("--version", KESTO_VERSION_LINE("ft232r-image"), "print the version and exit");
    values.Text(app.add_option("--serial", options.serialNumber, "new serial number (at most 15 characters)"),
                "a serial number, such as KESTO-LAB");
    values.Text(app.add_option("--product-id", productId,
                               "new USB product id: decimal without leading zeros, or hex after 0x (0x6001)"),
                "a product id, such as 0x6001");
    values.Text(
        app.add_option("--manufacturer", options.manufacturer, "new manufacturer string (at most 31 characters)"),
        "a manufacturer, such as KESTO");
    values.Text(app.add_option("--description", options.description, "new product description (at most 63 characters)"),
                "a description, such as \"KESTO USB Interface\"");
    app.add_flag("--show", options.show, "print the decoded strings and main fields");
    app.add_flag("--write", options.write, "write the result back to FILE, keeping its comment lines");
    app.add_option("FILE", options.file, "the image file")->required();
    app.footer(kDescription);
  }

  // What is wrong with the arguments beyond their form, or nothing.
  std::string Check() {
    if (options.file == "-") return "FILE \"-\": standard input is not read; name a file (./- for one named -)";
    if (app.count("--product-id") != 0) {
      options.productId = ParseId(productId);
      if (!options.productId) {
        return utf8::Quoted(productId) +
               " is not a product id: decimal from 0 to 65535 (no leading zero) or 0x0 to 0xffff";
      }
    }
    std::string problem = TakeText(options.serialNumber, "the serial number", ft232r::kSerialNumberBufferBytes);
    if (problem.empty()) problem = TakeText(options.manufacturer, "the manufacturer", ft232r::kManufacturerBufferBytes);
    if (problem.empty()) problem = TakeText(options.description, "the description", ft232r::kDescriptionBufferBytes);
    return problem;
  }
};

std::string_view StatusName(FT_STATUS status) {
  return status < kFtStatusNames.size() ? kFtStatusNames[status] : "an unknown status";
}

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// A device text in quotes, as UTF-8 with control characters escaped.
std::string Shown(const std::string& deviceText) { return utf8::Quoted(Utf8OfDeviceText(deviceText), 64); }

void Show(const ft232r::Decoded& decoded) {
  const TFT_Program_Data& d = decoded.data;
  const ft232r::Strings& s = decoded.strings;
  std::cout << "Manufacturer:    " << Shown(s.manufacturer) << "\n"
            << "ManufacturerId:  " << Shown(s.manufacturerId) << "\n"
            << "Description:     " << Shown(s.description) << "\n"
            << "SerialNumber:    " << Shown(s.serialNumber) << "\n"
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

// Decodes the new image again: it must give the record's product id and the strings asked for.
std::string CheckReadBack(const ft232r::Image& image, const TFT_Program_Data& record, const ft232r::Strings& strings) {
  const ft232r::DecodeResult again = ft232r::Decode(image);
  if (again.status != FT_OK) return again.problem;
  const ft232r::Strings& read = again.decoded.strings;
  if (again.decoded.data.ProductID != record.ProductID) return "product id " + Hex(again.decoded.data.ProductID, 4);
  if (read.serialNumber != strings.serialNumber) return "serial number " + Shown(read.serialNumber);
  if (read.manufacturer != strings.manufacturer) return "manufacturer " + Shown(read.manufacturer);
  if (read.description != strings.description) return "description " + Shown(read.description);
  return {};
}

int Run(const Options& options) {
  ft232r::Image image{};
  std::string error;
  std::string comment;
  const std::filesystem::path file = files::PathOf(options.file);
  if (!ft232r::ReadHexImage(file, image, error, &comment)) {
    std::cerr << "ft232r-image: " << error << "\n";
    return kFailure;
  }
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) {
    std::cerr << "ft232r-image: " << options.file << ": cannot be decoded: " << decoded.problem << " ("
              << StatusName(decoded.status) << ")\n";
    return kFailure;
  }
  if (options.show) Show(decoded.decoded);

  ft232r::CallerRecord caller(decoded.decoded);
  ft232r::Strings strings = ft232r::StringsOfRecord(caller.record);
  if (options.productId) caller.record.ProductID = *options.productId;
  if (options.serialNumber) strings.serialNumber = *options.serialNumber;
  if (options.manufacturer) strings.manufacturer = *options.manufacturer;
  if (options.description) strings.description = *options.description;

  const ft232r::EncodeResult encoded = ft232r::Encode(image, caller.record, strings);
  if (encoded.status != FT_OK) {
    std::cerr << "ft232r-image: refused: " << encoded.problem << " (" << StatusName(encoded.status) << ")\n";
    return kFailure;
  }
  if (std::string doubt = CheckReadBack(encoded.image, caller.record, strings); !doubt.empty()) {
    std::cerr << "ft232r-image: the encoded image does not read back as intended: " << doubt << "\n";
    return kFailure;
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
    return kFailure;
  }
  if (options.write) {
    if (!ft232r::WriteHexImage(file, encoded.image, comment, error)) {
      std::cerr << "ft232r-image: " << error << "\n";
      return kFailure;
    }
    std::cout << "written to " << options.file << "\n";
  }
  if (options.HasUpdate()) return kIdentical;
  return differences == 0 ? kIdentical : kFailure;
}

// An unknown option, or an argument beyond FILE, left over by the parser.
int Leftover(const CLI::App& app, const std::vector<std::string>& left) {
  for (const std::string& argument : left) {
    if (argument.size() > 1 && argument.front() == '-' && argument != "--") {
      std::cerr << "ft232r-image: " << usage::UnknownOption(argument, app)
                << " (ft232r-image --help shows the options)\n";
      return kUsage;
    }
  }
  const auto files = std::count_if(left.begin(), left.end(), [](const std::string& word) { return word != "--"; });
  std::cerr << "ft232r-image: ft232r-image takes one FILE; " << files + 1
            << " were given (ft232r-image --help shows the usage)\n";
  return kUsage;
}

// A parse error in a user's words.
std::string UsageProblem(const CommandLine& commandLine, const CLI::ParseError& error) {
  if (std::string words = commandLine.values.Of(error); !words.empty()) return words;
  if (dynamic_cast<const CLI::RequiredError*>(&error)) return "ft232r-image takes one FILE; none was given";
  return error.what();
}

// The arguments after the program's name, as UTF-8.
int Main(std::vector<std::string> arguments) {
  CommandLine commandLine;
  std::reverse(arguments.begin(), arguments.end());
  try {
    commandLine.app.parse(arguments);
  } catch (const CLI::CallForHelp&) {
    std::cout << usage::Wrapped(commandLine.app.help(), usage::HelpColumns());
    return kIdentical;
  } catch (const CLI::CallForVersion&) {
    std::cout << commandLine.app.version() << "\n";
    return kIdentical;
  } catch (const CLI::ParseError& error) {
    std::cerr << "ft232r-image: " << UsageProblem(commandLine, error) << " (ft232r-image --help shows the usage)\n";
    return kUsage;
  }
  if (const std::vector<std::string> left = commandLine.app.remaining(); !left.empty())
    return Leftover(commandLine.app, left);
  if (const std::string problem = commandLine.Check(); !problem.empty()) {
    std::cerr << "ft232r-image: " << problem << "\n";
    return kUsage;
  }
  return Run(commandLine.options);
}

}  // namespace

#ifdef _WIN32
// The arguments as UTF-16 (wmain), whatever the ANSI code page can hold.
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> arguments;
  for (int index = 1; index < argc; ++index) {
    const std::wstring_view argument(argv[index]);
    arguments.push_back(utf8::FromUtf16(std::u16string(argument.begin(), argument.end())));
  }
  return StatusAfterOutput(Main(arguments), "ft232r-image");
}
#else
int main(int argc, char** argv) {
  std::signal(SIGXFSZ, SIG_IGN);  // a file-size limit fails the write, which then says so
  return StatusAfterOutput(Main({argv + (argc > 0 ? 1 : 0), argv + argc}), "ft232r-image");
}
#endif
