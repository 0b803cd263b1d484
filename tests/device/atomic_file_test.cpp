#include "device/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using files::Existing;
using files::WriteFileAtomically;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    folder = fs::temp_directory_path() / ("atomic_file_test_" + std::to_string(Pid()) + "_" + info->name());
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  void TearDown() override {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(folder);
  }

  static int Pid() {
#ifdef _WIN32
    return 0;
#else
    return static_cast<int>(::getpid());
#endif
  }

  static void Put(const fs::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
  }

  static std::optional<std::string> Read(const fs::path& file) {
    if (!fs::is_regular_file(file)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }

  // Names in the folder, a temporary left behind among them.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path folder;
};

// The failure says which file and, after the fixed words, the system's reason.
void ExpectFailureNaming(const std::string& message, const fs::path& target, int errorNumber) {
  const std::string prefix = target.string() + ": cannot be written: ";
  ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_GT(message.size(), prefix.size()) << "no reason given";
#ifndef _WIN32
  EXPECT_EQ(message.substr(prefix.size()), std::strerror(errorNumber)) << message;
#else
  (void)errorNumber;
#endif
}

std::string Pattern(std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return text;
}

TEST_F(AtomicFileTest, WritesWholeOrLeavesTheTargetAsItWas) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the target's content before, none: no file
    Existing existing;
    std::string content;
    int errorNumber;  // 0: written
  };
  const Case cases[] = {
      {"new file", std::nullopt, Existing::kReplace, "# a\n00 11\n", 0},
      {"replaces", "old content that is longer\n", Existing::kReplace, "new\n", 0},
      {"empty content", "old\n", Existing::kReplace, "", 0},
      {"bytes kept as given", std::nullopt, Existing::kReplace, std::string("a\r\nb\0c\r", 7) + Pattern(300), 0},
      {"large", "old\n", Existing::kReplace, Pattern(3 << 20), 0},
      {"keep: new file", std::nullopt, Existing::kKeep, "first\n", 0},
      {"keep: never replaces", "precious\n", Existing::kKeep, "other\n", EEXIST},
      {"keep: not even an empty file", "", Existing::kKeep, "other\n", EEXIST},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = folder / "image.hex";
    fs::remove(target);
    if (c.before) Put(target, *c.before);

    const std::string message = WriteFileAtomically(target, c.content, c.existing);

    if (c.errorNumber == 0) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(Read(target), c.content);
    } else {
      ExpectFailureNaming(message, target, c.errorNumber);
      EXPECT_EQ(Read(target), c.before);
    }
    EXPECT_EQ(Names(), std::vector<std::string>{"image.hex"}) << "a temporary was left behind";
  }
}

TEST_F(AtomicFileTest, PlacesThatCannotHoldTheFileAreRefusedWithTheReason) {
  fs::create_directories(folder / "a folder");
  Put(folder / "plain file", "x");
  struct Case {
    const char* name;
    fs::path target;
    int errorNumber;
  };
  const Case cases[] = {
      {"target is a folder", folder / "a folder", EISDIR},
      {"missing folder", folder / "no such folder" / "image.hex", ENOENT},
      {"a file as the folder", folder / "plain file" / "image.hex", ENOTDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Existing existing : {Existing::kReplace, Existing::kKeep}) {
      const std::string message = WriteFileAtomically(c.target, "content\n", existing);
#ifndef _WIN32
      const int expected = existing == Existing::kKeep && c.errorNumber == EISDIR ? EEXIST : c.errorNumber;
#else
      const int expected = c.errorNumber;
#endif
      ExpectFailureNaming(message, c.target, expected);
    }
  }
  EXPECT_TRUE(fs::is_directory(folder / "a folder"));
  EXPECT_TRUE(fs::is_empty(folder / "a folder"));
  EXPECT_EQ(Read(folder / "plain file"), "x");
  EXPECT_EQ(Names(), (std::vector<std::string>{"a folder", "plain file"}));
}

TEST_F(AtomicFileTest, NoFileNameIsRefused) {
  EXPECT_EQ(WriteFileAtomically(fs::path(), "x"), ": cannot be written: no file name");
  const fs::path folderOnly = folder / "";
  EXPECT_EQ(WriteFileAtomically(folderOnly, "x"), folderOnly.string() + ": cannot be written: no file name");
  EXPECT_TRUE(Names().empty());
}

#ifndef _WIN32

// Runs the write in a child process set up by `limit` (which may not return to the test) and
// gives back its message.
template <typename Limit>
std::string WriteInChild(const fs::path& target, const std::string& content, Limit limit) {
  int pipeEnds[2];
  if (::pipe(pipeEnds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeEnds[0]);
    limit();
    const std::string message = WriteFileAtomically(target, content) + "\n";
    const ssize_t written = ::write(pipeEnds[1], message.data(), message.size());
    ::_exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  std::string message;
  char buffer[256];
  for (ssize_t got; (got = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, got);
  ::close(pipeEnds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (!message.empty() && message.back() == '\n') message.pop_back();
  return message;
}

// The write is cut off by the system part-way; the original stays byte for byte.
TEST_F(AtomicFileTest, WriteCutOffPartWayLeavesTheOriginal) {
  const fs::path target = folder / "image.hex";
  const std::string original = Pattern(6000);
  Put(target, original);
  constexpr rlim_t kLimit = 4096;

  const std::string message = WriteInChild(target, Pattern(20000) + "new", [] {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  });

  ExpectFailureNaming(message, target, EFBIG);
  EXPECT_EQ(Read(target), original);
  EXPECT_EQ(Names(), std::vector<std::string>{"image.hex"});
}

// Also as root: the child gives up its rights before writing.
TEST_F(AtomicFileTest, UnwritableFolderLeavesTheOriginal) {
  const fs::path target = folder / "image.hex";
  Put(target, "original\n");
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);

  const std::string message = WriteInChild(target, "new\n", [] {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
  });

  ExpectFailureNaming(message, target, EACCES);
  EXPECT_EQ(Read(target), "original\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"image.hex"});
}

#ifdef KESTO_FSYNC_RECORDED

// Every fsync of the test program passes through here (the link wraps it) and is recorded with
// what the descriptor was and where the watched name pointed at that moment.
struct FsyncCall {
  ino_t inode = 0;
  bool folder = false;
  off_t size = 0;
  ino_t watchedInode = 0;  // 0: the watched name did not exist
};

std::vector<FsyncCall>* recordedFsyncs = nullptr;
fs::path watchedName;
int folderFsyncError = 0;  // when set, a flush of a folder fails with it

ino_t InodeOf(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
}

}  // namespace

extern "C" int __real_fsync(int fd);
extern "C" int __wrap_fsync(int fd) {
  if (recordedFsyncs) {
    struct stat status {};
    ::fstat(fd, &status);
    recordedFsyncs->push_back({status.st_ino, S_ISDIR(status.st_mode), status.st_size, InodeOf(watchedName)});
  }
  struct stat status {};
  if (folderFsyncError && ::fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
    errno = folderFsyncError;
    return -1;
  }
  return __real_fsync(fd);
}

// A file system without hard links (FAT, exFAT, SMB shares): link() fails as it fails there, and
// so, where told, does renameat2 with RENAME_NOREPLACE.
namespace {
int linkError = 0;
int renameNoReplaceError = 0;
bool otherWriterTakesTemporary = false;  // another writer makes the temporary name first
}  // namespace

extern "C" int __real_link(const char* from, const char* to);
extern "C" int __wrap_link(const char* from, const char* to) {
  if (linkError) {
    errno = linkError;
    return -1;
  }
  return __real_link(from, to);
}

extern "C" int __real_renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
extern "C" int __wrap_renameat2(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags) {
  if (renameNoReplaceError && (flags & RENAME_NOREPLACE)) {
    errno = renameNoReplaceError;
    return -1;
  }
  return __real_renameat2(fromFolder, from, toFolder, to, flags);
}

extern "C" int __real_open(const char* file, int flags, ...);
extern "C" int __wrap_open(const char* file, int flags, ...) {
  va_list rest;
  va_start(rest, flags);
  const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
  va_end(rest);
  if (otherWriterTakesTemporary && (flags & O_EXCL) && std::strstr(file, ".tmp-")) {
    otherWriterTakesTemporary = false;
    const int other = __real_open(file, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (other >= 0) {
      [[maybe_unused]] const ssize_t written = ::write(other, "the other writer's\n", 19);
      ::close(other);
    }
  }
  return __real_open(file, flags, mode);
}

namespace {

// The content is on the disk before its name is, and the name is on the disk before the write
// counts as done: a power cut leaves the old file or the whole new one, never an empty one.
TEST_F(AtomicFileTest, FlushesTheFileBeforeItsNameAndThenTheFolder) {
  const fs::path target = folder / "image.hex";
  const std::string content = "# new\n00 11 22\n";
  for (const Existing existing : {Existing::kReplace, Existing::kKeep}) {
    SCOPED_TRACE(existing == Existing::kReplace ? "replace" : "keep");
    fs::remove(target);
    if (existing == Existing::kReplace) Put(target, "old\n");
    std::vector<FsyncCall> calls;
    recordedFsyncs = &calls;
    watchedName = target;
    const std::string message = WriteFileAtomically(target, content, existing);
    recordedFsyncs = nullptr;
    ASSERT_EQ(message, "");

    const ino_t written = InodeOf(target);
    const ino_t folderInode = InodeOf(folder);
    const auto fileFlush = std::find_if(calls.begin(), calls.end(),
                                        [&](const FsyncCall& call) { return !call.folder && call.inode == written; });
    ASSERT_NE(fileFlush, calls.end()) << "the file's content was not flushed";
    EXPECT_EQ(fileFlush->size, static_cast<off_t>(content.size())) << "flushed before the whole content was written";
    EXPECT_NE(fileFlush->watchedInode, written) << "the name was in place before the content was flushed";
    const auto folderFlush = std::find_if(fileFlush, calls.end(), [&](const FsyncCall& call) {
      return call.folder && call.inode == folderInode && call.watchedInode == written;
    });
    EXPECT_NE(folderFlush, calls.end()) << "the folder was not flushed after the name was put in place";
  }
}

// An appended line is on the disk before the append counts as done: the journal line of a write
// survives a power cut that comes after its outcome was reported.
TEST_F(AtomicFileTest, AnAppendedLineIsFlushedBeforeTheAppendReturns) {
  const fs::path journal = folder / "journal.csv";
  Put(journal, "header\r\n");
  std::vector<FsyncCall> calls;
  recordedFsyncs = &calls;
  watchedName = journal;
  const std::string message = files::AppendLine(journal, "a line\r\n", "\r\n");
  recordedFsyncs = nullptr;
  ASSERT_EQ(message, "");
  const ino_t inode = InodeOf(journal);
  const auto flush = std::find_if(calls.begin(), calls.end(), [&](const FsyncCall& call) {
    return !call.folder && call.inode == inode &&
           call.size == static_cast<off_t>(std::string("header\r\na line\r\n").size());
  });
  EXPECT_NE(flush, calls.end()) << "the journal was not flushed once the line was in it";
}

#endif

// Appenders take turns: while another process has the journal's turn (it may be cutting back a line
// it could only write in part), an append waits, and writes only once the turn is given up. The
// waiting append is seen in /proc/locks; an append that did not wait ends the child first.
TEST_F(AtomicFileTest, AnAppendWaitsWhileAnotherProcessHasItsTurn) {
  const fs::path journal = folder / "journal.csv";
  Put(journal, "header\n");
  struct stat file {};
  ASSERT_EQ(::stat(journal.c_str(), &file), 0);
  const std::string waiter = ":" + std::to_string(file.st_ino) + " ";  // /proc/locks: MAJ:MIN:INODE
  const int holder = ::open(journal.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(holder);  // the turn stays with the parent's descriptor
    ::_exit(files::AppendLine(journal, "child\n", "\n").empty() ? 0 : 1);
  }
  bool waiting = false, ended = false;
  for (int look = 0; look < 2000 && !waiting && !ended; ++look) {
    int status = 0;
    ended = ::waitpid(child, &status, WNOHANG) == child;
    std::ifstream locks("/proc/locks");
    for (std::string line; !ended && std::getline(locks, line);) {
      waiting = waiting || (line.find("-> FLOCK") != std::string::npos && line.find(waiter) != std::string::npos);
    }
    if (!waiting && !ended) ::usleep(5000);
  }
  EXPECT_FALSE(ended) << "the append did not wait for its turn: " << *Read(journal);
  EXPECT_TRUE(waiting) << "no append was seen waiting for its turn";
  EXPECT_EQ(Read(journal), "header\n");
  ::close(holder);
  if (!ended) ::waitpid(child, nullptr, 0);
  EXPECT_EQ(Read(journal), "header\nchild\n");
}

#ifdef KESTO_FSYNC_RECORDED

// A new file is written where the file system has no hard links, and still never replaces one.
TEST_F(AtomicFileTest, NewFileWithoutHardLinksIsWrittenAndNeverReplacesOne) {
  struct Case {
    const char* name;
    int renameError;  // 0: renameat2 with RENAME_NOREPLACE works
  };
  const fs::path target = folder / "unit.hex";
  for (const Case& which : {Case{"no hard links", 0}, Case{"no hard links, no RENAME_NOREPLACE", EINVAL}}) {
    SCOPED_TRACE(which.name);
    fs::remove(target);
    linkError = EPERM;
    renameNoReplaceError = which.renameError;
    const std::string written = WriteFileAtomically(target, "new\n", Existing::kKeep);
    const std::string refused = WriteFileAtomically(target, "second\n", Existing::kKeep);
    linkError = renameNoReplaceError = 0;
    EXPECT_EQ(written, "");
    ExpectFailureNaming(refused, target, EEXIST);
    EXPECT_EQ(Read(target), "new\n");
    EXPECT_EQ(Names(), std::vector<std::string>{"unit.hex"});
  }
}

// A write that fails because another writer holds the same temporary name leaves that file alone.
TEST_F(AtomicFileTest, AFailureRemovesOnlyWhatThisWriteMade) {
  const fs::path target = folder / "unit.hex";
  otherWriterTakesTemporary = true;
  const std::string message = WriteFileAtomically(target, "new\n", Existing::kKeep);
  otherWriterTakesTemporary = false;
  ExpectFailureNaming(message, target, EEXIST);
  const std::vector<std::string> names = Names();
  ASSERT_EQ(names.size(), 1u) << "the other writer's file was removed";
  EXPECT_EQ(names.front().rfind("unit.hex.tmp-", 0), 0u) << names.front();
  EXPECT_EQ(Read(folder / names.front()), "the other writer's\n");
}

// A folder that cannot be flushed is a failure: the name may not survive a power cut.
TEST_F(AtomicFileTest, AFolderThatCannotBeFlushedIsReported) {
  const fs::path target = folder / "unit.hex";
  folderFsyncError = EIO;
  const std::string message = WriteFileAtomically(target, "new\n", Existing::kKeep);
  const std::string made = files::MakeFolders(folder / "state" / "backups");
  folderFsyncError = 0;
  EXPECT_EQ(message, target.string() + ": cannot be written: the folder " + folder.string() +
                         " cannot be flushed to the disk: " + std::strerror(EIO));
  EXPECT_EQ(made, "the folder " + folder.string() + " cannot be flushed to the disk: " + std::strerror(EIO));
}

// A new folder is flushed into the one above it, each of them, before a file goes into it.
TEST_F(AtomicFileTest, NewFoldersAreFlushedIntoTheFolderAboveThem) {
  std::vector<FsyncCall> calls;
  recordedFsyncs = &calls;
  const std::string made = files::MakeFolders(folder / "state" / "backups");
  recordedFsyncs = nullptr;
  ASSERT_EQ(made, "");
  for (const fs::path& above : {folder, folder / "state"}) {
    const ino_t inode = InodeOf(above);
    EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                            [&](const FsyncCall& call) { return call.folder && call.inode == inode; }))
        << above << " was not flushed";
  }
}

#endif

TEST_F(AtomicFileTest, ReplacedFileKeepsItsPermissions) {
  const fs::path target = folder / "image.hex";
  Put(target, "old\n");
  ::chmod(target.c_str(), 0640);
  ASSERT_EQ(WriteFileAtomically(target, "new\n"), "");
  struct stat after {};
  ASSERT_EQ(::stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
}

#endif

}  // namespace
