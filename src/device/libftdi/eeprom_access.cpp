#include "device/libftdi/eeprom_access.h"

#include <libftdi1/ftdi.h>
#include <libusb.h>

#include <cstdio>
#include <string>
#include <utility>

#include "device/ft232r_image.h"
#include "device/libftdi/backend_state.h"
#include "device/libftdi/sessions.h"

namespace libftdi_backend {

namespace {

int ReadWord(libusb_device_handle* handle, std::uint16_t word, std::uint16_t& value) {
  unsigned char bytes[2];
  const int length =
      libusb_control_transfer(handle, FTDI_DEVICE_IN_REQTYPE, SIO_READ_EEPROM_REQUEST, 0, word, bytes, 2, kTimeoutMs);
  if (length < 0) return length;
  if (length != 2) return LIBUSB_ERROR_IO;
  value = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
  return 0;
}

int WriteWord(libusb_device_handle* handle, std::uint16_t word, std::uint16_t value) {
  const int length = libusb_control_transfer(handle, FTDI_DEVICE_OUT_REQTYPE, SIO_WRITE_EEPROM_REQUEST, value, word,
                                             nullptr, 0, kTimeoutMs);
  return length < 0 ? length : 0;
}

std::uint16_t WordOf(const ft232r::Image& image, std::uint16_t word) {
  return static_cast<std::uint16_t>(image[2u * word] | (image[2u * word + 1] << 8));
}

// Reads the 64-word user area; on failure names the word in the detail.
FT_STATUS ReadImage(const Session& session, ft232r::Image& image, Stage stage) {
  for (std::uint16_t word = 0; word < kWords; ++word) {
    std::uint16_t value = 0;
    if (const int error = ReadWord(session.handle, word, value); error != 0) {
      return Fail(StatusOf(error, stage),
                  session.name + ": EEPROM word " + std::to_string(word) + " unreadable: " + UsbError(error));
    }
    image[2u * word] = static_cast<std::uint8_t>(value & 0xFF);
    image[2u * word + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return FT_OK;
}

// The commands libftdi's ftdi_write_eeprom sends before the first word: reset, modem status, latency timer.
FT_STATUS PrepareEepromWrite(const Session& session) {
  ftdi_context* ftdi = ftdi_new();
  if (!ftdi) return Fail(FT_INSUFFICIENT_RESOURCES, "libftdi context not created; nothing was written.");
  ftdi_set_usbdev(ftdi, session.handle);
  unsigned short modemStatus = 0;
  int result = ftdi_usb_reset(ftdi);
  if (result == 0) result = ftdi_poll_modem_status(ftdi, &modemStatus);
  if (result == 0) result = ftdi_set_latency_timer(ftdi, kLatencyBeforeWrite);
  const std::string said = result == 0 ? "" : ftdi_get_error_string(ftdi);
  ftdi_set_usbdev(ftdi, nullptr);  // the handle stays the session's
  ftdi_free(ftdi);
  if (result == 0) return FT_OK;
  return Fail(FT_EEPROM_WRITE_FAILED, session.name + ": libftdi " + said + "; nothing was written.");
}

// Only the pairs of words in which the chip's image (as read or verified on this handle) differs,
// back to back: the fewer pairs, the shorter the time in which a cut-off write leaves a unit that
// does not decode (ft232r::WordsToWrite says why their order cannot shorten it).
FT_STATUS WriteChangedWords(const Session& session, const ft232r::Image& held, const ft232r::Image& image) {
  for (const std::uint16_t word : ft232r::WordsToWrite(held, image)) {
    if (const int error = WriteWord(session.handle, word, WordOf(image, word)); error != 0) {
      return Fail(StatusOf(error, Stage::Writing),
                  session.name + ": EEPROM write failed at word " + std::to_string(word) + ": " + UsbError(error));
    }
  }
  return FT_OK;
}

FT_STATUS VerifyImage(const Session& session, const ft232r::Image& written) {
  ft232r::Image readBack{};
  if (const FT_STATUS status = ReadImage(session, readBack, Stage::Writing); status != FT_OK) return status;
  for (std::uint16_t word = 0; word < kWords; ++word) {
    if (WordOf(readBack, word) == WordOf(written, word)) continue;
    Advise("The " + session.name +
           " did not keep what was written to its EEPROM, as a chip that is not a genuine "
           "FT232R may do. Unplug and replug it, then refresh to see what it holds now.");
    char detail[96];
    std::snprintf(detail, sizeof detail, ": EEPROM word %u reads 0x%04x after 0x%04x was written.", word,
                  WordOf(readBack, word), WordOf(written, word));
    return Fail(FT_EEPROM_WRITE_FAILED, session.name + detail);
  }
  return FT_OK;
}

bool HasTextBuffers(const TFT_Program_Data& record) {
  return record.Manufacturer && record.ManufacturerID && record.Description && record.SerialNumber;
}

}  // namespace

FT_STATUS ReadRecord(FtHandle ftHandle, TFT_Program_Data* pData) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (!pData || !HasTextBuffers(*pData)) return Fail(FT_INVALID_PARAMETER, "No record or text buffers to fill.");
  if (session->release != kFt232rRelease) {
    char release[8];
    std::snprintf(release, sizeof release, "%04x", session->release);
    const std::string text = "The " + session->name + " is not an FT232R (its release number is " + release +
                             "); this program reads and writes only the EEPROM of an FT232R.";
    Advise(text);
    return Fail(FT_OTHER_ERROR, text);
  }
  // The image read whole or verified word by word on this handle is what the chip holds: only this
  // handle wrote to it since.
  ft232r::Image image{};
  if (session->image) {
    image = *session->image;
  } else if (const FT_STATUS status = ReadImage(*session, image, Stage::Reading); status != FT_OK) {
    return status;
  }
  ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return Fail(decoded.status, session->name + ": " + decoded.problem);
  ft232r::StoreInRecord(decoded.decoded, *pData);
  session->image = image;
  session->asRead = std::move(decoded.decoded);
  return FT_OK;
}

FT_STATUS ProgramRecord(FtHandle ftHandle, TFT_Program_Data* pData) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (!pData || !HasTextBuffers(*pData)) return Fail(FT_INVALID_PARAMETER, "No record or text buffers to write.");
  if (!session->image) {
    return Fail(FT_OTHER_ERROR, "No EEPROM image was read whole on this handle; nothing was written.");
  }
  const ft232r::Image asRead = *session->image;
  const ft232r::EncodeResult unchanged = ft232r::Encode(asRead, session->asRead.data, session->asRead.strings);
  if (unchanged.status != FT_OK || unchanged.image != asRead) {
    return Fail(FT_OTHER_ERROR, session->name + ": the EEPROM as read cannot be reproduced byte for byte (" +
                                    unchanged.problem + "); nothing was written.");
  }
  const ft232r::EncodeResult wanted = ft232r::Encode(asRead, *pData, ft232r::StringsOfRecord(*pData));
  if (wanted.status != FT_OK) return Fail(wanted.status, wanted.problem + " Nothing was written.");
  if (wanted.image == asRead) return FT_OK;

  if (const FT_STATUS status = PrepareEepromWrite(*session); status != FT_OK) return status;
  session->preparedForWords = true;
  session->image.reset();  // unknown until the whole image is read back
  if (const FT_STATUS status = WriteChangedWords(*session, asRead, wanted.image); status != FT_OK) return status;
  if (const FT_STATUS status = VerifyImage(*session, wanted.image); status != FT_OK) return status;
  ft232r::DecodeResult now = ft232r::Decode(wanted.image);
  if (now.status == FT_OK) {
    session->image = wanted.image;
    session->asRead = std::move(now.decoded);
  }
  return FT_OK;
}

FT_STATUS ReadOneWord(FtHandle ftHandle, DWORD dwWordOffset, WORD* lpwValue) {
  constexpr DWORD kWordsWithFactoryArea = 0x80;
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (!lpwValue || dwWordOffset >= kWordsWithFactoryArea) return Fail(FT_INVALID_PARAMETER, "No such EEPROM word.");
  const auto word = static_cast<std::uint16_t>(dwWordOffset);
  if (session->image && word < kWords) {
    *lpwValue = WordOf(*session->image, word);
    return FT_OK;
  }
  if (const int error = ReadWord(session->handle, word, *lpwValue); error != 0) {
    return Fail(StatusOf(error, Stage::Reading),
                session->name + ": EEPROM word " + std::to_string(word) + " unreadable: " + UsbError(error));
  }
  return FT_OK;
}

FT_STATUS WriteOneWord(FtHandle ftHandle, DWORD dwWordOffset, WORD wValue) {
  Session* session = FindSession(ftHandle);
  if (!session) return Fail(FT_INVALID_HANDLE, "The handle is not open.");
  if (dwWordOffset >= kWords) return Fail(FT_INVALID_PARAMETER, "No such EEPROM word.");
  if (!session->preparedForWords) {
    if (const FT_STATUS status = PrepareEepromWrite(*session); status != FT_OK) return status;
    session->preparedForWords = true;
  }
  session->image.reset();
  const auto word = static_cast<std::uint16_t>(dwWordOffset);
  if (const int error = WriteWord(session->handle, word, wValue); error != 0) {
    return Fail(StatusOf(error, Stage::Writing),
                session->name + ": EEPROM write failed at word " + std::to_string(word) + ": " + UsbError(error));
  }
  return FT_OK;
}

}  // namespace libftdi_backend
