// Update's backup of the image as read, its read-back and its port cycle, through the
// toolkit-free steps over the scripted device library and a view that records what it is told.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "device/d2xx_binding.h"
#include "device/d2xx_unit.h"
#include "device/ft232r_image.h"
#include "device/image_file.h"
#include "device/utf8_text.h"
#include "support/environment.h"
#include "support/image_files.h"
#include "support/scripted_library.h"
#include "updater/device_list.h"
#include "updater/device_update.h"
#include "updater/eeprom_backup.h"
#include "updater/journal.h"
#include "updater/signal_hold.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#endif

namespace {

namespace fs = std::filesystem;

// The window names no device library and writes device 0: the command names the file alone.
std::string WindowRestoreCommand(const fs::path& backup) {
  return utf8::FromUtf16(CommandLineProgram()) + " restore \"" + backup.string() + "\"";
}

class RecordingView : public DeviceListView {
 public:
  void SetRefreshEnabled(bool enabled) override { refreshEnabled = enabled; }
  void SetUpdateEnabled(bool enabled) override { updateEnabled = enabled; }
  void ClearRows() override {}
  void AddRow(const std::u16string&) override {}
  void AddSubItem(const std::u16string&) override {}
  void ShowAdvice(const std::string& text) override {
    advice.push_back(text);
    if (echo) std::cerr << "advice: " << text << std::endl;
  }

  bool refreshEnabled = true;
  bool updateEnabled = true;
  bool echo = false;  // advice also on stderr, where a death test sees it
  std::vector<std::string> advice;
};

// A device image with the words of a real chip, so that a backup can be decoded.
ft232r::Image DemoImage() {
  ft232r::Image image{};
  std::string error;
  EXPECT_TRUE(ft232r::ReadHexImage(fs::path(KESTO_DEMO_FOLDER) / "kesto-demo.hex", image, error)) << error;
  return image;
}

class UpdateBackup : public testing::Test {
 protected:
  void SetUp() override {
    ForgetShownDevice();
    std::random_device random;
    stateFolder_ = fs::temp_directory_path() / ("kesto-update-backup-" + std::to_string(random()));
    fs::create_directories(stateFolder_);
    PointStateAt(stateFolder_);
    D2XXUnit::ResetDeviceState();
    D2XXUnit::SetErrorBox([this](const std::u16string& message) { boxes.push_back(utf8::FromUtf16(message)); });
    const ft232r::Image image = DemoImage();
    for (std::size_t word = 0; word < script.words.size(); ++word) {
      script.words[word] = static_cast<std::uint16_t>(image[2 * word] | (image[2 * word + 1] << 8));
    }
    script.eeprom.VendorID = 0x0403;
    script.eeprom.ProductID = 0x7100;
    script.eeSerialNumber = "KB000123";
    script.Install();
  }

  void TearDown() override {
    D2XXUnit::SetErrorBox(nullptr);
    D2XXUnit::UseEntryPoints(UnavailableEntryPoints());
    std::error_code ignored;
    fs::remove_all(stateFolder_, ignored);
  }

  // A fresh device, state folder and record of boxes, for each case of a table.
  void Fresh() {
    TearDown();
    script = ScriptedLibrary{};
    view = RecordingView{};
    boxes.clear();
    SetUp();
  }

  static void PointStateAt(const fs::path& folder) {
    SetEnvironment("XDG_STATE_HOME", folder.string());
    SetEnvironment("LOCALAPPDATA", folder.string());
  }

  std::vector<std::string> Entries() const {
    std::vector<std::string> entries;
    for (const LibraryCall& call : script.calls) entries.push_back(call.entry);
    return entries;
  }

  std::ptrdiff_t Calls(const std::string& entry) const {
    const std::vector<std::string> entries = Entries();
    return std::count(entries.begin(), entries.end(), entry);
  }

  std::vector<fs::path> Backups() const {
    std::vector<fs::path> files;
    if (!fs::exists(BackupFolder())) return files;
    for (const auto& entry : fs::directory_iterator(BackupFolder())) files.push_back(entry.path());
    return files;
  }

  fs::path stateFolder_;
  ScriptedLibrary script;
  RecordingView view;
  std::vector<std::string> boxes;
};

TEST_F(UpdateBackup, TheImageAsReadIsBackedUpBeforeProgrammingThenReadBackAndCycled) {
  UpdateListedDevice(view);
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_TRUE(view.advice.empty());
  EXPECT_TRUE(view.refreshEnabled);
  EXPECT_FALSE(view.updateEnabled);

  std::vector<std::string> expected = {"FT_Open", "FT_EE_Read"};
  expected.insert(expected.end(), 64 + 1, "FT_ReadEE");  // and word 0x43, the chip ID this script has not
  expected.insert(expected.end(), {"FT_EE_Program", "FT_EE_Read", "FT_CyclePort", "FT_Close"});
  EXPECT_EQ(Entries(), expected);
  EXPECT_EQ(script.calls.back().handle, script.handle);

  const std::vector<fs::path> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  const std::string name = backups[0].filename().string();
  EXPECT_EQ(name.rfind("KB000123_7100_", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 5), "Z.hex") << name;
  ft232r::Image backedUp{};
  std::string error;
  ASSERT_TRUE(ft232r::ReadHexImage(backups[0], backedUp, error)) << error;
  EXPECT_EQ(backedUp, DemoImage());
  EXPECT_EQ(script.eeSerialNumber, "KESTO-B");
}

TEST_F(UpdateBackup, TheWindowsUpdateAppendsOneJournalLineWithTheIdentityBeforeAndAfter) {
  UpdateListedDevice(view);
  std::vector<JournalEntry> entries;
  std::string problem;
  ASSERT_TRUE(ReadJournal(JournalFile(), entries, problem)) << problem;
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].program, "KESTO_USB_Update_for_WIN8_1");
  EXPECT_EQ(entries[0].command, "Update");
  EXPECT_EQ(entries[0].serialBefore, "KB000123");
  EXPECT_EQ(entries[0].productIdBefore, "0x7100");
  EXPECT_EQ(entries[0].serialAfter, "KESTO-B");
  EXPECT_EQ(entries[0].productIdAfter, "0x6001");
  EXPECT_EQ(entries[0].outcome, "updated");
  ASSERT_EQ(Backups().size(), 1u);
  EXPECT_EQ(entries[0].backup, Backups()[0].string());
}

TEST_F(UpdateBackup, EveryUpdateKeepsItsOwnBackup) {
  for (int update = 0; update < 3; ++update) {
    script.eeprom.ProductID = 0x7100;
    UpdateListedDevice(view);
  }
  EXPECT_TRUE(boxes.empty());
  EXPECT_EQ(Backups().size(), 3u);
}

TEST_F(UpdateBackup, ABackupFolderThatCannotBeWrittenStopsTheUpdateBeforeAnyWrite) {
  const fs::path notAFolder = stateFolder_ / "a-file";
  std::ofstream(notAFolder) << "in the way";
  PointStateAt(notAFolder);
  const fs::path folder = BackupFolder();

  UpdateListedDevice(view);
  EXPECT_EQ(Calls("FT_EE_Program"), 0);
  EXPECT_EQ(Calls("FT_WriteEE"), 0);
  EXPECT_EQ(Calls("FT_Close"), 1);
  ASSERT_EQ(boxes.size(), 1u);
  const std::string& box = boxes[0];
  EXPECT_EQ(box.rfind("No backup of the EEPROM could be written to the folder " + folder.string() + ": ", 0), 0u)
      << box;
  EXPECT_NE(box.find("Nothing was written to the device."), std::string::npos) << box;
  EXPECT_TRUE(view.refreshEnabled);
  EXPECT_EQ(script.eeSerialNumber, "KB000123");
}

TEST_F(UpdateBackup, ALibraryThatCannotReadWordsCannotBackUpAndWritesNothing) {
  script.hasOptionalEntries = false;
  script.Install();
  UpdateListedDevice(view);
  EXPECT_EQ(boxes, std::vector<std::string>{"FT_ReadEE - The device library has no FT_ReadEE..."});
  EXPECT_EQ(Calls("FT_EE_Program"), 0);
  EXPECT_TRUE(Backups().empty());
}

TEST_F(UpdateBackup, AWordThatCannotBeReadWritesNoBackupAndNothingToTheDevice) {
  script.statuses["FT_ReadEE"] = {FT_OK, FT_OK, FT_EEPROM_READ_FAILED};
  UpdateListedDevice(view);
  EXPECT_EQ(boxes, std::vector<std::string>{"FT_ReadEE - EEPROM read failed..."});
  EXPECT_EQ(Calls("FT_ReadEE"), 3);
  EXPECT_EQ(Calls("FT_EE_Program"), 0);
  EXPECT_TRUE(Backups().empty());
}

TEST_F(UpdateBackup, ADeviceThatKeepsNothingIsReportedAndNotCycled) {
  script.keepsWrites = false;
  UpdateListedDevice(view);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "The device did not keep what was written to its EEPROM: it holds product id 0x7100 and serial number "
            "\"KB000123\" after product id 0x6001 and serial number \"KESTO-B\" were written. A chip that is not a "
            "genuine FT232R may do this. Unplug and replug the device, then look at what it holds. The EEPROM as it "
            "was before is saved in " +
                Backups().at(0).string() + "; to write it back: " + WindowRestoreCommand(Backups().at(0)));
  EXPECT_EQ(Calls("FT_CyclePort"), 0);
  EXPECT_EQ(Calls("FT_Close"), 1);
  EXPECT_EQ(Backups().size(), 1u) << "the backup stays";
}

TEST_F(UpdateBackup, APortThatCannotBeCycledLeavesTheUpdateAndAdvisesReplugging) {
  script.statuses["FT_CyclePort"] = {FT_IO_ERROR};
  UpdateListedDevice(view);
  EXPECT_EQ(boxes, std::vector<std::string>{"FT_CyclePort - General IO error..."});
  EXPECT_EQ(view.advice, std::vector<std::string>{kReplugAdvice});
  EXPECT_EQ(script.eeSerialNumber, "KESTO-B");
  EXPECT_EQ(script.eeprom.ProductID, 0x6001);
}

TEST_F(UpdateBackup, AFailedProgramIsNotReadBackNorCycled) {
  script.statuses["FT_EE_Program"] = {FT_EEPROM_WRITE_FAILED};
  UpdateListedDevice(view);
  EXPECT_EQ(boxes, std::vector<std::string>{"FT_EE_Program - EEPROM write failed..."});
  EXPECT_EQ(Calls("FT_EE_Read"), 1);
  EXPECT_EQ(Calls("FT_CyclePort"), 0);
  EXPECT_TRUE(view.advice.empty());
}

// The update step on its own, after the window's open and read: what the device may hold.
TEST_F(UpdateBackup, TheOutcomeSaysWhatTheDeviceMayHold) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLibrary&, const fs::path& stateFolder)> setUp;
    UpdateOutcome outcome;
    const char* outcomeName;
    bool backup;
    std::ptrdiff_t cycles;
  };
  const auto breakOff = [](ScriptedLibrary& s) { s.statuses["FT_EE_Program"] = {FT_EEPROM_WRITE_FAILED}; };
  const Case cases[] = {
      {"no backup folder",
       [](ScriptedLibrary&, const fs::path&) { std::ofstream(fs::path(BackupFolder()).parent_path()) << "in the way"; },
       UpdateOutcome::kNotWritten, "not-written", false, 0},
      {"program fails, nothing written", [&](ScriptedLibrary& s, const fs::path&) { breakOff(s); },
       UpdateOutcome::kNotWritten, "not-written", true, 0},
      {"program breaks off after a word",
       [&](ScriptedLibrary& s, const fs::path&) {
         breakOff(s);
         s.afterProgram = [](ScriptedLibrary& chip) { chip.words[0] ^= 0x0101; };
       },
       UpdateOutcome::kPartial, "partial", true, 0},
      {"program fails and the words cannot be read",
       [&](ScriptedLibrary& s, const fs::path&) {
         breakOff(s);
         s.afterProgram = [](ScriptedLibrary& chip) { chip.statuses["FT_ReadEE"] = {FT_IO_ERROR}; };
       },
       UpdateOutcome::kPartial, "partial", true, 0},
      {"clone keeps nothing", [](ScriptedLibrary& s, const fs::path&) { s.keepsWrites = false; },
       UpdateOutcome::kNotKept, "not-kept", true, 0},
      {"updated", [](ScriptedLibrary&, const fs::path&) {}, UpdateOutcome::kUpdated, "updated", true, 1},
      {"port cycle fails", [](ScriptedLibrary& s, const fs::path&) { s.statuses["FT_CyclePort"] = {FT_IO_ERROR}; },
       UpdateOutcome::kUpdatedReplug, "updated-replug", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    c.setUp(script, stateFolder_);
    ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
    ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
    const UpdateReport report = UpdateOpenDevice(BackupFolder());
    EXPECT_EQ(report.outcome, c.outcome);
    EXPECT_STREQ(OutcomeName(report.outcome), c.outcomeName);
    EXPECT_EQ(Written(report.outcome),
              c.outcome == UpdateOutcome::kUpdated || c.outcome == UpdateOutcome::kUpdatedReplug);
    EXPECT_FALSE(report.alreadyUpdated);
    EXPECT_EQ(report.heldSignal, 0);
    EXPECT_EQ(!report.backupFile.empty(), c.backup);
    if (c.backup) {
      EXPECT_EQ(Backups(), std::vector<fs::path>{report.backupFile});
    }
    EXPECT_EQ(Calls("FT_CyclePort"), c.cycles);
    const bool touched = c.outcome == UpdateOutcome::kPartial || c.outcome == UpdateOutcome::kNotKept;
    EXPECT_EQ(!boxes.empty() && boxes.back().find("to write it back: " + WindowRestoreCommand(report.backupFile)) !=
                                    std::string::npos,
              touched)
        << (boxes.empty() ? "no box" : boxes.back());
  }
}

// A read-back that fails, or a record after programming that differs in any field (the identity,
// or any other word of the image the update meant to write), is not counted as kept: no port
// cycle, one box naming the backup and, past the identity, the first word that differs.
TEST_F(UpdateBackup, AReadBackThatFailsOrDiffersIsNotKept) {
  struct Case {
    const char* name;
    std::function<void(ScriptedLibrary&)> afterProgram;
    const char* firstBox;
    const char* word = "";
  };
  // Planned from the demo image with the scripted record: word 0 0x0000 (driver options), word 4
  // 0x0080 (power), word 5 0x0000 (inversions), word 10 0x0000 (CBUS 0 to 3).
  const char* kKept = " (the identity, product id 0x6001 and serial number \"KESTO-B\", was kept).";
  const Case cases[] = {
      {"read-back fails", [](ScriptedLibrary& s) { s.statuses["FT_EE_Read"] = {FT_EEPROM_READ_FAILED}; },
       "FT_EE_Read  - EEPROM read failed..."},
      {"vendor id", [](ScriptedLibrary& s) { s.eeprom.VendorID = 0x0404; }, "The device did not keep"},
      {"product id", [](ScriptedLibrary& s) { s.eeprom.ProductID = 0x7100; }, "The device did not keep"},
      {"description", [](ScriptedLibrary& s) { s.eeDescription = "KESTO devic"; }, "The device did not keep"},
      {"manufacturer", [](ScriptedLibrary& s) { s.eeManufacturer = "KESTA"; }, "The device did not keep"},
      {"serial number", [](ScriptedLibrary& s) { s.eeSerialNumber = "KESTO-A"; }, "The device did not keep"},
      {"CBUS", [](ScriptedLibrary& s) { s.eeprom.Cbus0 = 5; }, "The device did not keep",
       "EEPROM word 10 reads 0x0005 after 0x0000 was written"},
      {"inversion", [](ScriptedLibrary& s) { s.eeprom.InvertRXD = 1; }, "The device did not keep",
       "EEPROM word 5 reads 0x0200 after 0x0000 was written"},
      {"power", [](ScriptedLibrary& s) { s.eeprom.MaxPower = 100; }, "The device did not keep",
       "EEPROM word 4 reads 0x3280 after 0x0080 was written"},
      {"driver options", [](ScriptedLibrary& s) { s.eeprom.RIsVCP = 1; }, "The device did not keep",
       "EEPROM word 0 reads 0x0008 after 0x0000 was written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    script.afterProgram = c.afterProgram;
    UpdateListedDevice(view);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front().rfind(c.firstBox, 0), 0u) << boxes.front();
    if (*c.word) {
      EXPECT_EQ(boxes.front().rfind(
                    std::string("The device did not keep what was written to its EEPROM: ") + c.word + kKept, 0),
                0u)
          << boxes.front();
    }
    EXPECT_NE(boxes.back().find("; to write it back: " + WindowRestoreCommand(Backups().at(0))), std::string::npos)
        << boxes.back();
    EXPECT_LE(boxes.size(), 2u);
    EXPECT_EQ(Calls("FT_CyclePort"), 0);
    EXPECT_TRUE(view.advice.empty());
  }
}

// The listing may lag behind the EEPROM: an image that holds product id 0x6001 and a model name
// is not programmed again, whatever the window listed.
TEST_F(UpdateBackup, AnImageThatHoldsItsNewIdentityIsNotProgrammedAgain) {
  script.eeprom.ProductID = 0x6001;
  script.eeSerialNumber = "kesto-b";
  script.serialNumber = "KB000123";  // the listing still has the old serial number
  UpdateListedDevice(view);
  EXPECT_EQ(view.advice, std::vector<std::string>{AlreadyUpdatedAdvice(u"kesto-b")});
  EXPECT_TRUE(boxes.empty()) << boxes.front();
  EXPECT_EQ(Calls("FT_EE_Program"), 0);
  EXPECT_EQ(Calls("FT_ReadEE"), 0);
  EXPECT_TRUE(Backups().empty());
  EXPECT_EQ(Calls("FT_Close"), 1);
  EXPECT_TRUE(view.refreshEnabled);
}

#ifndef _WIN32
// A signal that comes while the EEPROM is written is held: the write, the read-back and the port
// cycle all happen, the report names the signal, and afterwards the signal is handled as before.
TEST_F(UpdateBackup, ASignalDuringTheWriteIsHeldUntilTheReadBackEnds) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal);
    Fresh();
    script.afterProgram = [signal](ScriptedLibrary&) { std::raise(signal); };
    ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
    ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
    const UpdateReport report = UpdateOpenDevice(BackupFolder());
    EXPECT_EQ(report.heldSignal, signal);
    EXPECT_EQ(report.outcome, UpdateOutcome::kUpdated);
    EXPECT_EQ(Calls("FT_EE_Read"), 2) << "read back after the signal";
    EXPECT_EQ(script.eeSerialNumber, "KESTO-B");
    struct sigaction now {};
    ASSERT_EQ(sigaction(signal, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "the earlier handling is back";
  }
}

// The window's Update holds the signals from the open until what became of the device is shown
// and journaled; then the signal ends the program as it would have. One during the open or the
// read means nothing is written.
TEST_F(UpdateBackup, TheWindowsUpdateActsOnASignalOnlyOnceTheWriteIsJournaled) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares the scripted device and the folder
  const struct {
    std::string during;
    bool cycleFails;
    const char* journaled;  // the journal line's outcome; empty: no line
    const char* shown;      // what the child's view was told before the program ended
  } cases[] = {
      {"FT_CyclePort", false, ",updated,", ""},
      {"FT_CyclePort", true, ",updated-replug,",
       "advice: The device was updated, but it could not be made to enumerate"},
      {"FT_Open", false, "", ""},
      {"FT_EE_Read", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during + (c.cycleFails ? ", the port cycle failing" : ""));
    Fresh();
    script.onCall = [during = c.during](const std::string& called) {
      if (called == during) std::raise(SIGINT);
    };
    if (c.cycleFails) script.statuses["FT_CyclePort"] = {FT_IO_ERROR};
    view.echo = true;
    EXPECT_EXIT(UpdateListedDevice(view), testing::KilledBySignal(SIGINT), c.shown);
    const bool written = *c.journaled != '\0';
    EXPECT_EQ(Backups().size(), written ? 1u : 0u);
    EXPECT_EQ(fs::exists(JournalFile()), written);
    if (written) {
      EXPECT_NE(FileText(JournalFile()).find(c.journaled), std::string::npos) << FileText(JournalFile());
    }
  }
}

TEST(SignalHoldTest, AnIgnoredSignalStaysIgnoredAndHoldsNest) {
  std::signal(SIGHUP, SIG_IGN);
  {
    const SignalHold outer;
    {
      const SignalHold inner;
      std::raise(SIGINT);
    }
    EXPECT_EQ(outer.Received(), SIGINT) << "the inner hold leaves the handlers to the outer one";
    struct sigaction hup {};
    ASSERT_EQ(sigaction(SIGHUP, nullptr, &hup), 0);
    EXPECT_EQ(hup.sa_handler, SIG_IGN);
  }
  std::signal(SIGHUP, SIG_DFL);
  const SignalHold fresh;
  EXPECT_EQ(fresh.Received(), 0) << "a new hold starts without the old signal";
}

// Under a hold, what would end the process by a signal in the middle of a write or its record (a
// file-size limit reached, an output whose reader is gone) makes that one write fail instead; once
// the hold ends, both signals are handled as before. Each case runs in a child process with the
// real limit and a real pipe whose reader has gone.
TEST(SignalHoldTest, AFileSizeLimitOrAClosedPipeFailsTheWriteInsteadOfEndingTheProcess) {
  const fs::path file = fs::temp_directory_path() / ("kesto-hold-limit-" + std::to_string(getpid()));
  const struct {
    const char* name;
    int signal;
    int errorNumber;
    std::function<int()> output;  // a descriptor that cannot take a byte
  } cases[] = {
      {"file-size limit", SIGXFSZ, EFBIG,
       [&file] {
         const rlimit none{0, 0};
         setrlimit(RLIMIT_FSIZE, &none);
         return open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
       }},
      {"closed pipe", SIGPIPE, EPIPE,
       [] {
         int ends[2] = {-1, -1};
         if (pipe(ends) == 0) close(ends[0]);
         return ends[1];
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const pid_t child = fork();
    if (child == 0) {
      const int fd = c.output();
      int failure = 0;
      {
        const SignalHold hold;
        failure = fd >= 0 && write(fd, "x", 1) < 0 ? errno : 0;
      }
      struct sigaction after {};
      sigaction(c.signal, nullptr, &after);
      _exit(failure != c.errorNumber ? 1 : after.sa_handler != SIG_DFL ? 2 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "1: the write did not fail with its reason; 2: the signal's handling did not come back";
  }
  std::error_code ignored;
  fs::remove(file, ignored);
}

// A wait in poll() ends on the wake descriptor whichever thread the signal was delivered to.
TEST(SignalHoldTest, ASignalMakesTheWakeDescriptorReadableUntilTheNextHold) {
  const auto readable = [](const SignalHold& hold) {
    pollfd wake{hold.WakeFd(), POLLIN, 0};
    return poll(&wake, 1, 0) == 1;
  };
  {
    const SignalHold hold;
    ASSERT_GE(hold.WakeFd(), 0);
    EXPECT_FALSE(readable(hold));
    std::raise(SIGTERM);
    EXPECT_TRUE(readable(hold));
    EXPECT_TRUE(readable(hold)) << "left readable for every wait until the hold ends";
  }
  const SignalHold next;
  EXPECT_FALSE(readable(next)) << "a new hold starts without the old wake-up";
}
#endif

TEST_F(UpdateBackup, PlannedChangeNamesSerialAndProductIdBeforeAndAfter) {
  const struct {
    std::uint16_t productId;
    const char* serial;
    const char16_t* serialAfter;
  } cases[] = {
      {0x7100, "K1", u"KESTO-B"}, {0x7101, "K1", u"KESTO-LAB"}, {0x6001, "K1", u"KESTO-A"}, {0x6010, "K1", u"K1"}};
  for (const auto& c : cases) {
    script.eeprom.ProductID = c.productId;
    script.eeSerialNumber = c.serial;
    ASSERT_EQ(D2XXUnit::Open_USB_Device(), FT_OK);
    ASSERT_EQ(D2XXUnit::USB_FT_EE_Read(), FT_OK);
    const IdentityChange change = PlannedIdentityChange();
    EXPECT_EQ(change.serialBefore, utf8::ToUtf16(c.serial));
    EXPECT_EQ(change.serialAfter, c.serialAfter);
    EXPECT_EQ(change.productIdBefore, c.productId);
    EXPECT_EQ(change.productIdAfter, 0x6001);
  }
}

}  // namespace
