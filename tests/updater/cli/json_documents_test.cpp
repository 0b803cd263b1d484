// What every --json document of kesto-usb promises (kesto-usb help json): each begins with
// "schemaVersion": 1, and each is valid UTF-8 whatever bytes a path holds.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "updater/cli/kesto_usb_fixture.h"

namespace {

using namespace kesto_usb_test;

// Every JSON document on stdout: one pretty-printed document, or one per line (watch).
std::vector<Json> Documents(const std::string& out) {
  std::vector<Json> documents;
  std::istringstream in(out);
  while ((in >> std::ws).peek() != std::istringstream::traits_type::eof()) {
    Json document;
    in >> document;
    documents.push_back(document);
  }
  return documents;
}

struct JsonCommand {
  const char* name;
  std::vector<std::vector<std::string>> before;  // commands run first (their output is not looked at)
  std::vector<std::string> arguments;
  std::size_t documents;  // how many documents it prints
};

void PrintTo(const JsonCommand& command, std::ostream* out) { *out << command.name; }

// Device 0 the demo device, device 1 one whose EEPROM does not decode. A command added to the
// program with --json output adds its rows here.
const JsonCommand kJsonCommands[] = {
    {"list", {}, {"list", "--json"}, 1},
    {"show", {}, {"show", "--json"}, 1},
    {"show of a device that does not decode", {}, {"show", "--device", "1", "--json"}, 1},
    {"update", {}, {"update", "--json"}, 1},
    {"update of a device that does not decode", {}, {"update", "--device", "1", "--json"}, 1},
    {"update dry run of every device", {}, {"update", "--all", "--dry-run", "--json"}, 1},
    {"update of every device", {}, {"update", "--all", "--json"}, 1},
    // waiting, one line per device, the summary
    {"watch", {}, {"watch", "--json", "--count", "2", "--interval", "10"}, 4},
    {"watch dry run", {}, {"watch", "--json", "--dry-run", "--count", "2", "--interval", "10"}, 4},
    {"history of no write", {}, {"history", "--json"}, 1},
    {"history", {{"update"}}, {"history", "--json"}, 1},
    {"history of one serial number", {{"update"}}, {"history", "--json", "--serial", "KB000123"}, 1},
    {"history of one chip", {{"update"}}, {"history", "--json", "--chip", "0xaa36f5d3"}, 1},
};

class JsonDocuments : public KestoUsbCommand, public testing::WithParamInterface<JsonCommand> {};

TEST_P(JsonDocuments, EachBeginsWithSchemaVersion1) {
  const fs::path undecodable = Variant("undecodable.hex", [](ft232r::Image& image) { image[0x7e] ^= 0x01; });
  Attach({kDemoImage, undecodable});
  for (const std::vector<std::string>& command : GetParam().before) Kesto(command);
  const Outcome run = Kesto(GetParam().arguments);
  std::vector<Json> documents;
  ASSERT_NO_THROW(documents = Documents(run.out)) << run.out;
  ASSERT_EQ(documents.size(), GetParam().documents) << run.out << run.err;
  for (const Json& document : documents) {
    ASSERT_TRUE(document.is_object()) << document;
    EXPECT_EQ(document["schemaVersion"], 1) << document;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, JsonDocuments, testing::ValuesIn(kJsonCommands),
                         [](const testing::TestParamInfo<JsonCommand>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

#ifndef _WIN32
// A state folder whose path holds a byte that is not UTF-8 (0xE9, an "é" of Latin-1): the backup's
// path is given with U+FFFD in its place, and the document still parses.
TEST_F(KestoUsbCommand, ABackupPathThatIsNotUtf8IsGivenWithTheReplacementCharacter) {
  const struct {
    const char* name;
    std::vector<std::string> arguments;
    const char* backupOf;  // where the backup is, among the documents printed
  } cases[] = {
      {"watch", {"watch", "--json", "--count", "1", "--interval", "10"}, "/1/backup"},  // after the waiting line
      {"update", {"update", "--json"}, "/0/devices/0/backup"},
      {"history", {"history", "--json"}, "/0/entries/0/backup"},
  };
  SetEnvironment("XDG_STATE_HOME", (folder_ / "\xE9tat").string());
  const std::string replaced = (folder_ / "\xEF\xBF\xBDtat").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "history") {
      std::error_code ignored;
      fs::remove_all(folder_ / "\xE9tat", ignored);
      Attach({kDemoImage});
    }
    const Outcome run = Kesto(c.arguments);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<Json> documents;
    ASSERT_NO_THROW(documents = Documents(run.out)) << run.out;
    const Json all = documents;
    const Json::json_pointer backupOf(c.backupOf);
    ASSERT_TRUE(all.contains(backupOf)) << run.out << run.err;
    const std::string backup = all[backupOf].get<std::string>();
    EXPECT_EQ(backup.rfind(replaced, 0), 0u) << backup;
  }
}
#endif

}  // namespace
