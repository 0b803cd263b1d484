// Which chip ID a unit has, judged from its factory words and those of the other attached units:
// its own, one shared with another attached unit (which counts as none), none (blank words, or an
// EEPROM of 64 words that wraps around, as clone chips have), or none that could be read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "device/ftd2xx.h"
#include "updater/unit_identity.h"

enum class ChipIdKind { kUnique, kShared, kBlank, kWraps, kUnreadable };

// Words 0x43 and 0x44 (the chip ID) and words 0x03 and 0x04, where they repeat on an EEPROM that
// wraps; a word that could not be read is missing.
struct ChipIdWords {
  std::optional<WORD> id0;
  std::optional<WORD> id1;
  std::optional<WORD> wrap0;
  std::optional<WORD> wrap1;
};

// Reads the four words of the open device without a box; a library without FT_ReadEE reads none.
ChipIdWords ReadChipIdWords();

struct ChipIdJudgement {
  ChipIdKind kind = ChipIdKind::kUnreadable;
  std::optional<std::uint32_t> chipId;  // the decoded ID where the words hold one (also when shared)
};

// The unit's own words judged beside the attached devices (the unit among them): whether another
// device answers its chip ID is the rule's to say (DevicesAnswering, updater/unit_identity.h).
ChipIdJudgement JudgeChipId(const ChipIdWords& words, const std::vector<AttachedUnit>& attached);

// One judgement per attached unit, in the same order.
std::vector<ChipIdJudgement> JudgeChipIds(const std::vector<ChipIdWords>& units);

// "unique", "shared", "blank", "wraps", "unreadable"
std::string_view ChipIdKindCode(ChipIdKind kind);
// What it means, for people.
std::string_view ChipIdKindWords(ChipIdKind kind);
