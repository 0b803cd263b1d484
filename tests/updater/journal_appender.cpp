// A writer of the journal in a process of its own, for the tests of writers appending at once:
// journal_appender <writer> <lines> appends that many lines to the journal of the environment's
// state folder, serial numbers "<writer>-<n>". Exits 1 when an append fails, naming why.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "updater/journal.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const int lines = std::atoi(argv[2]);
  for (int line = 0; line < lines; ++line) {
    JournalEntry entry;
    entry.time = "2026-12-15T08:07:43Z";
    entry.program = "journal_appender";
    entry.command = "update";
    entry.serialBefore = std::string(argv[1]) + "-" + std::to_string(line);
    entry.outcome = "updated";
    if (const std::string problem = AppendToJournal(JournalFile(), entry); !problem.empty()) {
      std::fprintf(stderr, "%s\n", problem.c_str());
      return 1;
    }
  }
  return 0;
}
