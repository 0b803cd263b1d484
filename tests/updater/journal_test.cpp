// The journal of writes: RFC 4180 lines that a spreadsheet and kesto-usb history read back, one
// append per line, and a journal that cannot be written is reported without undoing anything.
#include "updater/journal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "device/d2xx_unit.h"
#include "device/utf8_text.h"
#include "support/environment.h"

namespace {

namespace fs = std::filesystem;

std::string TextOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

JournalEntry Entry(const std::string& serialBefore, const std::string& outcome = "updated") {
  JournalEntry entry;
  entry.time = "2026-12-15T08:07:43Z";
  entry.program = "kesto-usb";
  entry.command = "update";
  entry.serialBefore = serialBefore;
  entry.productIdBefore = "0x7100";
  entry.serialAfter = "KESTO-B";
  entry.productIdAfter = "0x6001";
  entry.outcome = outcome;
  entry.backup = "/state/kesto-usb-update/backups/KB000123_7100_20261215T080743Z.hex";
  return entry;
}

void ExpectSame(const JournalEntry& a, const JournalEntry& b) {
  EXPECT_EQ(JournalLine(a), JournalLine(b));
  EXPECT_EQ(a.serialBefore, b.serialBefore);
  EXPECT_EQ(a.backup, b.backup);
}

struct CsvCase {
  const char* name;  // the test's name
  std::vector<std::string> fields;
  std::string line;
};

void PrintTo(const CsvCase& c, std::ostream* out) { *out << c.name; }

class CsvQuoting : public testing::TestWithParam<CsvCase> {};

TEST_P(CsvQuoting, QuotesOnlyWhatMustBeQuotedAndReadsItBack) {
  EXPECT_EQ(CsvLine(GetParam().fields), GetParam().line);
  std::vector<std::vector<std::string>> records;
  std::string problem;
  ASSERT_TRUE(ParseCsv(GetParam().line, records, problem)) << problem;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(Fields, CsvQuoting,
                         testing::Values(CsvCase{"plain", {"KB000123", "0x7100"}, "KB000123,0x7100\r\n"},
                                         CsvCase{"comma", {"K,B", "x"}, "\"K,B\",x\r\n"},
                                         CsvCase{"quotes", {"K\"B\"", ""}, "\"K\"\"B\"\"\",\r\n"},
                                         CsvCase{"comma_and_quotes", {"a,\"b\"", "c"}, "\"a,\"\"b\"\"\",c\r\n"},
                                         CsvCase{"line_break", {"two\r\nlines", "x"}, "\"two\r\nlines\",x\r\n"},
                                         CsvCase{"empty_fields", {"", "", ""}, ",,\r\n"},
                                         CsvCase{"spaces_and_latin1", {" spaced ", "é"}, " spaced ,é\r\n"}),
                         [](const testing::TestParamInfo<CsvCase>& info) { return std::string(info.param.name); });

TEST(Csv, RecordsEndWithCrLfOrLfAndTheLastMayLackIt) {
  std::vector<std::vector<std::string>> records;
  std::string problem;
  ASSERT_TRUE(ParseCsv("a,b\r\nc,\"d\ne\"\nf", records, problem)) << problem;
  const std::vector<std::vector<std::string>> expected{{"a", "b"}, {"c", "d\ne"}, {"f"}};
  EXPECT_EQ(records, expected);
}

TEST(Csv, AnUnclosedQuoteOrTextAfterAClosingQuoteIsNamedByLine) {
  std::vector<std::vector<std::string>> records;
  std::string problem;
  EXPECT_FALSE(ParseCsv("a,b\r\nc,\"d\r\n", records, problem));
  EXPECT_EQ(problem, "line 2: a quoted field is not closed");
  EXPECT_FALSE(ParseCsv("a\n\"b\"c,d\n", records, problem));
  EXPECT_EQ(problem, "line 2: text after a closing quote");
}

class Journal : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kesto-journal-" + std::to_string(random()));
    fs::create_directories(folder_);
    SetEnvironment("XDG_STATE_HOME", folder_.string());
    SetEnvironment("LOCALAPPDATA", folder_.string());
    D2XXUnit::SetErrorBox([this](const std::u16string& message) { boxes_.push_back(utf8::FromUtf16(message)); });
  }
  void TearDown() override {
    D2XXUnit::SetErrorBox(nullptr);
    SetJournalWriter("KESTO_USB_Update_for_WIN8_1", "Update");
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  // The journal's entries; the test fails when it cannot be read.
  static std::vector<JournalEntry> Entries() {
    std::vector<JournalEntry> entries;
    std::string problem;
    EXPECT_TRUE(ReadJournal(JournalFile(), entries, problem)) << problem;
    return entries;
  }

  fs::path folder_;
  std::vector<std::string> boxes_;
};

TEST_F(Journal, LivesBesideTheBackupsFolder) {
#ifdef _WIN32
  EXPECT_EQ(fs::path(JournalFile()), folder_ / "KESTO USB Update" / "journal.csv");
#else
  EXPECT_EQ(fs::path(JournalFile()), folder_ / "kesto-usb-update" / "journal.csv");
#endif
}

TEST_F(Journal, TheHeaderComesOnceAndEveryLineIsAppendedAfterTheOthers) {
  const fs::path file = fs::path(JournalFile());
  ASSERT_EQ(AppendToJournal(file, Entry("KB000123")), "");
  const std::string afterOne = TextOf(file);
  EXPECT_EQ(afterOne, JournalHeader() + JournalLine(Entry("KB000123")));
  ASSERT_EQ(AppendToJournal(file, Entry("KB000124", "partial")), "");
  EXPECT_EQ(TextOf(file), afterOne + JournalLine(Entry("KB000124", "partial"))) << "never rewritten";

  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  ExpectSame(entries[0], Entry("KB000123"));
  ExpectSame(entries[1], Entry("KB000124", "partial"));
}

// A serial number is whatever bytes a device holds: a comma or a quote stays in its field.
TEST_F(Journal, ASerialNumberWithACommaAndAQuoteStaysOneField) {
  const fs::path file = fs::path(JournalFile());
  ASSERT_EQ(AppendToJournal(file, Entry("KB,\"12\"3")), "");
  EXPECT_NE(TextOf(file).find(",kesto-usb,update,\"KB,\"\"12\"\"3\",0x7100,KESTO-B,"), std::string::npos)
      << TextOf(file);
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serialBefore, "KB,\"12\"3");
  EXPECT_EQ(entries[0].productIdBefore, "0x7100");
  EXPECT_EQ(entries[0].outcome, "updated");
}

// Not only serial numbers: the backup path begins with whatever HOME or LOCALAPPDATA holds.
TEST_F(Journal, EveryFieldThatASpreadsheetWouldTakeAsAFormulaGetsOneApostrophe) {
  JournalEntry entry = Entry("=1+1");
  entry.backup = "-home/backups/x.hex";
  entry.serialAfter = "'";
  const fs::path file = fs::path(JournalFile());
  ASSERT_EQ(AppendToJournal(file, entry), "");
  EXPECT_EQ(TextOf(file), JournalHeader() +
                              "2026-12-15T08:07:43Z,kesto-usb,update,'=1+1,0x7100,'',0x6001,updated,"
                              "'-home/backups/x.hex\r\n");
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serialBefore, "=1+1");
  EXPECT_EQ(entries[0].serialAfter, "'");
  EXPECT_EQ(entries[0].backup, "-home/backups/x.hex");
}

// A ' that no formula character or second ' follows was not put there by the journal: it stays.
TEST_F(Journal, AnApostropheThatEscapesNothingIsTheTextsOwn) {
  fs::create_directories(fs::path(JournalFile()).parent_path());
  std::ofstream(fs::path(JournalFile()), std::ios::binary)
      << JournalHeader() << "2026-12-15T08:07:43Z,kesto-usb,update,'KB1,0x7100,''KESTO-B,0x6001,updated,'x\r\n";
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serialBefore, "'KB1");
  EXPECT_EQ(entries[0].serialAfter, "'KESTO-B");
  EXPECT_EQ(entries[0].backup, "'x");
}

TEST_F(Journal, AMissingJournalIsEmptyAndAnUnreadableOneIsAProblem) {
  std::vector<JournalEntry> entries{Entry("x")};
  std::string problem;
  EXPECT_TRUE(ReadJournal(fs::path(JournalFile()), entries, problem));
  EXPECT_TRUE(entries.empty());
  fs::create_directories(fs::path(JournalFile()).parent_path());
  std::ofstream(fs::path(JournalFile()), std::ios::binary) << JournalHeader() << "a,\"b\r\n";
  EXPECT_FALSE(ReadJournal(fs::path(JournalFile()), entries, problem));
  EXPECT_EQ(problem, "line 2: a quoted field is not closed");
}

TEST_F(Journal, RecordWriteFillsInTheWriterAndTheTime) {
  SetJournalWriter("kesto-usb", "restore");
  RecordWrite(Entry("KB000123", "restored"));
  EXPECT_TRUE(boxes_.empty());
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].program, "kesto-usb");
  EXPECT_EQ(entries[0].command, "restore");
  EXPECT_NE(entries[0].time, "2026-12-15T08:07:43Z");
  EXPECT_EQ(entries[0].time.size(), 20u) << entries[0].time;
  EXPECT_EQ(entries[0].time.back(), 'Z');
}

// The journal's place is taken by a folder: the line cannot be written, which is said once; the
// write it tells of is not undone (the caller's outcome stands).
TEST_F(Journal, AJournalThatCannotBeWrittenIsReportedWithTheWriteAndItsBackup) {
  fs::create_directories(fs::path(JournalFile()));
  RecordWrite(Entry("KB000123"));
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0].rfind("The journal " + fs::path(JournalFile()).string() + " could not be written: ", 0), 0u)
      << boxes_[0];
  EXPECT_NE(boxes_[0].find("The write to the device was made (updated) and its backup is /state/"), std::string::npos)
      << boxes_[0];
  EXPECT_TRUE(fs::is_directory(fs::path(JournalFile())));
}

TEST_F(Journal, NoStateFolderIsAProblemNotACrash) { EXPECT_NE(AppendToJournal(fs::path(), Entry("KB000123")), ""); }

}  // namespace
