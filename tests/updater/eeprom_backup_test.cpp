// Where backups go, what they are called, and that none is ever replaced.
#include "updater/eeprom_backup.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "device/image_file.h"
#include "support/environment.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// A fixed UTC time with whole seconds, so every expected file name and comment line below spells
// out the same instant.
const auto kTime = sys_days{std::chrono::year{2026} / 12 / 15} + 7h + 30min + 5s;

// '/', '\\', ':' and non-ASCII bytes such as 0xE9 become '_', ".." becomes "_.", and an empty
// serial becomes "no-serial". Then come the product id as four lowercase hex digits and the UTC
// time. A reserved device name (NUL, CON, PRN, AUX, COM1, LPT9, in any case) has the dot right
// after it replaced. COM0, COM10, NULL, a reserved name after the first dot, and any later dots
// are left as they are.
TEST(BackupFileName, SerialProductIdAndUtcTimeWithUnsafeCharactersReplaced) {
  const struct {
    const char* serial;
    std::uint16_t productId;
    const char* name;
  } cases[] = {
      {"KB000123", 0x7100, "KB000123_7100_20261215T073005Z.hex"},
      {"KESTO-LAB", 0x6001, "KESTO-LAB_6001_20261215T073005Z.hex"},
      {"a/b\\c:d", 0x0abc, "a_b_c_d_0abc_20261215T073005Z.hex"},
      {"..", 0x6001, "_._6001_20261215T073005Z.hex"},
      {"\xe9t\xe9", 0x6001, "_t__6001_20261215T073005Z.hex"},
      {"", 0x6010, "no-serial_6010_20261215T073005Z.hex"},
      // Names Windows reserves for devices, before the first dot, in any case.
      {"NUL.A", 0x7100, "NUL_A_7100_20261215T073005Z.hex"},
      {"con.b", 0x7100, "con_b_7100_20261215T073005Z.hex"},
      {"Prn.1.2", 0x7100, "Prn_1.2_7100_20261215T073005Z.hex"},
      {"AUX.", 0x7100, "AUX__7100_20261215T073005Z.hex"},
      {"COM1.C", 0x7100, "COM1_C_7100_20261215T073005Z.hex"},
      {"lpt9.x", 0x7100, "lpt9_x_7100_20261215T073005Z.hex"},
      {"NUL", 0x7100, "NUL_7100_20261215T073005Z.hex"},
      {"COM0.C", 0x7100, "COM0.C_7100_20261215T073005Z.hex"},
      {"COM10.C", 0x7100, "COM10.C_7100_20261215T073005Z.hex"},
      {"NULL.A", 0x7100, "NULL.A_7100_20261215T073005Z.hex"},
      {"A.NUL", 0x7100, "A.NUL_7100_20261215T073005Z.hex"},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupFileName(c.serial, c.productId, kTime), c.name) << c.serial;
}

// Each test gets a randomly named folder under the temporary folder. SetUp does not create it, so
// WriteBackup has to; TearDown removes it with an error code, so a folder that was never made is
// no failure.
class BackupFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    folder_ = fs::temp_directory_path() / ("kesto-backups-" + std::to_string(random()));
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  fs::path folder_;
  ft232r::Image image_{};
};

TEST_F(BackupFiles, TheFolderIsMadeAndTheFileHoldsTheImageAndWhatItIs) {
  // Each byte is set from its index times three, cut to 8 bits, so a shifted or partial write
  // would not read back equal.
  for (std::size_t at = 0; at < image_.size(); ++at) image_[at] = static_cast<std::uint8_t>(at * 3);
  // The "deeper" folder does not exist yet. The pair after the product id is the chip ID and the
  // location: the comment must name both, and BackupChipId and BackupLocation must read them back.
  const BackupResult result = WriteBackup(folder_ / "deeper", image_, "KB000123", 0x7100, {0xaa36f5d3, 0x0111}, kTime);
  ASSERT_TRUE(result.problem.empty()) << result.problem;
  EXPECT_EQ(result.file, folder_ / "deeper" / "KB000123_7100_20261215T073005Z.hex");
  ft232r::Image read{};
  std::string error, comment;
  ASSERT_TRUE(ft232r::ReadHexImage(result.file, read, error, &comment)) << error;
  EXPECT_EQ(read, image_);
  EXPECT_NE(comment.find("Serial number \"KB000123\", product id 0x7100, read 2026-12-15 07:30:05 UTC."),
            std::string::npos)
      << comment;
  EXPECT_NE(comment.find("\n# Chip ID 0xaa36f5d3 (restore finds this chip and writes the file only to it)\n"
                         "# Location 0x0111 (the USB port the device was listed at, for a chip without a chip ID)\n"),
            std::string::npos)
      << comment;
  EXPECT_EQ(BackupChipId(comment), 0xaa36f5d3u);
  EXPECT_EQ(BackupLocation(comment), 0x0111u);
  EXPECT_EQ(BackupLocation("# Chip ID 0xaa36f5d3 (restore writes this file only to this chip)\n"), std::nullopt)
      << "a backup older than locations names none";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_ / "deeper"), fs::directory_iterator()), 1)
      << "no temporary file is left";
}

// A serial number that begins with a name Windows keeps for a device is backed up into a file of
// its own (under wine, NUL.A_... would open the null device and every name would seem taken).
TEST_F(BackupFiles, ASerialNumberNamedLikeAWindowsDeviceGetsAFile) {
  // All six serials share the product id and the time, so six distinct entries afterwards show
  // that no write fell onto another's name.
  for (const char* serial : {"NUL.A", "CON.B", "COM1.C", "lpt1.d", "aux.e", "prn.f"}) {
    const BackupResult result = WriteBackup(folder_, image_, serial, 0x7100, {}, kTime);
    ASSERT_TRUE(result.problem.empty()) << serial << ": " << result.problem;
    ft232r::Image read{};
    std::string error;
    EXPECT_TRUE(ft232r::ReadHexImage(result.file, read, error)) << serial << ": " << error;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(folder_), fs::directory_iterator()), 6);
}

// Only a line beginning "# Chip ID 0x" with nothing but hex digits, in either case, up to its end
// gives a value; a CR before the LF is allowed. "none", a line written before chip IDs, the same
// words quoted inside another line, or trailing characters give no value.
TEST(BackupChipId, IsReadFromItsOwnCommentLineOnly) {
  const struct {
    const char* comment;
    std::optional<std::uint32_t> chipId;
  } cases[] = {
      {"# FT232R EEPROM\n# Chip ID 0xaa36f5d3 (restore writes this file only to this chip)\n", 0xaa36f5d3},
      {"# Chip ID 0xAA36F5D3\r\n", 0xaa36f5d3},
      {"# Chip ID none (the chip gave none: restore goes by serial number and product id)\n", std::nullopt},
      {"# FT232R EEPROM, words 0x00-0x3f, of device 0\n", std::nullopt},  // written before chip IDs
      {"# Serial number \"# Chip ID 0x12345678\", product id 0x7100\n", std::nullopt},
      {"# Chip ID 0x12345678x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BackupChipId(c.comment), c.chipId) << c.comment;
}

// With no chip ID the comment says "none" and how restore then finds the chip; with no location
// there is no Location line at all.
TEST_F(BackupFiles, AChipThatGaveNoIdIsNamedSo) {
  const BackupResult result = WriteBackup(folder_, image_, "K1", 0x7100, {}, kTime);
  ft232r::Image read{};
  std::string error, comment;
  ASSERT_TRUE(ft232r::ReadHexImage(result.file, read, error, &comment)) << error;
  EXPECT_NE(comment.find("\n# Chip ID none (the chip gave none: restore goes by the location and the identities)\n"),
            std::string::npos)
      << comment;
  EXPECT_EQ(BackupChipId(comment), std::nullopt);
  EXPECT_EQ(comment.find("# Location"), std::string::npos) << "no location was known";
}

// A file already holding the base name is kept byte for byte, and each later write takes the name
// with -2, -3 and so on before ".hex".
TEST_F(BackupFiles, ATakenNameIsNeverReplacedButNumbered) {
  fs::create_directories(folder_);
  const fs::path first = folder_ / "K1_7100_20261215T073005Z.hex";
  std::ofstream(first) << "someone's file";
  const BackupResult second = WriteBackup(folder_, image_, "K1", 0x7100, {}, kTime);
  const BackupResult third = WriteBackup(folder_, image_, "K1", 0x7100, {}, kTime);
  EXPECT_EQ(second.file, folder_ / "K1_7100_20261215T073005Z-2.hex");
  EXPECT_EQ(third.file, folder_ / "K1_7100_20261215T073005Z-3.hex");
  std::ifstream in(first);
  std::stringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), "someone's file");
}

TEST_F(BackupFiles, AFolderThatCannotBeMadeIsAProblemAndNoFile) {
  // A plain file stands where folder_ would be, so no folder can be created inside it.
  std::ofstream(folder_.string()) << "a file where the folder should be";
  const BackupResult result = WriteBackup(folder_ / "backups", image_, "K1", 0x7100, {}, kTime);
  EXPECT_TRUE(result.file.empty());
  EXPECT_NE(result.problem.find("the folder cannot be created"), std::string::npos) << result.problem;
  fs::remove(folder_);
}

// A name longer than the file system allows is its refusal, with its reason, not a taken name.
TEST_F(BackupFiles, ANameTheFileSystemRefusesGivesTheSystemsReason) {
  // Three hundred characters make a file name longer than the file system allows, so the write
  // fails on the name itself rather than finding it taken.
  const std::string serial(300, 'K');
  const BackupResult result = WriteBackup(folder_, image_, serial, 0x7100, {}, kTime);
  EXPECT_TRUE(result.file.empty());
  const std::string file = (folder_ / BackupFileName(serial, 0x7100, kTime)).string();
  // The problem must start with the full path and ": cannot be written: ". On Windows the reason
  // after it only has to be present and must not mention a taken name; elsewhere it is exactly
  // strerror(ENAMETOOLONG).
  EXPECT_EQ(result.problem.rfind(file + ": cannot be written: ", 0), 0u) << result.problem;
#ifdef _WIN32
  EXPECT_GT(result.problem.size(), file.size() + std::string(": cannot be written: ").size()) << result.problem;
  EXPECT_EQ(result.problem.find("taken"), std::string::npos) << result.problem;
#else
  EXPECT_EQ(result.problem, file + ": cannot be written: " + std::strerror(ENAMETOOLONG));
#endif
  // The folder exists but holds nothing, so the refused write leaves no partial or numbered file
  // behind.
  EXPECT_TRUE(fs::is_empty(folder_));
}

// On Windows the folder is LOCALAPPDATA, a UNC share included, plus the program's folder and
// "backups"; any path that is not fully absolute gives an empty result. Elsewhere it is an
// absolute XDG_STATE_HOME, or else HOME/.local/state, plus the program's folder and "backups". An
// empty result makes WriteBackup report the missing variables instead of writing.
TEST(BackupFolder, FromTheUsersStateOrLocalDataFolder) {
#ifdef _WIN32
  SetEnvironment("LOCALAPPDATA", "C:\\Users\\kesto\\AppData\\Local");
  EXPECT_EQ(BackupFolder(), fs::path("C:\\Users\\kesto\\AppData\\Local") / "KESTO USB Update" / "backups");
  SetEnvironment("LOCALAPPDATA", "\\\\server\\share\\kesto");
  EXPECT_EQ(BackupFolder(), fs::path("\\\\server\\share\\kesto") / "KESTO USB Update" / "backups");
  for (const char* relative : {"AppData\\Local", "C:AppData", "\\Users\\kesto"}) {  // would follow the working folder
    SetEnvironment("LOCALAPPDATA", relative);
    EXPECT_TRUE(BackupFolder().empty()) << relative;
  }
  SetEnvironment("LOCALAPPDATA", "");
  EXPECT_TRUE(BackupFolder().empty());
  const BackupResult result = WriteBackup(BackupFolder(), {}, "K1", 0x7100, {}, kTime);
  EXPECT_EQ(result.problem, "LOCALAPPDATA is not set, so there is no folder for backups");
  EXPECT_TRUE(result.file.empty());
#else
  SetEnvironment("XDG_STATE_HOME", "/state");
  SetEnvironment("HOME", "/home/kesto");
  EXPECT_EQ(BackupFolder(), fs::path("/state/kesto-usb-update/backups"));
  SetEnvironment("XDG_STATE_HOME", "relative/state");  // not absolute: ignored, as the convention says
  EXPECT_EQ(BackupFolder(), fs::path("/home/kesto/.local/state/kesto-usb-update/backups"));
  SetEnvironment("XDG_STATE_HOME", "");
  EXPECT_EQ(BackupFolder(), fs::path("/home/kesto/.local/state/kesto-usb-update/backups"));
  SetEnvironment("HOME", "");
  EXPECT_TRUE(BackupFolder().empty());
  const BackupResult result = WriteBackup(BackupFolder(), {}, "K1", 0x7100, {}, kTime);
  EXPECT_NE(result.problem.find("neither XDG_STATE_HOME nor HOME is set"), std::string::npos) << result.problem;
#endif
}

}  // namespace
