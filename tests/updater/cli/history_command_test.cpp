// kesto-usb history: the journal's lines as a spreadsheet must not take them (a serial number that
// looks like a formula is kept with a leading '), shown and matched as the device held them, and
// text output that shows every text faithfully without letting it steer the terminal.
#include <gtest/gtest.h>

#include "device/utf8_text.h"
#include "updater/cli/kesto_usb_fixture.h"
#include "updater/journal.h"

namespace {

using namespace kesto_usb_test;

std::string JournalText() {
  std::ifstream in(fs::path(JournalFile()), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct SerialCase {
  std::string serial;    // as the device holds it
  std::string csvField;  // as journal.csv holds it
};
void PrintTo(const SerialCase& c, std::ostream* out) { *out << utf8::Quoted(c.serial); }

class HistoryOfASerialNumber : public KestoUsbCommand, public testing::WithParamInterface<SerialCase> {};

// The device is updated by kesto-usb update; its old serial number is the one in question.
TEST_P(HistoryOfASerialNumber, TheJournalKeepsItFromTheSpreadsheetAndHistoryGivesItBack) {
  const std::string& serial = GetParam().serial;
  Attach({Variant("device.hex", [&](ft232r::Image& image) { image = WithIdentity(image, 0x7100, serial); })});
  const Outcome update = Kesto({"update"});
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_NE(JournalText().find(",kesto-usb,update," + GetParam().csvField + ",0x7100,KESTO-B,0x6001,updated,"),
            std::string::npos)
      << JournalText();

  const Outcome text = Kesto({"history"});
  EXPECT_NE(text.out.find(" kesto-usb update: serial number " + utf8::Quoted(serial) +
                          " -> \"KESTO-B\", product id 0x7100 -> 0x6001, chip ID 0xaa36f5d3: updated; backup "),
            std::string::npos)
      << text.out;
  const Json entries = Json::parse(Kesto({"history", "--json"}).out)["entries"];
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["serialNumberBefore"], serial);
  EXPECT_EQ(entries[0]["serialNumberAfter"], "KESTO-B");

  EXPECT_EQ(Kesto({"history", "--serial", serial}).out, text.out);
  EXPECT_EQ(Json::parse(Kesto({"history", "--json", "--serial", serial}).out)["entries"], entries);
  EXPECT_EQ(Json::parse(Kesto({"history", "--json", "--serial", "'" + serial}).out)["entries"].size(), 0u)
      << "matched as the device holds it, not as the file does";
}

INSTANTIATE_TEST_SUITE_P(Serials, HistoryOfASerialNumber,
                         testing::Values(SerialCase{"=1+1", "'=1+1"}, SerialCase{"+A", "'+A"}, SerialCase{"-B", "'-B"},
                                         SerialCase{"@C", "'@C"}, SerialCase{"'D", "''D"}, SerialCase{"\tE", "\\x09E"},
                                         SerialCase{"\rF", "\\x0dF"}, SerialCase{"KB000123", "KB000123"},
                                         SerialCase{"K,\"1\"", "\"K,\"\"1\"\"\""},
                                         SerialCase{"=A,\"B\"", "\"'=A,\"\"B\"\"\""}, SerialCase{"K'1=", "K'1="},
                                         // a backslash that an escape could be taken for is doubled
                                         SerialCase{"\\u0085", "\\\\u0085"}, SerialCase{"\\x0d", "\\\\x0d"},
                                         SerialCase{"K\\1", "K\\1"}));

struct ShownCase {
  std::string text;    // the journal field: a serial number and, in another line, a backup path
  std::string serial;  // how history shows it as a serial number
  std::string backup;  // and as a backup path
};
void PrintTo(const ShownCase& c, std::ostream* out) { *out << utf8::Quoted(c.text); }

class HistoryText : public KestoUsbCommand, public testing::WithParamInterface<ShownCase> {};

// A hand-edited journal, or a HOME that holds odd characters, puts any text there. Serial numbers
// are always quoted; the journal's own texts bare while that shows them as they are, else quoted.
TEST_P(HistoryText, ShowsEveryTextAsItIsOrQuotedAndEscaped) {
  JournalEntry entry{
      "2026-12-15T08:07:43Z", "kesto-usb", "update", GetParam().text, "0x7100", "KESTO-B", "0x6001", "updated",
      GetParam().text,        ""};
  ASSERT_EQ(AppendToJournal(JournalFile(), entry), "");
  const Outcome text = KestoWithoutLibrary({"history"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "2026-12-15T08:07:43Z kesto-usb update: serial number " + GetParam().serial +
                          " -> \"KESTO-B\", product id 0x7100 -> 0x6001: updated; backup " + GetParam().backup + "\n");
}

const std::string kLong = std::string(1200, 'x') + "\a";
// Its first 1000 characters quoted, and its whole length.
const std::string kLongShown = [] {
  std::string shown(1002, 'x');
  shown.front() = shown.back() = '"';
  return shown + "... (1201 bytes)";
}();

INSTANTIATE_TEST_SUITE_P(
    Texts, HistoryText,
    testing::Values(ShownCase{"KB000123", "\"KB000123\"", "KB000123"},
                    ShownCase{"C:\\Users\\ana\\b.hex", "\"C:\\\\Users\\\\ana\\\\b.hex\"", "C:\\Users\\ana\\b.hex"},
                    // a backslash and "x1b" as they are, and the escape character itself
                    ShownCase{"/a\\x1b[31m", "\"/a\\\\x1b[31m\"", "/a\\x1b[31m"},
                    ShownCase{"/a\x1b[31m", "\"/a\\x1b[31m\"", "\"/a\\x1b[31m\""},
                    ShownCase{"/a\"b", "\"/a\\\"b\"", "/a\"b"}, ShownCase{"\"/a\"", "\"\\\"/a\\\"\"", "\"\\\"/a\\\"\""},
                    ShownCase{"/\xff/b", "\"/\\xff/b\"", "\"/\\xff/b\""},
                    ShownCase{"/\xc2\x85/b", "\"/\\u0085/b\"", "\"/\\u0085/b\""}, ShownCase{"/é/b", "\"/é/b\"", "/é/b"},
                    ShownCase{kLong, kLongShown, kLongShown}));

// The header of a journal written before the chip ID column.
constexpr char kHeaderBeforeChipId[] =
    "time (UTC),program,command,serial number before,product id before,serial number after,product id after,"
    "outcome,backup\r\n";

// A line written by hand or by an older program, whose backslashes were not doubled: only an
// escape of a control character is one, every other backslash is the text's own.
TEST_F(KestoUsbCommand, HistoryReadsAnOlderLineAsItStands) {
  const struct {
    const char* field;   // the backup field as the line holds it
    const char* backup;  // as read back (--json)
    const char* shown;   // as history shows it
  } cases[] = {
      {R"(C:\kesto\x41\KB1.hex)", R"(C:\kesto\x41\KB1.hex)", R"(C:\kesto\x41\KB1.hex)"},
      {R"(C:\kesto\u0041\KB1.hex)", R"(C:\kesto\u0041\KB1.hex)", R"(C:\kesto\u0041\KB1.hex)"},
      {R"(C:\kesto\x1b\KB1.hex)", "C:\\kesto\x1b\\KB1.hex", R"("C:\\kesto\x1b\\KB1.hex")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    fs::create_directories(fs::path(JournalFile()).parent_path());
    std::ofstream(fs::path(JournalFile()), std::ios::binary | std::ios::trunc)
        << kHeaderBeforeChipId << "2026-12-15T08:07:43Z,kesto-usb,update,KB1,0x7100,KESTO-B,0x6001,updated," << c.field
        << "\r\n";
    const Outcome text = KestoWithoutLibrary({"history"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, std::string("2026-12-15T08:07:43Z kesto-usb update: serial number \"KB1\" -> \"KESTO-B\", "
                                    "product id 0x7100 -> 0x6001: updated; backup ") +
                            c.shown + "\n");
    const Outcome json = KestoWithoutLibrary({"history", "--json"});
    EXPECT_EQ(Json::parse(json.out)["entries"].at(0)["backup"], c.backup) << json.out;
  }
}

// history shows the lines it can read and names those it cannot; it fails only when it could read
// none.
TEST_F(KestoUsbCommand, HistoryShowsTheLinesItCanReadAndNamesTheOthers) {
  struct Case {
    const char* name;
    std::string lines;  // after the header
    int status;
    std::size_t shown;
    const char* named;  // on stderr
  };
  JournalEntry entry{"2026-12-15T08:07:43Z",
                     "kesto-usb",
                     "update",
                     "KB000123",
                     "0x7100",
                     "KESTO-B",
                     "0x6001",
                     "updated",
                     "/b.hex",
                     ""};
  const std::string good = JournalLine(entry);
  const std::vector<Case> cases = {
      {"a line cut inside a quoted field between two good ones", good + "2026,kesto-usb,\"KB\r\n" + good, 0, 2,
       ": line 3 is not a line of the journal"},
      {"two lines cut short", "2026-12\r\n" + good + "x,y\r\n", 0, 1, ": lines 2 and 4 are not lines of the journal"},
      {"nothing readable", "2026-12\r\nx,\"y", 1, 0, "no line could be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(JournalFile()).parent_path());
    std::ofstream(fs::path(JournalFile()), std::ios::binary | std::ios::trunc) << JournalHeader() << c.lines;
    const Outcome text = KestoWithoutLibrary({"history"});
    EXPECT_EQ(text.status, c.status) << text.err;
    std::size_t shown = 0;
    for (std::size_t at = text.out.find("kesto-usb update:"); at != std::string::npos;
         at = text.out.find("kesto-usb update:", at + 1)) {
      ++shown;
    }
    EXPECT_EQ(shown, c.shown) << text.out;
    EXPECT_NE(text.err.find(c.named), std::string::npos) << text.err;
    const Outcome json = KestoWithoutLibrary({"history", "--json", "--serial", "KB000123"});
    EXPECT_EQ(json.status, c.status);
    EXPECT_EQ(Json::parse(json.out)["entries"].size(), c.shown) << json.out;
    EXPECT_FALSE(Json::parse(json.out)["unreadableLines"].empty()) << json.out;
  }
}

// A power cut while a line was appended leaves it without its line end, cut anywhere: history shows
// what it holds as torn and says so, never as a whole write; the header says how many fields a
// whole line has, so a 9-field line is an older program's only in an older journal.
TEST_F(KestoUsbCommand, HistoryShowsALastLineWithoutItsLineEndAsTorn) {
  struct Case {
    const char* name;
    std::string header;
    std::string lines;                 // after the header
    std::vector<std::string> chipIds;  // of the entries shown
    std::vector<std::string> backups;
    std::vector<bool> torn;
    std::vector<int> unreadable;
  };
  JournalEntry entry{"2026-12-15T08:07:43Z",
                     "kesto-usb",
                     "update",
                     "KB000123",
                     "0x7100",
                     "KESTO-B",
                     "0x6001",
                     "updated",
                     "/b.hex",
                     "0x1234abcd"};
  const std::string good = JournalLine(entry);  // ...,/b.hex,0x1234abcd\r\n
  const std::string header = JournalHeader();
  const std::vector<Case> cases = {
      {"cut by 10 bytes, in the chip ID",
       header,
       good + good.substr(0, good.size() - 10),
       {"0x1234abcd", "0x"},
       {"/b.hex", "/b.hex"},
       {false, true},
       {}},
      {"cut by 17 bytes, in the backup path",
       header,
       good + good.substr(0, good.size() - 17),
       {"0x1234abcd", ""},
       {"/b.hex", "/b"},
       {false, true},
       {}},
      {"cut after the CR of its line end",
       header,
       good + good.substr(0, good.size() - 1),
       {"0x1234abcd", "0x1234abcd"},
       {"/b.hex", "/b.hex"},
       {false, true},
       {}},
      {"whole", header, good + good, {"0x1234abcd", "0x1234abcd"}, {"/b.hex", "/b.hex"}, {false, false}, {}},
      {"a 9-field line in a journal with the chip ID column",
       header,
       good + good.substr(0, good.size() - 13) + "\r\n",
       {"0x1234abcd"},
       {"/b.hex"},
       {false},
       {3}},
      {"a 9-field line in an older journal",
       kHeaderBeforeChipId,
       good.substr(0, good.size() - 13) + "\r\n" + good,
       {"", "0x1234abcd"},
       {"/b.hex", "/b.hex"},
       {false, false},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(fs::path(JournalFile()).parent_path());
    std::ofstream(fs::path(JournalFile()), std::ios::binary | std::ios::trunc) << c.header << c.lines;
    const Outcome json = KestoWithoutLibrary({"history", "--json"});
    EXPECT_EQ(json.status, 0) << json.err;
    const Json document = Json::parse(json.out);
    std::vector<std::string> chipIds, backups;
    std::vector<bool> torn;
    for (const Json& shown : document["entries"]) {
      chipIds.push_back(shown["chipId"].is_null() ? "" : shown["chipId"].get<std::string>());
      backups.push_back(shown["backup"].get<std::string>());
      torn.push_back(shown["torn"].get<bool>());
    }
    EXPECT_EQ(chipIds, c.chipIds);
    EXPECT_EQ(backups, c.backups);
    EXPECT_EQ(torn, c.torn);
    EXPECT_EQ(document["unreadableLines"].get<std::vector<int>>(), c.unreadable);
    const Outcome text = KestoWithoutLibrary({"history"});
    const bool tornShown = text.out.find("(torn: the line ends without its line end)\n") != std::string::npos;
    EXPECT_EQ(tornShown, c.torn.back()) << text.out;
    EXPECT_EQ(text.err.find("its last line has no line end") != std::string::npos, c.torn.back()) << text.err;
  }
}

}  // namespace
