// kesto-usb report: what a maintainer needs to judge a problem, in one document. It reads the
// devices and the state folder and changes nothing.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device/atomic_file.h"
#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "kesto_version.h"
#include "updater/attached_units.h"
#include "updater/chip_id_kind.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/utsname.h>
#endif

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

constexpr std::size_t kJournalLines = 20;

std::string Compiler() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown compiler";
#endif
}

Json ProgramJson() {
#ifdef _WIN32
  const char* platform = sizeof(void*) == 8 ? "windows-x86_64" : "windows-x86";
#else
  const char* platform = sizeof(void*) == 8 ? "linux-64" : "linux-32";
#endif
  return Json{{"name", "kesto-usb"}, {"version", KESTO_VERSION}, {"build", Compiler()}, {"platform", platform}};
}

#ifdef _WIN32
// RtlGetVersion tells the true version, where GetVersionEx answers as the manifest allows; wine
// adds its own version.
Json SystemJson() {
  Json system{{"name", "Windows"}, {"release", nullptr}, {"machine", nullptr}, {"wine", nullptr}};
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return system;
  using RtlGetVersion_t = LONG(WINAPI*)(OSVERSIONINFOW*);
  if (auto get = reinterpret_cast<RtlGetVersion_t>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get(&info) == 0) {
      system["release"] = std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
                          std::to_string(info.dwBuildNumber);
    }
  }
  using WineVersion_t = const char*(CDECL*)();
  if (auto wine = reinterpret_cast<WineVersion_t>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")))) {
    system["wine"] = wine();
  }
  return system;
}
#else
Json SystemJson() {
  utsname name{};
  if (uname(&name) != 0) return Json{{"name", nullptr}, {"release", nullptr}, {"machine", nullptr}};
  return Json{{"name", name.sysname}, {"release", name.release}, {"machine", name.machine}};
}
#endif

std::string Reported(FT_STATUS status) { return StatusName(status); }

Json LibraryJson(const D2xxBinding& binding) {
  Json library{{"file", binding.module.empty() ? binding.libraryFile : binding.module},
               {"backend", binding.module.empty() ? "d2xx" : "libftdi"},
               {"loaded", binding.loaded()},
               {"problem", binding.loaded() ? Json(nullptr) : Json(binding.problem)},
               {"version", nullptr}};
  if (!binding.module.empty()) {
    library["version"] = binding.libraryFile;  // the module goes by libftdi's and libusb's versions
  } else if (binding.loaded() && LibraryHasLibraryVersion()) {
    DWORD version = 0;
    const FT_STATUS status = GetLibraryVersion(version);
    library["version"] =
        status == FT_OK ? Json(VersionText(version)) : Json("FT_GetLibraryVersion failed (" + Reported(status) + ")");
  }
  return library;
}

// One attached device as the listing and its EEPROM show it.
struct ReportedDevice {
  Json json;
  ChipIdWords chipWords;
};

Json ListedJson(const DeviceInfo& info) {
  return Json{{"flags", info.flags},
              {"opened", info.opened()},
              {"type", info.type},
              {"vendorId", info.vendorId()},
              {"vendorIdHex", IdText(info.vendorId())},
              {"productId", info.productId()},
              {"productIdHex", IdText(info.productId())},
              {"location", info.locationId},
              {"locationHex", Hex4(info.locationId)},
              {"serialNumber", Utf8OfBytes(info.serialNumber)},
              {"description", Utf8OfBytes(info.description)}};
}

void PutEeprom(Json& device) {
  ft232r::Image raw{};
  const FT_STATUS read = LibraryHasEepromWords() ? ReadEepromWords(raw) : FT_OTHER_ERROR;
  device["raw"] = read == FT_OK ? Json(ft232r::HexLines(raw)) : Json(nullptr);
  device["image"] = nullptr;
  device["imageProblem"] = nullptr;
  if (read != FT_OK) {
    device["imageProblem"] = LibraryHasEepromWords() ? "FT_ReadEE failed (" + Reported(read) + ")"
                                                     : std::string("the device library has no FT_ReadEE");
    return;
  }
  const ft232r::DecodeResult decoded = ft232r::Decode(raw);
  if (decoded.status != FT_OK) {
    device["imageProblem"] = "the EEPROM does not decode: " + decoded.problem;
    return;
  }
  device["image"] = ImageJson(decoded.decoded.data, decoded.decoded.strings);
  device["image"]["serialNumber"] = Utf8OfBytes(ft232r::WholeSerialNumber(raw));
}

ReportedDevice ReportDevice(std::uint32_t index, const std::optional<DeviceInfo>& info) {
  ReportedDevice device;
  Json& json = device.json;
  json = Json{{"index", index}, {"listed", info ? ListedJson(*info) : Json(nullptr)}};
  // At its location, where the listing gives one: a device plugged in or unplugged since the
  // listing shifts the indices.
  const FT_STATUS opened = info ? OpenWhereListed(index, info->locationId) : Open_USB_Device_At(index);
  json["open"] = Reported(opened);
  json["driverVersion"] = nullptr;
  json["chipId"] = nullptr;
  json["chipIdJudgement"] = "unreadable";
  json["raw"] = nullptr;
  json["image"] = nullptr;
  json["imageProblem"] = "not read: the device could not be opened";
  if (opened != FT_OK) return device;
  if (LibraryHasDriverVersion()) {
    DWORD version = 0;
    const FT_STATUS status = GetDriverVersion(version);
    json["driverVersion"] =
        status == FT_OK ? Json(VersionText(version)) : Json("FT_GetDriverVersion failed (" + Reported(status) + ")");
  }
  device.chipWords = ReadChipIdWords();
  PutEeprom(json);
  Close_USB_Device();
  return device;
}

Json DevicesJson() {
  std::vector<DeviceInfo> infos;
  const bool listed = LibraryHasDeviceInfoList() && GetFTDeviceInfoList(infos) == FT_OK;
  std::uint32_t count = static_cast<std::uint32_t>(infos.size());
  if (!listed) {
    if (GetFTDeviceCount() != FT_OK) return nullptr;
    count = FT_Device_Count;
  }
  std::vector<ReportedDevice> devices;
  for (std::uint32_t index = 0; index < count; ++index) {
    devices.push_back(ReportDevice(index, listed ? std::optional(infos[index]) : std::nullopt));
  }
  std::vector<ChipIdWords> words;
  for (const ReportedDevice& device : devices) words.push_back(device.chipWords);
  const std::vector<ChipIdJudgement> judged = JudgeChipIds(words);
  Json array = Json::array();
  for (std::size_t at = 0; at < devices.size(); ++at) {
    devices[at].json["chipId"] = ChipIdJson(judged[at].chipId);
    devices[at].json["chipIdJudgement"] = ChipIdKindCode(judged[at].kind);
    array.push_back(devices[at].json);
  }
  return array;
}

std::vector<std::string> LastLines(const files::Path& file, std::size_t most) {
  std::ifstream in(std::filesystem::path(file), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (lines.size() > most) lines.erase(lines.begin());
  }
  return lines;
}

Json StateJson() {
  const files::Path state = StateFolder();
  const files::Path journal = JournalFile();
  std::size_t backups = 0;
  std::error_code error;
  if (!BackupFolder().empty() && files::Exists(BackupFolder())) {
    for (auto entry = std::filesystem::directory_iterator(BackupFolder(), error);
         !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
      ++backups;
    }
  }
  Json lines = Json::array();
  if (!journal.empty()) {
    for (const std::string& line : LastLines(journal, kJournalLines)) lines.push_back(line);
  }
  return Json{{"folder", state.empty() ? Json(nullptr) : Json(files::NameForMessage(state))},
              {"backups", backups},
              {"journal", journal.empty() ? Json(nullptr) : Json(files::NameForMessage(journal))},
              {"journalLastLines", lines}};
}

// Paths and journal lines are longer than device texts: quoted whole.
constexpr std::size_t kWholeLine = 4096;

std::string Shown(const Json& value) {
  return value.is_null() ? "none" : utf8::Quoted(value.get<std::string>(), kWholeLine);
}

void PrintDevice(std::ostream& out, const Json& device) {
  out << "device " << device["index"].get<std::uint32_t>() << ":\n";
  if (const Json& listed = device["listed"]; !listed.is_null()) {
    out << "  listed: flags " << listed["flags"].get<DWORD>() << (listed["opened"].get<bool>() ? " (opened)" : "")
        << ", type " << listed["type"].get<DWORD>() << ", " << listed["vendorIdHex"].get<std::string>() << ":"
        << listed["productIdHex"].get<std::string>().substr(2) << ", location "
        << listed["locationHex"].get<std::string>() << ", serial number " << Shown(listed["serialNumber"])
        << ", description " << Shown(listed["description"]) << "\n";
  }
  out << "  open: " << device["open"].get<std::string>() << "\n";
  if (!device["driverVersion"].is_null())
    out << "  driver version: " << device["driverVersion"].get<std::string>() << "\n";
  out << "  chip ID: " << (device["chipId"].is_null() ? "none" : device["chipId"].get<std::string>()) << " ("
      << device["chipIdJudgement"].get<std::string>() << ")\n";
  if (!device["image"].is_null()) PrintImage(out, device["image"]);
  if (!device["imageProblem"].is_null()) out << "  image: none, " << device["imageProblem"].get<std::string>() << "\n";
  if (!device["raw"].is_null()) out << "  raw:\n" << device["raw"].get<std::string>();
}

void PrintReport(std::ostream& out, const Json& report) {
  const Json& program = report["program"];
  const Json& system = report["system"];
  const Json& library = report["library"];
  out << "KESTO USB Update problem report\n"
      << "program: " << program["name"].get<std::string>() << " " << program["version"].get<std::string>() << " ("
      << program["platform"].get<std::string>() << ", " << program["build"].get<std::string>() << ")\n"
      << "system: " << (system["name"].is_null() ? "unknown" : system["name"].get<std::string>()) << " "
      << (system["release"].is_null() ? "" : system["release"].get<std::string>()) << " "
      << (system["machine"].is_null() ? "" : system["machine"].get<std::string>());
  if (system.contains("wine") && !system["wine"].is_null())
    out << " (wine " << system["wine"].get<std::string>() << ")";
  out << "\ndevice library: " << Shown(library["file"]) << " (" << library["backend"].get<std::string>()
      << "), version " << (library["version"].is_null() ? "not told" : library["version"].get<std::string>())
      << (library["loaded"].get<bool>() ? "" : ", not loaded: " + library["problem"].get<std::string>()) << "\n";
  if (report["devices"].is_null()) {
    out << "devices: could not be counted\n";
  } else {
    out << "devices: " << report["devices"].size() << "\n";
    for (const Json& device : report["devices"]) PrintDevice(out, device);
  }
  const Json& state = report["state"];
  out << "state folder: " << Shown(state["folder"]) << ", " << state["backups"].get<std::size_t>() << " backups\n"
      << "journal: " << Shown(state["journal"]) << ", last " << state["journalLastLines"].size() << " lines:\n";
  for (const Json& line : state["journalLastLines"]) out << "  " << Shown(line) << "\n";
}

}  // namespace

int Report(const Output& output, const D2xxBinding& binding, const std::optional<files::Path>& file) {
  Json report = Document();
  report["program"] = ProgramJson();
  report["system"] = SystemJson();
  report["library"] = LibraryJson(binding);
  {
    const ErrorReportsOff quiet;  // a failed call is part of the report, not a failure of it
    report["devices"] = binding.loaded() ? DevicesJson() : Json(nullptr);
  }
  report["state"] = StateJson();
  std::ostringstream text;
  if (output.json) {
    PrintJson(text, report);
  } else {
    PrintReport(text, report);
  }
  if (!file) {
    output.out << text.str();
    return kExitSuccess;
  }
  if (const std::string problem = files::WriteFileAtomically(*file, text.str(), files::Existing::kKeep);
      !problem.empty()) {
    output.err << "kesto-usb: the report was not written: " << problem << "\n";
    return kExitDeviceFailure;
  }
  output.out << "report written to " << files::NameForMessage(*file) << "\n";
  return kExitSuccess;
}

}  // namespace kesto_usb
