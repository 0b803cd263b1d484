// The journal's promise for any bytes in any field: a line written by JournalLine is read back by
// ReadJournal as one entry whose every field holds exactly what was written, in a journal saved
// with or without a UTF-8 byte-order mark.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_check.h"
#include "updater/journal.h"

namespace {

namespace fs = std::filesystem;

const fs::path& Folder() {
  static const FuzzScratchFolder folder("journal-fuzz");
  return folder.Path();
}

void Put(const fs::path& file, const std::string& content) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  KESTO_FUZZ_CHECK(out != nullptr);
  KESTO_FUZZ_CHECK(std::fwrite(content.data(), 1, content.size(), out) == content.size());
  std::fclose(out);
}

std::vector<std::string*> Fields(JournalEntry& entry) {
  return {&entry.time,        &entry.program,        &entry.command, &entry.serialBefore, &entry.productIdBefore,
          &entry.serialAfter, &entry.productIdAfter, &entry.outcome, &entry.backup};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const bool byteOrderMark = input.ConsumeBool();
  JournalEntry written;
  for (std::string* field : Fields(written)) *field = input.ConsumeRandomLengthString(200);

  const fs::path file = Folder() / "journal.csv";
  Put(file, (byteOrderMark ? "\xEF\xBB\xBF" : "") + JournalHeader() + JournalLine(written));
  std::vector<JournalEntry> entries;
  std::vector<int> unreadable;
  std::string problem;
  KESTO_FUZZ_CHECK(ReadJournal(file, entries, unreadable, problem));
  KESTO_FUZZ_CHECK(unreadable.empty());
  KESTO_FUZZ_CHECK(entries.size() == 1);
  const std::vector<std::string*> expected = Fields(written);
  const std::vector<std::string*> read = Fields(entries[0]);
  for (std::size_t field = 0; field < expected.size(); ++field) KESTO_FUZZ_CHECK(*read[field] == *expected[field]);
  return 0;
}
