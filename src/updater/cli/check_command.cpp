// kesto-usb check: each assumption the program makes about the chip and its library, tried on one
// unit, as claims that hold, do not hold or could not be tried. The emulators are written to
// these assumptions; a check on a real unit says whether the unit agrees.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "device/d2xx_unit.h"
#include "device/eeprom_words.h"
#include "device/ft232r_image.h"
#include "device/utf8_text.h"
#include "updater/attached_units.h"
#include "updater/chip_id_kind.h"
#include "updater/cli/command_output.h"
#include "updater/cli/device_commands.h"
#include "updater/cli/kesto_usb_command.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"
#include "updater/model_rule.h"
#include "updater/signal_hold.h"

namespace kesto_usb {
namespace {

using namespace D2XXUnit;

enum class Verdict { kHolds, kDoesNotHold, kNotTried };

struct Claim {
  std::string claim;
  std::string expected;
  std::string seen;
  Verdict verdict = Verdict::kNotTried;
};

// How long a unit may take to be listed again after its port cycle.
constexpr auto kReturnLimit = std::chrono::seconds(10);
constexpr auto kListingInterval = std::chrono::milliseconds(50);

const char* VerdictWords(Verdict verdict) {
  switch (verdict) {
    case Verdict::kHolds:
      return "holds";
    case Verdict::kDoesNotHold:
      return "does not hold";
    case Verdict::kNotTried:
      break;
  }
  return "could not be tried";
}

Claim Judged(std::string claim, std::string expected, std::string seen, bool holds) {
  return {std::move(claim), std::move(expected), std::move(seen), holds ? Verdict::kHolds : Verdict::kDoesNotHold};
}

Claim NotTried(std::string claim, std::string expected, std::string why) {
  return {std::move(claim), std::move(expected), std::move(why), Verdict::kNotTried};
}

std::string Word4(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04x", value);
  return text;
}

std::string Offset2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02x", value);
  return text;
}

WORD WordOf(const ft232r::Image& image, std::size_t word) {
  return static_cast<WORD>(image[2 * word] | (image[2 * word + 1] << 8));
}

// "the same 64 words", or which words differ (the first few).
std::string WordsCompared(const ft232r::Image& first, const ft232r::Image& second) {
  std::string differing;
  int count = 0;
  for (std::size_t word = 0; word < kEepromWords; ++word) {
    if (WordOf(first, word) == WordOf(second, word)) continue;
    if (++count <= 4) {
      differing += (differing.empty() ? "" : ", ") + Offset2(static_cast<unsigned>(word)) + " (" +
                   Word4(WordOf(first, word)) + " then " + Word4(WordOf(second, word)) + ")";
    }
  }
  if (count == 0) return "the same 64 words";
  return std::to_string(count) + " words differ: " + differing + (count > 4 ? ", ..." : "");
}

// The listing's entry at a location, if the listing has one there.
const DeviceInfo* AtLocation(const std::vector<DeviceInfo>& listing, DWORD location) {
  for (const DeviceInfo& entry : listing) {
    if (entry.locationId == location) return &entry;
  }
  return nullptr;
}

std::optional<std::vector<DeviceInfo>> QuietListing() {
  if (!LibraryHasDeviceInfoList()) return std::nullopt;
  std::vector<DeviceInfo> listing;
  const ErrorReportsOff quiet;
  if (GetFTDeviceInfoList(listing) != FT_OK) return std::nullopt;
  return listing;
}

// What is known of the unit as the check goes on.
struct Unit {
  std::uint32_t index = 0;
  std::optional<std::vector<DeviceInfo>> before;  // the listing before the unit was opened
  std::optional<DeviceInfo> listed;               // its entry there
  std::optional<std::vector<DeviceInfo>> whileOpen;
  std::optional<ft232r::Image> image;  // the 64 words as first read
  ChipIdWords chipWords;
  std::optional<bool> wrapsWhole;  // where words 0x43-0x44 repeat words 0x03-0x04: all of 0x40-0x7f do
};

std::string ListedAt(const DeviceInfo& entry) { return "location " + Hex4(entry.locationId); }

std::string NewlyOpened(const std::vector<DeviceInfo>& before, const std::vector<DeviceInfo>& whileOpen) {
  std::string opened;
  for (const DeviceInfo& entry : whileOpen) {
    const DeviceInfo* earlier = AtLocation(before, entry.locationId);
    if (entry.opened() && !(earlier && earlier->opened())) opened += (opened.empty() ? "" : ", ") + ListedAt(entry);
  }
  return opened;
}

Claim OpenByIndexClaim(const Unit& unit, FT_STATUS opened) {
  const std::string claim = "opening by index " + std::to_string(unit.index) + " reaches this unit";
  if (!unit.listed) {
    const std::string expected = "the unit opens";
    if (opened != FT_OK) return Judged(claim, expected, "FT_Open failed (" + StatusName(opened) + ")", false);
    return NotTried(claim, expected, "the device library gives no device information list to tell the unit by");
  }
  const std::string expected = "the listing shows the unit at " + ListedAt(*unit.listed) + " opened, and no other";
  if (opened != FT_OK) return Judged(claim, expected, "FT_Open failed (" + StatusName(opened) + ")", false);
  if (!unit.whileOpen) return NotTried(claim, expected, "the listing could not be read while the unit was open");
  const std::string newly = NewlyOpened(*unit.before, *unit.whileOpen);
  if (newly.empty()) return NotTried(claim, expected, "no unit is listed as opened, so the listing cannot tell");
  return Judged(claim, expected, "listed as opened: " + newly, newly == ListedAt(*unit.listed));
}

Claim OpenedFlagClaim(const Unit& unit, const std::optional<std::vector<DeviceInfo>>& afterClose) {
  const std::string claim = "the listing's flags show the unit opened while it is open, and only then";
  const std::string expected = "opened while open, not opened once closed";
  if (!unit.listed) return NotTried(claim, expected, "the device library gives no device information list");
  if (unit.listed->opened())
    return NotTried(claim, expected, "the unit was listed as opened before this check opened it");
  const DeviceInfo* open = unit.whileOpen ? AtLocation(*unit.whileOpen, unit.listed->locationId) : nullptr;
  const DeviceInfo* closed = afterClose ? AtLocation(*afterClose, unit.listed->locationId) : nullptr;
  if (!open || !closed) return NotTried(claim, expected, "the unit was not listed at its location throughout");
  const std::string seen = std::string(open->opened() ? "opened" : "not opened") + " while open, " +
                           (closed->opened() ? "opened" : "not opened") + " once closed";
  return Judged(claim, expected, seen, open->opened() && !closed->opened());
}

Claim TwoReadsClaim(const ft232r::Image& first, const std::optional<ft232r::Image>& second) {
  const std::string claim = "two reads of the 64 EEPROM words agree";
  if (!second) return Judged(claim, "the same 64 words", "the second read failed", false);
  const std::string seen = WordsCompared(first, *second);
  return Judged(claim, "the same 64 words", seen, first == *second);
}

Claim ChecksumClaim(const ft232r::Image& image) {
  const std::uint16_t wanted = ft232r::Checksum(image);
  return Judged("the checksum holds", "word 0x3f is " + Word4(wanted) + ", the checksum of words 0x00-0x3e",
                "word 0x3f is " + Word4(WordOf(image, 0x3F)), WordOf(image, 0x3F) == wanted);
}

Claim RoundTripClaim(const ft232r::Image& image) {
  const std::string claim = "the image survives decode and encode byte for byte";
  const std::string expected = "the same 128 bytes";
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return NotTried(claim, expected, "the EEPROM does not decode: " + decoded.problem);
  const ft232r::EncodeResult encoded = ft232r::Encode(image, decoded.decoded.data, decoded.decoded.strings);
  if (encoded.status != FT_OK) return Judged(claim, expected, "it does not encode again: " + encoded.problem, false);
  const bool same = encoded.image == image;
  return Judged(claim, expected, same ? expected : WordsCompared(image, encoded.image), same);
}

std::string ChipWordsText(const ChipIdWords& words) {
  const auto shown = [](const std::optional<WORD>& word) { return word ? Word4(*word) : std::string("unread"); };
  return shown(words.id0) + " " + shown(words.id1);
}

Claim ChipIdStableClaim(const ChipIdWords& first, const ChipIdWords& second) {
  const std::string claim = "two reads of the chip ID words 0x43-0x44 agree";
  const std::string expected = "the same two words";
  if (!LibraryHasEepromWords()) return NotTried(claim, expected, "the device library has no FT_ReadEE");
  if (!first.id0 || !first.id1 || !second.id0 || !second.id1)
    return Judged(claim, expected, "a read failed: " + ChipWordsText(first) + ", then " + ChipWordsText(second), false);
  const bool same = first.id0 == second.id0 && first.id1 == second.id1;
  return Judged(claim, expected,
                same ? ChipWordsText(first) + " both times" : ChipWordsText(first) + ", then " + ChipWordsText(second),
                same);
}

// Where words 0x43-0x44 repeat words 0x03-0x04, all of words 0x40-0x7f repeat words 0x00-0x3f.
std::optional<bool> WrapsWhole(const ft232r::Image& image) {
  for (DWORD word = 0; word < kEepromWords; ++word) {
    WORD value = 0;
    if (USB_FT_ReadEE(kEepromWords + word, value) != FT_OK) return std::nullopt;
    if (value != WordOf(image, word)) return false;
  }
  return true;
}

Claim ChipIdClaim(const ChipIdJudgement& judged, std::optional<bool> wrapsWhole, const std::string& sharedWith) {
  const std::string claim = "the chip ID words 0x43-0x44 are answered: the unit's own ID, blank, or a wrap";
  const std::string expected =
      "an ID no other attached unit has; 0xffff 0xffff; or words 0x40-0x7f repeating 0x00-0x3f";
  switch (judged.kind) {
    case ChipIdKind::kUnique:
      return Judged(claim, expected, ChipIdText(*judged.chipId) + ", no other attached unit's", true);
    case ChipIdKind::kShared:
      return Judged(claim, expected, ChipIdText(*judged.chipId) + ", also " + sharedWith + "'s", false);
    case ChipIdKind::kBlank:
      return Judged(claim, expected, "0xffff 0xffff: blank, no chip ID", true);
    case ChipIdKind::kWraps: {
      const std::optional<bool> whole = wrapsWhole;
      if (!whole) return Judged(claim, expected, "words 0x40-0x7f could not all be read", false);
      return Judged(claim, expected,
                    *whole ? "words 0x40-0x7f repeat words 0x00-0x3f: an EEPROM of 64 words (a clone), no chip ID"
                           : "words 0x43-0x44 repeat words 0x03-0x04, but words 0x40-0x7f do not all repeat 0x00-0x3f",
                    *whole);
    }
    case ChipIdKind::kUnreadable:
      break;
  }
  if (!LibraryHasEepromWords()) return NotTried(claim, expected, "the device library has no FT_ReadEE");
  return Judged(claim, expected, "words 0x43-0x44 could not be read", false);
}

Claim UpdateFitsClaim(const ft232r::Image& image) {
  const std::string claim = "what an update would write fits beside the other strings";
  const std::string expected = "the new serial number's descriptor fits into the room the strings leave";
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status != FT_OK) return NotTried(claim, expected, "the EEPROM does not decode: " + decoded.problem);
  const std::string before = ft232r::WholeSerialNumber(image);
  const std::uint16_t productId = decoded.decoded.data.ProductID;
  const std::u16string model = ModelNameFor(productId);
  const std::string after = model.empty() ? before : utf8::FromUtf16(model);
  const std::size_t needed = 2 + 2 * after.size();
  const std::string problem = ft232r::SerialNumberFitProblem(image, needed);
  const std::string change = "serial number " + Quoted(Utf8OfBytes(before)) + " -> " + Quoted(Utf8OfBytes(after)) +
                             ", product id " + Hex4(productId) + " -> " + Hex4(kUpdatedProductId) +
                             (model.empty() ? " (not a model: the serial number is kept)" : "");
  return Judged(claim, expected,
                change + (problem.empty() ? "; it needs " + std::to_string(needed) + " bytes and " +
                                                std::to_string(ft232r::SerialNumberDescriptorRoom(image)) + " are free"
                                          : "; " + problem),
                problem.empty());
}

bool SameChipIdWords(const ChipIdWords& first, const ChipIdWords& second) {
  return first.id0 == second.id0 && first.id1 == second.id1;
}

// The unit opened again, by the location the listing shows it at (FT_OpenEx), reads as it read
// when opened by index. The unit is closed before and after.
Claim OpenByLocationClaim(const Unit& unit) {
  const std::string claim = "opening by location reaches this unit";
  const std::string expected = "the same 64 words and chip ID words 0x43-0x44 as opened by index";
  if (!unit.listed) return NotTried(claim, expected, "the device library gives no device information list");
  if (!LibraryHasOpenByLocation()) return NotTried(claim, expected, "the device library has no FT_OpenEx");
  if (!unit.image) return NotTried(claim, expected, "the 64 words could not be read when opened by index");
  const ErrorReportsOff quiet;  // a failed open is what the claim shows, not a failure of the check
  const FT_STATUS opened = Open_USB_Device_At_Location(unit.listed->locationId);
  if (opened != FT_OK) {
    return Judged(claim, expected, "FT_OpenEx at " + ListedAt(*unit.listed) + " failed (" + StatusName(opened) + ")",
                  false);
  }
  ft232r::Image image{};
  const FT_STATUS read = ReadEepromWords(image);
  const ChipIdWords chipWords = ReadChipIdWords();
  Close_USB_Device();
  if (read != FT_OK) return Judged(claim, expected, "the 64 words could not be read by location", false);
  const bool sameWords = image == *unit.image;
  const bool sameChipId = SameChipIdWords(chipWords, unit.chipWords);
  const std::string chipId = sameChipId ? "chip ID words " + ChipWordsText(chipWords) + " both times"
                                        : "chip ID words " + ChipWordsText(unit.chipWords) + " by index, " +
                                              ChipWordsText(chipWords) + " by location";
  const std::string words =
      sameWords ? "the same 64 words" : "by index then by location, " + WordsCompared(*unit.image, image);
  return Judged(claim, expected, words + "; " + chipId, sameWords && sameChipId);
}

// The attached devices as the rule sees them (updater/attached_units.h): each other device opened at
// its listed location and read; the checked unit with the chip ID its own words give.
std::vector<AttachedUnit> AttachedWithTheUnit(const Unit& unit) {
  const std::optional<std::vector<DeviceInfo>> listing = unit.before ? unit.before : QuietDeviceListing();
  std::vector<AttachedUnit> attached =
      listing ? ReadAttachedUnits(*listing, unit.before.has_value(), unit.index) : std::vector<AttachedUnit>{};
  if (attached.size() <= unit.index) attached.resize(unit.index + 1);
  attached[unit.index].chipId = JudgeChipIds({unit.chipWords}).front().chipId;
  return attached;
}

// The other devices that answer the unit's chip ID.
std::string SharedWith(const std::vector<AttachedUnit>& attached, std::uint32_t index) {
  std::string others;
  for (std::size_t at = 0; at < attached.size(); ++at) {
    if (at != index && attached[at].chipId && attached[at].chipId == attached[index].chipId)
      others += (others.empty() ? "device " : ", device ") + std::to_string(at);
  }
  return others;
}

// Claims tried while the unit is open by index: its words, its chip ID, what an update would do.
void ClaimsOfTheOpenUnit(Unit& unit, std::vector<Claim>& claims) {
  ft232r::Image first{};
  if (!LibraryHasEepromWords()) {
    claims.push_back(
        NotTried("two reads of the 64 EEPROM words agree", "the same 64 words", "the device library has no FT_ReadEE"));
    return;
  }
  if (ReadEepromWords(first) != FT_OK) {
    claims.push_back(
        Judged("two reads of the 64 EEPROM words agree", "the same 64 words", "the first read failed", false));
    return;
  }
  unit.image = first;
  ft232r::Image second{};
  claims.push_back(TwoReadsClaim(first, ReadEepromWords(second) == FT_OK ? std::optional(second) : std::nullopt));
  claims.push_back(ChecksumClaim(first));
  claims.push_back(RoundTripClaim(first));
  unit.chipWords = ReadChipIdWords();
  claims.push_back(ChipIdStableClaim(unit.chipWords, ReadChipIdWords()));
  if (JudgeChipIds({unit.chipWords}).front().kind == ChipIdKind::kWraps) unit.wrapsWhole = WrapsWhole(first);
  claims.push_back(UpdateFitsClaim(first));
}

// The identity a listing shows of a unit.
std::string ListedIdentity(const DeviceInfo& entry) {
  return "serial number " + Quoted(Utf8OfBytes(entry.serialNumber)) + ", description " +
         Quoted(Utf8OfBytes(entry.description)) + ", " + Hex4(entry.vendorId()) + ":" +
         Hex4(entry.productId()).substr(2);
}

std::string Seconds(std::chrono::steady_clock::duration duration) {
  char text[16];
  std::snprintf(text, sizeof text, "%.2f s",
                std::chrono::duration_cast<std::chrono::duration<double>>(duration).count());
  return text;
}

// After the port cycle: the unit leaves the listing (or is seen to stay) and comes back at its
// location. Nothing when it did not come back within the limit.
struct Return {
  bool left = false;
  std::optional<DeviceInfo> back;
  std::chrono::steady_clock::duration took{};
  int listings = 0;
};

Return AwaitReturn(DWORD location, const SignalHold& hold) {
  Return seen;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < kReturnLimit && hold.Received() == 0) {
    const std::optional<std::vector<DeviceInfo>> listing = QuietListing();
    ++seen.listings;
    const DeviceInfo* entry = listing ? AtLocation(*listing, location) : nullptr;
    if (!entry) seen.left = true;
    if (entry && !entry->opened()) {
      seen.back = *entry;
      seen.took = std::chrono::steady_clock::now() - start;
      return seen;
    }
    hold.Wait(kListingInterval);
  }
  return seen;
}

void JournalWriteSame(const ft232r::Image& image, const files::Path& backup, const ChipIdWords& chipWords,
                      const char* outcome) {
  JournalEntry entry;
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  if (decoded.status == FT_OK) {
    entry.serialBefore = entry.serialAfter = Utf8OfBytes(ft232r::WholeSerialNumber(image));
    entry.productIdBefore = entry.productIdAfter = ProductIdText(decoded.decoded.data.ProductID);
  }
  entry.outcome = outcome;
  entry.backup = files::NameForMessage(backup);
  if (const auto chipId = JudgeChipIds({chipWords}).front().chipId) entry.chipId = ChipIdText(*chipId);
  RecordWrite(entry);
}

constexpr const char* kWriteClaim = "programming the unit's own image back leaves every word as it was";
constexpr const char* kWriteExpected = "the same 64 words read back, word by word";
constexpr const char* kReturnClaim = "after a port cycle the unit is listed again";
constexpr const char* kIdentityClaim = "the listing shows the same identity before and after re-enumeration";

// The open unit is closed once, on every way out.
class OpenUnit {
 public:
  OpenUnit() = default;
  OpenUnit(const OpenUnit&) = delete;
  OpenUnit& operator=(const OpenUnit&) = delete;
  ~OpenUnit() { Close(); }
  void Close() {
    if (open_) Close_USB_Device();
    open_ = false;
  }

 private:
  bool open_ = true;
};

// --write-same: backup, write, read back, port cycle, return, identity. The caller holds the
// signals; the unit is open, and closed when this returns.
void WriteSameClaims(const Output& output, const Unit& unit, const SignalHold& hold, std::vector<Claim>& claims) {
  OpenUnit openUnit;
  const ft232r::Image& image = *unit.image;
  const ft232r::DecodeResult decoded = ft232r::Decode(image);
  const std::optional<std::uint32_t> chipId = JudgeChipIds({unit.chipWords}).front().chipId;
  const BackupResult backup =
      WriteBackup(BackupFolder(), image, decoded.status == FT_OK ? ft232r::WholeSerialNumber(image) : std::string(),
                  decoded.status == FT_OK ? decoded.decoded.data.ProductID : 0,
                  {chipId, unit.listed ? std::optional(unit.listed->locationId) : std::nullopt});
  if (!backup.problem.empty()) {
    output.err << "kesto-usb: no backup could be written, so nothing was written: " << backup.problem << "\n";
    claims.push_back(NotTried(kWriteClaim, kWriteExpected, "no backup could be written, so nothing was written"));
    return;
  }
  output.out << "device " << unit.index << ": backup " << files::NameForMessage(backup.file) << "\n";
  ft232r::Image readBack{};
  const FT_STATUS written = WriteEepromWords(image);
  const FT_STATUS read = written == FT_OK ? ReadEepromWords(readBack) : written;
  const bool kept = read == FT_OK && readBack == image;
  std::string seen = written != FT_OK ? "the write failed (" + StatusName(written) + ")"
                     : read != FT_OK  ? "the read-back failed (" + StatusName(read) + ")"
                                      : WordsCompared(image, readBack);
  claims.push_back(Judged(kWriteClaim, kWriteExpected, seen, kept));
  if (!kept) {
    JournalWriteSame(image, backup.file, unit.chipWords, written != FT_OK ? "partial" : "not-kept");
    output.err << "kesto-usb: the unit may not hold its image whole; write the backup back with: "
               << utf8::FromUtf16(RestoreCommand(backup.file, TargetOf(output, unit.index))) << "\n";
    return;
  }
  const std::string expectedBack = unit.listed ? "listed again at " + ListedAt(*unit.listed) + " within " +
                                                     std::to_string(kReturnLimit.count()) + " s"
                                               : "listed again";
  if (!unit.listed || !LibraryHasCyclePort()) {
    JournalWriteSame(image, backup.file, unit.chipWords, "restored-replug");
    const char* why =
        !unit.listed ? "the device library gives no device information list" : "the device library has no FT_CyclePort";
    claims.push_back(NotTried(kReturnClaim, expectedBack, why));
    claims.push_back(NotTried(kIdentityClaim, "the same identity", why));
    return;
  }
  const FT_STATUS cycled = USB_FT_CyclePort();
  JournalWriteSame(image, backup.file, unit.chipWords, cycled == FT_OK ? "restored" : "restored-replug");
  openUnit.Close();
  if (cycled != FT_OK) {
    claims.push_back(Judged(kReturnClaim, expectedBack, "FT_CyclePort failed (" + StatusName(cycled) + ")", false));
    claims.push_back(NotTried(kIdentityClaim, "the same identity", "the port cycle failed"));
    return;
  }
  const Return back = AwaitReturn(unit.listed->locationId, hold);
  const std::string how = (back.left ? "it left the listing, then " : "it stayed listed; ") +
                          std::string(back.back ? "listed again after " + Seconds(back.took) : "not listed again") +
                          " (" + std::to_string(back.listings) + (back.listings == 1 ? " listing)" : " listings)");
  claims.push_back(Judged(kReturnClaim, expectedBack, how, back.back.has_value()));
  if (!back.back) {
    claims.push_back(NotTried(kIdentityClaim, "the same identity", "the unit was not listed again"));
    return;
  }
  const std::string before = ListedIdentity(*unit.listed);
  const std::string after = ListedIdentity(*back.back);
  claims.push_back(Judged(kIdentityClaim, before, before == after ? "the same" : after, before == after));
}

// A cell of the table: a bar in a device text would end the cell.
std::string Cell(const std::string& text) {
  std::string cell;
  for (char c : text) cell += c == '|' ? std::string("\\|") : std::string(1, c);
  return cell;
}

void PrintClaims(std::ostream& out, const Unit& unit, const std::vector<Claim>& claims) {
  out << "device " << unit.index;
  if (unit.listed) out << " (" << ListedAt(*unit.listed) << ", " << ListedIdentity(*unit.listed) << ")";
  out << ":\n\n| claim | expected | seen | result |\n|---|---|---|---|\n";
  int holding = 0, failing = 0, untried = 0;
  for (const Claim& claim : claims) {
    out << "| " << Cell(claim.claim) << " | " << Cell(claim.expected) << " | " << Cell(claim.seen) << " | "
        << VerdictWords(claim.verdict) << " |\n";
    (claim.verdict == Verdict::kHolds ? holding : claim.verdict == Verdict::kDoesNotHold ? failing : untried) += 1;
  }
  out << "\n"
      << claims.size() << " claims: " << holding << " hold, " << failing << " do not hold, " << untried
      << " could not be tried\n";
}

}  // namespace

int Check(const Output& output, std::uint32_t device, bool writeSame) {
  Unit unit;
  unit.index = device;
  unit.before = QuietListing();
  if (unit.before && device < unit.before->size()) unit.listed = (*unit.before)[device];
  std::vector<Claim> claims;
  const FT_STATUS opened = OpenDeviceAt(output, device);
  if (opened == FT_OK) unit.whileOpen = QuietListing();
  claims.push_back(OpenByIndexClaim(unit, opened));
  if (opened != FT_OK) {
    PrintClaims(output.out, unit, claims);
    return kExitDeviceFailure;
  }
  ClaimsOfTheOpenUnit(unit, claims);
  Close_USB_Device();
  claims.push_back(OpenedFlagClaim(unit, QuietListing()));
  if (unit.image) {
    const std::vector<AttachedUnit> attached = AttachedWithTheUnit(unit);
    claims.push_back(ChipIdClaim(JudgeChipId(unit.chipWords, attached), unit.wrapsWhole, SharedWith(attached, device)));
  }
  claims.push_back(OpenByLocationClaim(unit));
  int status = kExitSuccess;
  if (writeSame && unit.image) {
    SignalHold hold;
    ft232r::Image again{};
    if (!OpenAt(output, device)) {
      claims.push_back(NotTried(kWriteClaim, kWriteExpected, "the unit could not be opened again"));
    } else if (ReadEepromWords(again) != FT_OK || again != *unit.image || ReadChipIdWords().id0 != unit.chipWords.id0) {
      Close_USB_Device();
      claims.push_back(
          NotTried(kWriteClaim, kWriteExpected,
                   "device " + std::to_string(device) + " no longer holds what the check read: nothing written"));
    } else {
      WriteSameClaims(output, unit, hold, claims);
    }
    if (hold.Received() != 0) status = Interrupted(output, hold.Received(), false);
  }
  PrintClaims(output.out, unit, claims);
  if (status != kExitSuccess) return status;
  for (const Claim& claim : claims) {
    if (claim.verdict == Verdict::kDoesNotHold) return kExitDeviceFailure;
  }
  return kExitSuccess;
}

}  // namespace kesto_usb
