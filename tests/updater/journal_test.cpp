// The journal of writes: RFC 4180 lines that a spreadsheet and kesto-usb history read back, one
// append per line, and a journal that cannot be written is reported without undoing anything.
#include "updater/journal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>

#include "device/d2xx_unit.h"
#include "device/utf8_text.h"
#include "support/child_process.h"
#include "support/environment.h"

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
  entry.chipId = "@0x1";  // a hand-edited journal's
  const fs::path file = fs::path(JournalFile());
  ASSERT_EQ(AppendToJournal(file, entry), "");
  EXPECT_EQ(TextOf(file), JournalHeader() +
                              "2026-12-15T08:07:43Z,kesto-usb,update,'=1+1,0x7100,'',0x6001,updated,"
                              "'-home/backups/x.hex,'@0x1\r\n");
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serialBefore, "=1+1");
  EXPECT_EQ(entries[0].serialAfter, "'");
  EXPECT_EQ(entries[0].backup, "-home/backups/x.hex");
  EXPECT_EQ(entries[0].chipId, "@0x1");
}

// Journals written before the chip ID column keep their header and lines; a new line is appended
// with its chip ID after them, and every line reads.
TEST_F(Journal, AJournalWrittenBeforeTheChipIdColumnStillReads) {
  const fs::path file = fs::path(JournalFile());
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary)
      << "time (UTC),program,command,serial number before,product id before,serial number after,product id "
         "after,outcome,backup\r\n"
         "2026-12-15T08:07:43Z,kesto-usb,update,KB000123,0x7100,KESTO-B,0x6001,updated,/b/KB000123.hex\r\n";
  JournalEntry entry = Entry("KB000124");
  entry.chipId = "0xaa36f5d3";
  ASSERT_EQ(AppendToJournal(file, entry), "");
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].serialBefore, "KB000123");
  EXPECT_EQ(entries[0].backup, "/b/KB000123.hex");
  EXPECT_EQ(entries[0].chipId, "");
  EXPECT_EQ(entries[1].serialBefore, "KB000124");
  EXPECT_EQ(entries[1].chipId, "0xaa36f5d3");
  EXPECT_EQ(TextOf(file).substr(TextOf(file).rfind("\r\n", TextOf(file).size() - 3) + 2),
            "2026-12-15T08:07:43Z,kesto-usb,update,KB000124,0x7100,KESTO-B,0x6001,updated,"
            "/state/kesto-usb-update/backups/KB000123_7100_20261215T080743Z.hex,0xaa36f5d3\r\n");
}

// A ' that no formula character or second ' follows was not put there by the journal: it stays.
TEST_F(Journal, AnApostropheThatEscapesNothingIsTheTextsOwn) {
  fs::create_directories(fs::path(JournalFile()).parent_path());
  std::ofstream(fs::path(JournalFile()), std::ios::binary)
      << JournalHeader() << "2026-12-15T08:07:43Z,kesto-usb,update,'KB1,0x7100,''KESTO-B,0x6001,updated,'x,\r\n";
  const std::vector<JournalEntry> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].serialBefore, "'KB1");
  EXPECT_EQ(entries[0].serialAfter, "'KESTO-B");
  EXPECT_EQ(entries[0].backup, "'x");
}

// Every field reads back byte for byte whatever it holds: a backslash before a control character
// (whose escape begins with a backslash of its own), before x or u, at the end, a C1 control, bytes
// that are not UTF-8, a path with backslashes.
TEST_F(Journal, EveryFieldReadsBackExactlyAsWritten) {
  const std::string texts[] = {
      std::string("\\\x10KB", 4),
      "A\\\x7f",
      "\\\xc2\x85",
      std::string("\\\\\x01\\", 4),
      "\\x10 and \\u0085 as text",
      "trailing\\",
      "C:\\Users\\ana\\backups\\KB.hex",
      std::string("\0\\\0", 3),
      "\\\xff\xc2",
      "'=\\\t",
  };
  const fs::path file = fs::path(JournalFile());
  for (const std::string& text : texts) {
    SCOPED_TRACE(testing::PrintToString(text));
    fs::remove(file);
    JournalEntry entry;
    entry.time = entry.program = entry.command = entry.serialBefore = entry.productIdBefore = entry.serialAfter =
        entry.productIdAfter = entry.outcome = entry.backup = text;
    ASSERT_EQ(AppendToJournal(file, entry), "");
    const std::vector<JournalEntry> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    for (const std::string& read :
         {entries[0].time, entries[0].program, entries[0].command, entries[0].serialBefore, entries[0].productIdBefore,
          entries[0].serialAfter, entries[0].productIdAfter, entries[0].outcome, entries[0].backup}) {
      EXPECT_EQ(read, text);
    }
  }
}

// A spreadsheet may save the journal with a UTF-8 byte-order mark: that is the start of the file,
// not of the header's first field, so the header is not taken for a write; appends go on after it.
TEST_F(Journal, AByteOrderMarkIsTheStartOfTheFile) {
  const fs::path file = fs::path(JournalFile());
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF" << JournalHeader() << JournalLine(Entry("KB000001"));
  ASSERT_EQ(AppendToJournal(file, Entry("KB000002")), "");
  std::vector<JournalEntry> entries;
  std::vector<int> unreadable;
  std::string problem;
  ASSERT_TRUE(ReadJournal(file, entries, unreadable, problem)) << problem;
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].time, "2026-12-15T08:07:43Z");
  EXPECT_EQ(entries[0].serialBefore, "KB000001");
  EXPECT_EQ(entries[1].serialBefore, "KB000002");
  EXPECT_TRUE(unreadable.empty());
}

#ifndef _WIN32
// The journal is read and appended only as a regular file: a FIFO in its place is never waited on
// (the alarm ends a test that hangs) and a symbolic link to nothing is not followed into "File
// exists"; each is named, and the write's report says its record could not be kept.
TEST_F(Journal, AJournalThatIsNotARegularFileIsNamedAndNeverWaitedOn) {
  const fs::path file = fs::path(JournalFile());
  const struct {
    const char* name;
    std::function<void()> make;
    const char* kind;
  } cases[] = {
      {"FIFO", [&file] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "a FIFO (named pipe)"},
      {"dangling symbolic link", [&file, this] { fs::create_symlink(folder_ / "gone.csv", file); },
       "a symbolic link to a file that does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    fs::remove(file);
    c.make();
    boxes_.clear();
    alarm(20);
    const std::string appended = AppendToJournal(file, Entry("KB000001"));
    std::vector<JournalEntry> entries;
    std::vector<int> unreadable;
    std::string problem;
    const bool read = ReadJournal(file, entries, unreadable, problem);
    RecordWrite(Entry("KB000002"));
    alarm(0);
    EXPECT_EQ(appended, std::string("it is ") + c.kind + ", not a regular file");
    EXPECT_FALSE(read);
    EXPECT_EQ(problem, std::string("is ") + c.kind + ", not a regular file, so it is not read");
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].find(" could not be written: it is " + std::string(c.kind) +
                             ", not a regular file. The write to the device was made (updated)"),
              std::string::npos)
        << boxes_[0];
    EXPECT_FALSE(fs::exists(folder_ / "gone.csv")) << "nothing is made where the link points";
  }
}
#endif

TEST_F(Journal, AMissingJournalIsEmptyAndOneThatCannotBeReadIsAProblem) {
  std::vector<JournalEntry> entries{Entry("x")};
  std::vector<int> unreadable{7};
  std::string problem;
  EXPECT_TRUE(ReadJournal(fs::path(JournalFile()), entries, unreadable, problem));
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(unreadable.empty());
  fs::create_directories(fs::path(JournalFile()));  // a folder in its place
  EXPECT_FALSE(ReadJournal(fs::path(JournalFile()), entries, unreadable, problem));
  EXPECT_EQ(problem, "is a folder, not a regular file, so it is not read");
}

// A journal cut by a full disk, or saved by hand without its last line end: an append starts on a
// line of its own, and a line that cannot be read costs only itself, never the lines around it.
TEST_F(Journal, ALineCutShortCostsOnlyItselfAndTheNextAppendStartsOnItsOwnLine) {
  struct Case {
    const char* name;
    std::string before;                // the journal's text after the header
    std::vector<std::string> serials;  // the serial numbers read back once KB000999 is appended
    std::vector<int> unreadable;
  };
  const std::string whole = JournalLine(Entry("KB000001"));
  const std::string noLineEnd = whole.substr(0, whole.size() - 2);
  const std::string quoted = JournalLine(Entry("KB,2"));
  const std::vector<Case> cases = {
      {"saved without its last line end", noLineEnd, {"KB000001", "KB000999"}, {}},
      {"cut in a plain field", whole + whole.substr(0, 30), {"KB000001", "KB000999"}, {3}},
      {"cut inside a quoted field", whole + quoted.substr(0, quoted.find("KB,2")), {"KB000001", "KB000999"}, {3}},
      {"cut inside a quoted field, more lines with quotes after it",
       quoted.substr(0, quoted.find("KB,2") + 2) + "\r\n" + quoted,
       {"KB,2", "KB000999"},
       {2}},
      {"a stray line of text", "not, the journal\r\n" + whole, {"KB000001", "KB000999"}, {2}},
      {"a blank line", "\r\n" + whole, {"KB000001", "KB000999"}, {}},
  };
  const fs::path file = fs::path(JournalFile());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << JournalHeader() << c.before;
    ASSERT_EQ(AppendToJournal(file, Entry("KB000999")), "");
    EXPECT_TRUE(TextOf(file).ends_with("\r\n" + JournalLine(Entry("KB000999")))) << TextOf(file);
    std::vector<JournalEntry> entries;
    std::vector<int> unreadable;
    std::string problem;
    ASSERT_TRUE(ReadJournal(file, entries, unreadable, problem)) << problem;
    std::vector<std::string> serials;
    for (const JournalEntry& entry : entries) serials.push_back(entry.serialBefore);
    EXPECT_EQ(serials, c.serials);
    EXPECT_EQ(unreadable, c.unreadable);
  }
}

#ifndef _WIN32
// The disk fills while a line is written (here the file-size limit, which cuts a write short the
// same way): the failure is said and the part written is taken off again, so the journal holds
// whole lines only and the next append, with room, follows them.
TEST_F(Journal, AnAppendCutShortIsReportedAndLeavesNoHalfLine) {
  const fs::path file = fs::path(JournalFile());
  ASSERT_EQ(AppendToJournal(file, Entry("KB000001")), "");
  const std::string before = TextOf(file);
  const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit previous{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
  rlimit small = previous;
  small.rlim_cur = before.size() + 20;  // room for part of the next line
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string problem = AppendToJournal(file, Entry("KB000002"));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &previous), 0);
  std::signal(SIGXFSZ, previousHandler);
  EXPECT_EQ(problem, std::strerror(EFBIG));
  EXPECT_EQ(TextOf(file), before) << "no half line";
  ASSERT_EQ(AppendToJournal(file, Entry("KB000003")), "");
  EXPECT_EQ(TextOf(file), before + JournalLine(Entry("KB000003")));
}

// Writers that start at once, as four benches' first runs: one header, at the top, and every line
// whole. The children wait on one pipe, so that they append as nearly at once as can be.
TEST_F(Journal, WritersThatStartAtOnceWriteOneHeaderAndEveryLine) {
  constexpr int kRounds = 50, kWriters = 4;
  const fs::path file = fs::path(JournalFile());
  for (int round = 0; round < kRounds; ++round) {
    fs::remove(file);
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
      const pid_t child = fork();
      if (child == 0) {
        close(go[1]);
        char byte = 0;
        [[maybe_unused]] const ssize_t got = read(go[0], &byte, 1);  // returns when the parent closes its end
        _exit(AppendToJournal(file, Entry("W" + std::to_string(writer))).empty() ? 0 : 1);
      }
      writers.push_back(child);
    }
    close(go[0]);
    close(go[1]);
    for (pid_t writer : writers) {
      int status = -1;
      waitpid(writer, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const std::string text = TextOf(file);
    ASSERT_EQ(text.rfind(JournalHeader(), 0), 0u) << "round " << round << ":\n" << text;
    ASSERT_EQ(text.find(JournalHeader(), 1), std::string::npos) << "round " << round << ":\n" << text;
    ASSERT_EQ(Entries().size(), static_cast<std::size_t>(kWriters)) << text;
  }
}
#endif

// Four processes appending 300 lines each to one journal: each line is one write at the end of the
// file (on Windows an append-only handle), so none is lost or mixed into another.
TEST_F(Journal, ProcessesAppendingAtOnceLoseNoLine) {
  constexpr int kWriters = 4, kLines = 300;
  std::vector<std::unique_ptr<ChildProcess>> writers;
  for (int writer = 0; writer < kWriters; ++writer) {
    writers.push_back(std::make_unique<ChildProcess>(
        KESTO_JOURNAL_APPENDER, std::vector<std::string>{"P" + std::to_string(writer), std::to_string(kLines)}, folder_,
        "appender" + std::to_string(writer)));
  }
  for (const auto& writer : writers) {
    const ChildRun run = writer->Wait();
    EXPECT_EQ(run.status, 0) << run.err;
  }
  std::vector<JournalEntry> entries;
  std::vector<int> unreadable;
  std::string problem;
  ASSERT_TRUE(ReadJournal(fs::path(JournalFile()), entries, unreadable, problem)) << problem;
  EXPECT_TRUE(unreadable.empty()) << testing::PrintToString(unreadable);
  std::set<std::string> serials;
  for (const JournalEntry& entry : entries) serials.insert(entry.serialBefore);
  EXPECT_EQ(entries.size(), static_cast<std::size_t>(kWriters * kLines));
  EXPECT_EQ(serials.size(), static_cast<std::size_t>(kWriters * kLines)) << "every line once";
  EXPECT_EQ(TextOf(fs::path(JournalFile())).rfind(JournalHeader(), 0), 0u);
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
