// Counts the USB control transfers of a Refresh and an Update of the program on an
// emulated FT232R, the window's Update step and `kesto-usb update` of a unit of each model
// (backup, program, read-back, port reset), `kesto-usb restore` of an image that differs in the
// serial number only, and libftdi's own EEPROM read and write on the same chip. Runs under
// tests/usb/run_emulated.sh. Prints one line per measured sequence, and the words it wrote.
#include <libftdi1/ftdi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/libftdi/libftdi_backend.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/device_list.h"
#include "usb/usb_testbed.h"

namespace {

struct Counts {
  std::size_t transfers = 0, eepromReads = 0, eepromWrites = 0, descriptors = 0, other = 0;
};

Counts Count(const usbtest::EmulatedFt232r& chip) {
  Counts counts;
  for (const usbtest::SetupPacket& setup : chip.Requests()) {
    ++counts.transfers;
    if ((setup.requestType & 0x60) == 0 && setup.request == 0x06) {
      ++counts.descriptors;
    } else if (setup.request == 0x90 && (setup.requestType & 0x60) == 0x40) {
      ++counts.eepromReads;
    } else if (setup.request == 0x91 && (setup.requestType & 0x60) == 0x40) {
      ++counts.eepromWrites;
    } else {
      ++counts.other;
    }
  }
  return counts;
}

bool operator==(const Counts& a, const Counts& b) {
  return a.transfers == b.transfers && a.eepromReads == b.eepromReads && a.eepromWrites == b.eepromWrites &&
         a.descriptors == b.descriptors && a.other == b.other;
}

// The EEPROM words the transfers wrote, in the order written.
std::string WrittenWords(const std::vector<usbtest::SetupPacket>& requests) {
  std::string words;
  for (const usbtest::SetupPacket& setup : requests) {
    if (setup.request != 0x91 || (setup.requestType & 0x60) != 0x40) continue;
    char word[8];
    std::snprintf(word, sizeof word, " 0x%02x", setup.index);
    words += word;
  }
  return words;
}

// Runs a sequence `runs` times, each after `prepare` (not counted); reports the transfers of the
// first run and in how many runs they were the same, and the EEPROM words the first run wrote
// when it wrote fewer than all 64. The transfers are the figures: a time of an emulated device on
// a shared machine measures the machine.
void Measure(const char* name, usbtest::EmulatedFt232r& chip, int runs, const std::function<bool(int)>& sequence,
             const std::function<void()>& prepare = {}) {
  Counts first;
  std::string firstWords;
  std::size_t firstResets = 0;
  int same = 0;
  for (int run = 0; run < runs; ++run) {
    if (prepare) prepare();
    chip.ClearRequestLog();
    if (!sequence(run)) {
      std::printf("%-28s FAILED: %s\n", name, LibftdiLastProblem().c_str());
      return;
    }
    const Counts counts = Count(chip);
    const std::size_t resets = chip.PortResets().size();
    const std::string words = WrittenWords(chip.Requests());
    if (run == 0) {
      first = counts;
      firstResets = resets;
      firstWords = words;
    }
    if (counts == first && resets == firstResets && words == firstWords) ++same;
  }
  std::printf(
      "%-28s transfers %4zu (EEPROM reads %3zu, writes %3zu, descriptors %2zu, other %2zu, port resets %zu)  "
      "%d of %d runs alike\n",
      name, first.transfers, first.eepromReads, first.eepromWrites, first.descriptors, first.other, firstResets, same,
      runs);
  if (first.eepromWrites > 0 && first.eepromWrites < 64)
    std::printf("%-28s words written:%s\n", "", firstWords.c_str());
}

bool Refresh() {
  using namespace D2XXUnit;
  return GetFTDeviceCount() == FT_OK && GetFTDeviceCount() == FT_OK && Open_USB_Device() == FT_OK &&
         USB_FT_EE_Read() == FT_OK && Close_USB_Device() == FT_OK && GetFTDeviceDescription(0) == FT_OK &&
         GetFTDeviceSerialNo(0) == FT_OK;
}

bool Update() {
  using namespace D2XXUnit;
  if (Open_USB_Device() != FT_OK || USB_FT_EE_Read() != FT_OK) return false;
  std::memcpy(EEDataBuffer.SerialNumber, "KESTO-B", std::strlen("KESTO-B") + 1);
  EEDataBuffer.ProductID = 0x6001;
  const bool programmed = USB_FT_EE_Program() == FT_OK;
  return Close_USB_Device() == FT_OK && programmed;
}

class SilentView : public DeviceListView {
 public:
  void SetRefreshEnabled(bool) override {}
  void SetUpdateEnabled(bool) override {}
  void ClearRows() override {}
  void AddRow(const std::u16string&) override {}
  void AddSubItem(const std::u16string&) override {}
  void ShowAdvice(const std::string&) override {}
};

// The image with another product id and serial number.
ft232r::Image WithIdentity(const ft232r::Image& image, std::uint16_t productId, const std::string& serialNumber) {
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  TFT_Program_Data record = decoded.decoded.data;
  record.ProductID = productId;
  ft232r::Strings strings = decoded.decoded.strings;
  strings.serialNumber = serialNumber;
  return ft232r::Encode(image, record, strings).image;
}

// Puts the image back word by word, so every measured update has the same work to do.
void PutBack(const ft232r::Image& image) {
  using namespace D2XXUnit;
  Open_USB_Device();
  WriteEepromWords(image);
  Close_USB_Device();
}

bool WindowUpdate(const usbtest::EmulatedFt232r& chip, const ft232r::Image& before) {
  SilentView view;
  UpdateListedDevice(view);
  return chip.Eeprom() != before;  // seen from the chip's side, without a transfer
}

bool CommandLineRestore(const std::filesystem::path& file) {
  std::ostringstream out, err;
  const int status = RunKestoUsb({"restore", "--force", file.string()}, out, err);
  if (status != 0) std::printf("kesto-usb: %s", err.str().c_str());
  return status == 0;
}

bool CommandLineUpdate() {
  std::ostringstream out, err;
  const int status = RunKestoUsb({"update"}, out, err);
  if (status != 0) std::printf("kesto-usb: %s", err.str().c_str());
  return status == 0;
}

// libftdi on its own: open the first FTDI device of the product id, read and/or write the EEPROM, close.
bool LibftdiSequence(std::uint16_t productId, bool write) {
  ftdi_context* ftdi = ftdi_new();
  if (!ftdi) return false;
  bool ok = ftdi_usb_open(ftdi, 0x0403, productId) == 0 && ftdi_read_eeprom(ftdi) == 0;
  // libftdi writes only an image it built itself (its encoding, not necessarily the bytes read).
  if (ok && write)
    ok = ftdi_eeprom_decode(ftdi, 0) == 0 && ftdi_eeprom_build(ftdi) >= 0 && ftdi_write_eeprom(ftdi) == 0;
  if (!ok) std::printf("libftdi: %s\n", ftdi_get_error_string(ftdi));
  ftdi_usb_close(ftdi);
  ftdi_free(ftdi);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (!usbtest::UsbTestbed::Available()) {
    std::fprintf(stderr, "run under tests/usb/run_emulated.sh\n");
    return 2;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s IMAGE.hex [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  ft232r::Image image{};
  std::string error;
  if (!ft232r::ReadHexImage(argv[1], image, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }

  usbtest::UsbTestbed testbed;
  usbtest::EmulatedFt232r& chip = testbed.Plug(image);
  D2XXUnit::UseEntryPoints(LibftdiEntryPoints());
  D2XXUnit::FT_Enable_Error_Report = false;

  std::printf("%d runs each on an emulated FT232R (%04x:%04x)\n", runs, chip.VendorId(), chip.ProductId());
  Measure("Refresh (program)", chip, runs, [](int) { return Refresh(); });

  // Every update starts from the same not-updated image; backups go to a scratch folder.
  const std::filesystem::path state = std::filesystem::temp_directory_path() / "kesto-usb-bench-state";
  setenv("XDG_STATE_HOME", state.c_str(), 1);
  const ft232r::Image notUpdated = WithIdentity(image, 0x7100, "KB000123");
  const auto putBack = [&] { PutBack(notUpdated); };
  Measure(
      "Update (program)", chip, runs, [](int) { return Update(); }, putBack);
  // First, since the updates leave the product id the libftdi runs below look for: a restore of an
  // image that differs from the device's in the serial number only (same length): 64 reads, the
  // pairs of words that differ, 64 verify reads.
  const std::filesystem::path otherSerial = state / "other-serial.hex";
  {
    std::filesystem::create_directories(state);
    const ft232r::DecodeResult decoded = ft232r::Decode(notUpdated);
    ft232r::Strings strings = decoded.decoded.strings;
    strings.serialNumber = "KB000124";
    if (!ft232r::WriteHexImage(otherSerial, ft232r::Encode(notUpdated, decoded.decoded.data, strings).image, "",
                               error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
  }
  Measure(
      "kesto-usb restore (serial)", chip, runs, [&](int) { return CommandLineRestore(otherSerial); }, putBack);
  Measure(
      "Update (window)", chip, runs, [&](int) { return WindowUpdate(chip, notUpdated); }, putBack);
  // kesto-usb update of a unit of each model: their serial numbers of 8 characters become model
  // names of 7 and 9, so the bytes after the serial number move one way or the other.
  const struct {
    const char* name;
    std::uint16_t productId;
    const char* serialNumber;
  } models[] = {{"kesto-usb update 0x6001", 0x6001, "KA000123"},
                {"kesto-usb update 0x7100", 0x7100, "KB000123"},
                {"kesto-usb update 0x7101", 0x7101, "KL000123"}};
  for (const auto& model : models) {
    const ft232r::Image unit = WithIdentity(image, model.productId, model.serialNumber);
    Measure(
        model.name, chip, runs, [](int) { return CommandLineUpdate(); }, [&] { PutBack(unit); });
  }
  std::filesystem::remove_all(state);
  // The EEPROM now holds the product id of the last update, and the port reset after it had the
  // chip enumerated anew with it.
  Measure("libftdi read", chip, runs, [&](int) { return LibftdiSequence(chip.ProductId(), false); });
  Measure("libftdi read + write", chip, runs, [&](int) { return LibftdiSequence(chip.ProductId(), true); });
  return 0;
}
