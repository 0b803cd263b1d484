#include "updater/chip_id_kind.h"

#include "device/d2xx_unit.h"

namespace {

std::optional<WORD> WordWithoutBox(DWORD offset) {
  WORD value = 0;
  const D2XXUnit::ErrorReportsOff quiet;
  if (D2XXUnit::USB_FT_ReadEE(offset, value) != FT_OK) return std::nullopt;
  return value;
}

// The unit's own words, before they are compared with the other units'.
ChipIdJudgement JudgeWords(const ChipIdWords& words) {
  if (!words.id0 || !words.id1) return {ChipIdKind::kUnreadable, std::nullopt};
  if (*words.id0 == 0xFFFF && *words.id1 == 0xFFFF) return {ChipIdKind::kBlank, std::nullopt};
  if (!words.wrap0 || !words.wrap1) return {ChipIdKind::kUnreadable, std::nullopt};
  if (*words.wrap0 == *words.id0 && *words.wrap1 == *words.id1) return {ChipIdKind::kWraps, std::nullopt};
  return {ChipIdKind::kUnique, D2XXUnit::DecodeChipId(*words.id0, *words.id1)};
}

}  // namespace

ChipIdWords ReadChipIdWords() {
  if (!D2XXUnit::LibraryHasEepromWords()) return {};
  constexpr DWORD kWrapsTo = D2XXUnit::kChipIdWord % 64;
  return {WordWithoutBox(D2XXUnit::kChipIdWord), WordWithoutBox(D2XXUnit::kChipIdWord + 1), WordWithoutBox(kWrapsTo),
          WordWithoutBox(kWrapsTo + 1)};
}

ChipIdJudgement JudgeChipId(const ChipIdWords& words, const std::vector<AttachedUnit>& attached) {
  ChipIdJudgement judged = JudgeWords(words);
  if (judged.chipId && DevicesAnswering(attached, *judged.chipId) > 1) judged.kind = ChipIdKind::kShared;
  return judged;
}

std::vector<ChipIdJudgement> JudgeChipIds(const std::vector<ChipIdWords>& units) {
  std::vector<AttachedUnit> attached;
  for (const ChipIdWords& words : units) {
    AttachedUnit unit;
    unit.chipId = JudgeWords(words).chipId;
    attached.push_back(unit);
  }
  std::vector<ChipIdJudgement> judged;
  for (const ChipIdWords& words : units) judged.push_back(JudgeChipId(words, attached));
  return judged;
}

std::string_view ChipIdKindCode(ChipIdKind kind) {
  switch (kind) {
    case ChipIdKind::kUnique:
      return "unique";
    case ChipIdKind::kShared:
      return "shared";
    case ChipIdKind::kBlank:
      return "blank";
    case ChipIdKind::kWraps:
      return "wraps";
    case ChipIdKind::kUnreadable:
      break;
  }
  return "unreadable";
}

std::string_view ChipIdKindWords(ChipIdKind kind) {
  switch (kind) {
    case ChipIdKind::kUnique:
      return "this unit's own";
    case ChipIdKind::kShared:
      return "shared with another attached unit, so it tells no unit apart";
    case ChipIdKind::kBlank:
      return "blank (words 0x43-0x44 read 0xffff): no chip ID";
    case ChipIdKind::kWraps:
      return "words 0x43-0x44 repeat words 0x03-0x04 (an EEPROM of 64 words that wraps): no chip ID";
    case ChipIdKind::kUnreadable:
      break;
  }
  return "words 0x43-0x44 could not be read";
}
