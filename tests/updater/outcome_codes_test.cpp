// The one vocabulary of outcomes and reasons: every code, written out, with its words for people.
#include "updater/outcome_codes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Each row ties an outcome to two strings: the code that goes into the journal's outcome column
// and the sentence shown to people. The loop checks both, and checks that the code maps back to
// the same outcome.
TEST(OutcomeCodes, EachOutcomeHasItsCodeAndMessage) {
  const struct {
    DeviceOutcome outcome;
    // The journal's spelling is lower case and hyphenated, e.g. "updated-already". This is what a
    // journal line holds and what history parses.
    const char* code;
    const char* message;
  } cases[] = {
      {DeviceOutcome::kUpdated, "updated", "updated: the device holds its new identity and enumerated again"},
      {DeviceOutcome::kUpdatedReplug, "updated-replug", "updated; unplug and replug the device to see it"},
      {DeviceOutcome::kUpdatedAlready, "updated-already",
       "updated already: the device holds its new identity, so nothing was written"},
      {DeviceOutcome::kRestored, "restored", "restored: the device holds the file's image and enumerated again"},
      {DeviceOutcome::kRestoredReplug, "restored-replug", "restored; unplug and replug the device to see it"},
      {DeviceOutcome::kNotAModel, "not-a-model",
       "not a model: its product id is none of the models', so nothing was written"},
      {DeviceOutcome::kGenericFt232r, "generic-ft232r",
       "generic FT232R (factory identity): left alone, so nothing was written"},
      {DeviceOutcome::kDryRun, "dry-run", "dry run: nothing was written"},
      {DeviceOutcome::kNotWritten, "not-written", "not written: the EEPROM is as it was"},
      {DeviceOutcome::kPartial, "partial", "the write broke off: the EEPROM may hold part of it"},
      {DeviceOutcome::kNotKept, "not-kept", "written, but the device does not hold it or could not be read back"},
  };
  // Every outcome listed here is checked in every direction, so adding an enumerator means adding
  // its row with both strings.
  for (const auto& c : cases) {
    // The code names the failing row in gtest's output, since several rows share message wording
    // such as "nothing was written".
    SCOPED_TRACE(c.code);
    // EXPECT_STREQ compares the characters of the two C strings, not the pointers.
    EXPECT_STREQ(OutcomeCode(c.outcome), c.code);
    EXPECT_STREQ(OutcomeMessage(c.outcome), c.message);
    // The round trip: OutcomeOfCode(OutcomeCode(x)) must give x for each row, e.g. "partial" gives
    // kPartial.
    EXPECT_EQ(OutcomeOfCode(c.code), c.outcome) << "history reads the journal's codes back";
  }
  // Only a code's exact spelling reads back. "updated already", with a space as in the message,
  // gives no outcome, and so does an empty field.
  EXPECT_EQ(OutcomeOfCode("updated already"), std::nullopt);
  EXPECT_EQ(OutcomeOfCode(""), std::nullopt);
}

// Reasons are only written out here, with no lookup from a code back to a reason. Each one still
// needs a distinct code and a message.
TEST(OutcomeCodes, EachReasonHasItsCodeAndMessage) {
  const struct {
    OutcomeReason reason;
    const char* code;
    const char* message;
  } cases[] = {
      {OutcomeReason::kDeviceNotFound, "device-not-found", "there is no device at that index"},
      {OutcomeReason::kDeviceNotOpened, "device-not-opened",
       "the device could not be opened: another program holds it, or this user may not use it"},
      {OutcomeReason::kHeldByAnotherProgram, "held-by-another-program", "another program holds the device open"},
      {OutcomeReason::kOpenFailed, "open-failed", "the device could not be opened"},
      {OutcomeReason::kReadFailed, "read-failed", "the EEPROM could not be read"},
      {OutcomeReason::kEepromDoesNotDecode, "eeprom-does-not-decode",
       "the EEPROM does not decode (blank, checksum or layout)"},
      {OutcomeReason::kModelNameDoesNotFit, "model-name-does-not-fit",
       "the model name does not fit into the EEPROM beside the other strings"},
      {OutcomeReason::kSerialNumberTooLong, "serial-number-too-long",
       "the serial number it keeps is longer than the device library is given to write"},
      {OutcomeReason::kBackupFailed, "backup-failed", "no backup could be written, so nothing was written"},
      {OutcomeReason::kWriteFailed, "write-failed", "the device refused the write; nothing was written"},
      {OutcomeReason::kWriteBrokeOff, "write-broke-off", "the write broke off part-way"},
      {OutcomeReason::kReadBackDiffers, "read-back-differs",
       "what the device holds after the write differs from it, or could not be read"},
      {OutcomeReason::kInterrupted, "interrupted", "a signal came before the write began, so nothing was written"},
      {OutcomeReason::kPortCycleFailed, "port-cycle-failed", "the device could not be made to enumerate again"},
      {OutcomeReason::kJournalNotWritten, "journal-not-written",
       "the write was made, but its line could not be added to the journal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_STREQ(ReasonCode(c.reason), c.code);
    EXPECT_STREQ(ReasonMessage(c.reason), c.message);
  }
  // kNone is the reason with no code: ReasonCode gives a null pointer for it rather than text, so
  // this compares pointers.
  EXPECT_EQ(ReasonCode(OutcomeReason::kNone), nullptr);
}

// Of the D2XX open statuses, not-found and not-opened each get their own reason. FT_IO_ERROR gets
// the general kOpenFailed.
TEST(OutcomeCodes, AFailedOpenIsNamedByItsStatus) {
  EXPECT_EQ(ReasonOfFailedOpen(FT_DEVICE_NOT_FOUND), OutcomeReason::kDeviceNotFound);
  EXPECT_EQ(ReasonOfFailedOpen(FT_DEVICE_NOT_OPENED), OutcomeReason::kDeviceNotOpened);
  EXPECT_EQ(ReasonOfFailedOpen(FT_IO_ERROR), OutcomeReason::kOpenFailed);
}

}  // namespace
