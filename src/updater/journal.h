// The journal of every write this program makes to a device: journal.csv in the folder above the
// backups, one line per write, appended and flushed, never rewritten. After an update the
// journal and the backups are the only record of which unit was which.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "device/atomic_file.h"

struct JournalEntry {
  std::string time;             // UTC, "2026-12-15T08:07:43Z"
  std::string program;          // "kesto-usb", "KESTO_USB_Update_for_WIN8_1"
  std::string command;          // "update", "restore", "watch", "Update"
  std::string serialBefore;     // UTF-8
  std::string productIdBefore;  // "0x7100"; empty when unknown
  std::string serialAfter;
  std::string productIdAfter;
  std::string outcome;  // "updated", "updated-replug", "partial", "not-kept", "restored", ...
  std::string backup;   // the backup file written before the write (UTF-8)
  std::string chipId;   // the chip's own ID, "0x1234abcd"; empty when it gave none (and in older journals)
  bool torn = false;    // read from a last line without its line end: cut off while it was written
};

// Where the journal is kept (beside the backups folder); empty when there is no such folder.
files::Path JournalFile();

// The journal's first line, written when the file is new.
std::string JournalHeader();
// One line of RFC 4180 comma-separated values, ended by CR LF: a field holding a comma, a double
// quote, CR or LF is quoted, and its quotes are doubled.
std::string CsvLine(const std::vector<std::string>& fields);
// The entry's line. Control characters are written as \xNN or \u00NN (a backslash before x, u,
// another backslash or a control character is doubled); ReadJournal turns them back, so that every
// field reads back exactly as written. A field that a spreadsheet would take as a formula (it
// begins with = + - @ TAB or CR), or that begins with ', gets one leading ' (a serial number is outside input; the
// backup path starts with whatever HOME or LOCALAPPDATA holds). ReadJournal takes it off again.
std::string JournalLine(const JournalEntry& entry);

// Splits RFC 4180 text into records of fields (quoted fields may hold line breaks). False and a
// problem naming the line when a quote is not closed or stray text follows a closing quote.
bool ParseCsv(std::string_view text, std::vector<std::vector<std::string>>& records, std::string& problem);

// Appends one line with one write at the end of the file, on a line of its own, and flushes it
// (files::AppendLine); a new file is created holding the header, by one writer only. Anything but
// a regular file in its place (a FIFO, a symbolic link to nothing) is named, and nothing is
// written. Empty on success; otherwise why the line was not written (UTF-8).
std::string AppendToJournal(const files::Path& file, const JournalEntry& entry);

// Reads the journal; a missing file is an empty journal, and a UTF-8 byte-order mark is the start
// of the file. The header says how many fields a line has (a journal written before the chip ID
// column has no chip ID). A line with more fields than the journal's is kept with its first ones.
// A last line without its line end (cut off while it was appended) is read as far as it goes and
// marked torn. A line that cannot be read (cut short by a full disk, a quote that is never
// closed) is left out and its number noted; reading goes on with the next line. False with a problem only when the file cannot be read, or is not a
// regular file (a FIFO in its place is never waited on).
bool ReadJournal(const files::Path& file, std::vector<JournalEntry>& entries, std::vector<int>& unreadableLines,
                 std::string& problem);
// As above; problem names the first line that cannot be read, if any.
bool ReadJournal(const files::Path& file, std::vector<JournalEntry>& entries, std::string& problem);

// Who writes: set once by each program and command (the window's Update by default).
void SetJournalWriter(std::string_view program, std::string_view command);

// Appends a line for a write just made, with the writer and the time filled in. A journal that
// cannot be written is reported in the error box; the write itself stands. False when the line
// could not be written: the write then has no record, which the caller counts as a failure.
bool RecordWrite(JournalEntry entry);

// "0x7100"
std::string ProductIdText(std::uint16_t productId);
