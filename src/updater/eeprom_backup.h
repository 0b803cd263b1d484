// Backups of a device's EEPROM image in the user's data folder, one file per write, never
// replaced: Linux $XDG_STATE_HOME/kesto-usb-update/backups (default ~/.local/state/...),
// Windows %LOCALAPPDATA%\KESTO USB Update\backups.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "device/atomic_file.h"
#include "device/ft232r_image.h"

// The program's own folder in the user's state (backups and journal), from the environment; empty
// when the environment names no such folder.
files::Path StateFolder();

// Where backups go, from the environment; empty when the environment names no such folder (a
// relative one is none: it would depend on the working folder).
files::Path BackupFolder();

// The time in UTC by strftime's format (at most 31 characters).
std::string UtcText(std::chrono::system_clock::time_point time, const char* format);

// "<serial number>_<product id>_<UTC time>.hex", e.g. "KB000123_7100_20261215T073000Z.hex".
// Characters of the serial number that do not belong in a file name become '_', and so does the
// dot after a serial number that begins with a name Windows reserves for a device (NUL.A, com1.x).
std::string BackupFileName(const std::string& serialNumber, std::uint16_t productId,
                           std::chrono::system_clock::time_point time);

struct BackupResult {
  files::Path file;     // the file written
  std::string problem;  // empty on success; otherwise why nothing was written (UTF-8)
};

// Writes the image in the image file format into folder (created when missing) under a name
// from serial number, product id and time; a name taken already gets "-2", "-3", ... before
// ".hex". The file is complete or absent, and no existing file is replaced.
// What tells the unit a backup was read from apart from other units (updater/unit_identity.h):
// its chip ID, where it gave one, and the location it was listed at, where the library gives one.
struct BackupUnit {
  std::optional<std::uint32_t> chipId;
  std::optional<std::uint32_t> location;
};

// The comment lines name the chip ID (see BackupChipId), or say that the chip gave none, and the
// location (see BackupLocation) where it is known.
BackupResult WriteBackup(const files::Path& folder, const ft232r::Image& image, const std::string& serialNumber,
                         std::uint16_t productId, const BackupUnit& unit,
                         std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

// The comment lines that name the chip ID, or say that the chip gave none, and the location.
std::string UnitComment(const BackupUnit& unit);

// What a backup's comment lines (as ft232r::ReadHexImage gives them) say of the chip it was read
// from: its chip ID, or nothing (the chip gave none, or the file is older than chip IDs).
std::optional<std::uint32_t> BackupChipId(const std::string& comment);
// The USB location the device was listed at when the backup was read; nothing in a file older
// than locations, or where the library gave none.
std::optional<std::uint32_t> BackupLocation(const std::string& comment);
