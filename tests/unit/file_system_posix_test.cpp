#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "case_name.h"
#include "file_facts_posix.h"
#include "platform.h"
#include "run_identity.h"

namespace hostsclean {
namespace {

class PosixFileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/hostsclean-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    folder = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder); }

  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  std::string folder;
  FileSystem& fileSystem = systemFileSystem();
};

// Whatever else the name holds is the read's to report, not the lock's.
TEST_F(PosixFileSystemTest, NothingButARegularFileIsLocked) {
  const std::string fifo = folder + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {fifo, folder, std::string("/dev/null"), std::string("/dev/zero")}) {
    EXPECT_FALSE(fileSystem.lockFile(path, std::chrono::milliseconds(0)).lock) << path;
  }
}

// The platform's half of the liveness rule, on real processes. A child
// gives its identity, then grows its memory, so that a start read from any
// field that moves with the process would tell it ended: it is alive while
// it runs, ended once reaped; its pid under another start, or in an
// earlier boot, is another process; the checking run's own pid is never
// the other run.
TEST(RunIdentity, TellsALiveRunFromAnEndedOne) {
  int identity[2];
  int release[2];
  ASSERT_EQ(::pipe(identity), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    const RunIdentity own = currentRun();
    const std::uint64_t fields[] = {own.pid, own.start, own.pidNamespace};
    std::vector<char> grown(64 << 20, 'g');
    char done = grown.back();
    if (::write(identity[1], fields, sizeof fields) != sizeof fields ||
        ::write(identity[1], &done, 1) != 1 || ::read(release[0], &done, 1) < 0) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  std::uint64_t fields[3] = {};
  char grown = 0;
  ASSERT_EQ(::read(identity[0], fields, sizeof fields), static_cast<ssize_t>(sizeof fields));
  ASSERT_EQ(::read(identity[0], &grown, 1), 1);
  const RunIdentity self = currentRun();
  const RunIdentity run{.host = self.host,
                        .boot = self.boot,
                        .pid = fields[0],
                        .start = fields[1],
                        .pidNamespace = fields[2]};
  EXPECT_EQ(run.pid, static_cast<std::uint64_t>(child));
  EXPECT_NE(run.start, 0u);
  EXPECT_NE(run.pidNamespace, 0u);
  EXPECT_EQ(run.pidNamespace, self.pidNamespace);
  EXPECT_FALSE(self.boot.empty());
  const auto stateOf = [](const RunIdentity& recorded) {
    return judgeRun(recorded, factsOf(recorded), false).state;
  };
  EXPECT_EQ(stateOf(run), RunState::alive);
  RunIdentity other = run;
  other.start += 1;
  EXPECT_EQ(stateOf(other), RunState::ended);
  other = run;
  other.boot = "an earlier boot";
  EXPECT_EQ(stateOf(other), RunState::ended);
  other = run;
  other.host += ".elsewhere";
  other.boot = "another machine's boot";
  EXPECT_EQ(stateOf(other), RunState::elsewhere);
  EXPECT_EQ(stateOf(self), RunState::ended);
  ASSERT_EQ(::write(release[1], "x", 1), 1);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_EQ(stateOf(run), RunState::ended);
  for (const int end : {identity[0], identity[1], release[0], release[1]}) {
    ::close(end);
  }
}

// The journal's pointer is the file's own: set through the rewrite handle,
// read by the lock, gone once dropped; a file system without user
// attributes says so instead of failing.
TEST_F(PosixFileSystemTest, TheJournalPointerTravelsWithTheFile) {
  const std::string path = write("hosts", "text");
  OpenResult opened = fileSystem.openForRewrite(path);
  ASSERT_FALSE(opened.error);
  const PointerSet set = opened.file->pointToJournal("/state/hosts-1.hostsclean-journal");
  if (set.unsupported) {
    GTEST_SKIP() << "no user attributes on " << folder;
  }
  ASSERT_FALSE(set.error) << set.error.message();
  EXPECT_EQ(fileSystem.lockFile(path, std::chrono::milliseconds(0)).journalPointer,
            "/state/hosts-1.hostsclean-journal");
  opened.file->dropJournalPointer();
  EXPECT_EQ(fileSystem.lockFile(path, std::chrono::milliseconds(0)).journalPointer, "");
  ASSERT_FALSE(opened.file->close());
}

// A file that changed within its file system's timestamp step of the read
// is read as racy; one left alone for longer is not.
TEST_F(PosixFileSystemTest, AReadRightAfterAChangeIsRacy) {
  const std::string path = write("hosts", "text");
  EXPECT_TRUE(fileSystem.readFile(path).racy);
  ::usleep(2'100'000);  // past the coarsest step

  EXPECT_FALSE(fileSystem.readFile(path).racy);
}

struct StampCase {
  const char* name;
  std::optional<std::uint64_t> type;  // statfs's f_type
  std::uint64_t modified;
  std::uint64_t changed;
  std::uint64_t step;
};

class TimestampStepTest : public ::testing::TestWithParam<StampCase> {};

// The step is judged by what the file system shows: its type, and whether
// the file's own stamps keep anything finer than a second.
TEST_P(TimestampStepTest, IsATickOnlyWhereTheStampsShowOne) {
  const StampCase& c = GetParam();
  EXPECT_EQ(posix::timestampStep(c.type, {.modified = c.modified, .changed = c.changed}), c.step);
}

constexpr std::uint64_t second = 1'000'000'000;
constexpr std::uint64_t tick = 20'000'000;
constexpr std::uint64_t fine = 1'700'000'000 * second + 123'456'789;
constexpr std::uint64_t whole = 1'700'000'000 * second;
constexpr std::uint64_t ext4 = 0xEF53;

INSTANTIATE_TEST_SUITE_P(
    Stamps, TimestampStepTest,
    ::testing::Values(StampCase{"Ext4", ext4, fine, fine + 5, tick},
                      // 128-byte inodes: whole seconds, whatever the type says.
                      StampCase{"Ext4WithWholeSeconds", ext4, whole, whole + second, 2 * second},
                      // A write time set back to a whole second (touch -d) leaves the change
                      // time's nanoseconds.
                      StampCase{"Ext4WriteTimeSetToAWholeSecond", ext4, whole, fine, tick},
                      StampCase{"Ext4ChangeTimeOnAWholeSecond", ext4, fine, whole, tick},
                      StampCase{"Xfs", 0x58465342, fine, fine, tick},
                      StampCase{"Btrfs", 0x9123683E, fine, fine, tick},
                      StampCase{"Tmpfs", 0x01021994, fine, fine, tick},
                      StampCase{"TmpfsWithWholeSeconds", 0x01021994, whole, whole, 2 * second},
                      StampCase{"Zfs", 0x2FC12FC1, fine, fine, tick},
                      StampCase{"F2fs", 0xF2F52010, fine, fine, tick},
                      // Types not known to stamp finely, whatever the stamps show.
                      StampCase{"Ramfs", 0x858458F6, fine, fine, 2 * second},
                      StampCase{"Vfat", 0x4D44, whole, whole, 2 * second},
                      StampCase{"Exfat", 0x2011BAB0, fine, fine, 2 * second},
                      StampCase{"Fuse", 0x65735546, fine, fine, 2 * second},
                      StampCase{"Nfs", 0x6969, fine, fine, 2 * second},
                      StampCase{"Cifs", 0xFF534D42, fine, fine, 2 * second},
                      StampCase{"TypeUnknown", std::nullopt, fine, fine, 2 * second}),
    testing::CaseName());

// Nothing keeps another writer out of an open file on POSIX; what the
// handle tells afterwards shows who replaced, removed or grew it.
TEST_F(PosixFileSystemTest, TheRewriteHandleTellsWhatAnotherWriterDid) {
  const std::string path = write("hosts", "text");
  OpenResult opened = fileSystem.openForRewrite(path);
  ASSERT_FALSE(opened.error);
  HandleState state = opened.file->state();
  ASSERT_FALSE(state.error);
  EXPECT_EQ(state.identity, opened.identity);
  EXPECT_EQ(state.names, 1u);
  std::ofstream(path, std::ios::binary | std::ios::app) << " appended";
  EXPECT_EQ(opened.file->state().identity.size, 13u);
  const std::string theirs = write("theirs", "theirs");
  ASSERT_EQ(::rename(theirs.c_str(), path.c_str()), 0);
  state = opened.file->state();
  EXPECT_EQ(state.names, 0u);
  EXPECT_EQ(state.identity.index, opened.identity.index);
  ASSERT_FALSE(opened.file->close());
}

// A path the system cannot resolve says why, not that the file moved.
TEST_F(PosixFileSystemTest, APathPastPathMaxIsReportedAsSuch) {
  const int back = ::open(".", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(back, 0);
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  const std::string name(250, 'd');
  for (int depth = 0; depth < 20; ++depth) {
    ASSERT_EQ(::mkdir(name.c_str(), 0700), 0);
    ASSERT_EQ(::chdir(name.c_str()), 0);
  }
  std::ofstream("hosts") << "text";
  const LockResult locked = fileSystem.lockFile("hosts", std::chrono::milliseconds(0));
  ASSERT_EQ(::fchdir(back), 0);
  ::close(back);
  ASSERT_TRUE(locked.error);
  EXPECT_EQ(locked.error.message(), "resolve hosts: File name too long");
}

TEST_F(PosixFileSystemTest, NewFileIsForThisUserOnly) {
  const std::string path = folder + "/new";
  OpenResult created = fileSystem.createNew(path);
  ASSERT_FALSE(created.error);
  ASSERT_FALSE(created.file->close());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(PosixFileSystemTest, StateFolderFollowsXdgThenHomeAndIsMadeForThisUserOnly) {
  const std::string home = folder + "/home";
  const std::string formerHome = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_STATE_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(fileSystem.userStateFolder().path, home + "/.local/state/hostsclean");
  ::setenv("XDG_STATE_HOME", (folder + "/state").c_str(), 1);
  const NativeString state = fileSystem.userStateFolder().path;
  EXPECT_EQ(state, folder + "/state/hostsclean");
  ::unsetenv("HOME");
  ::setenv("XDG_STATE_HOME", "relative", 1);
  EXPECT_EQ(fileSystem.userStateFolder().unusable,
            "XDG_STATE_HOME is not an absolute path, and HOME is not set");
  ::unsetenv("XDG_STATE_HOME");
  ::setenv("HOME", formerHome.c_str(), 1);
  const FoldersMade made = fileSystem.createFolders(state);
  ASSERT_FALSE(made.error);
  EXPECT_EQ(made.made, (std::vector<std::string>{folder + "/state", state}));
  const FoldersMade again = fileSystem.createFolders(state);
  ASSERT_FALSE(again.error);
  EXPECT_TRUE(again.made.empty());
  struct stat status {};
  ASSERT_EQ(::stat(state.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
}

// A state folder someone else could change is no place: neither written
// nor looked into.
TEST_F(PosixFileSystemTest, StateFolderOthersCouldChangeIsNoPlace) {
  const std::string base = folder + "/state";
  ASSERT_EQ(::mkdir(base.c_str(), 0700), 0);
  ::setenv("XDG_STATE_HOME", base.c_str(), 1);
  EXPECT_EQ(fileSystem.userStateFolder().path, base + "/hostsclean");
  ASSERT_EQ(::chmod(base.c_str(), 0770), 0);
  EXPECT_EQ(fileSystem.userStateFolder().unusable, base + "/hostsclean is not this user's alone: " +
                                                       base + " may be written by group or others");
  EXPECT_TRUE(fileSystem.createFolders(base + "/hostsclean").error);
  // Sticky and open to all, as /tmp is: only folders above the base may be
  // root's so (this tells only where the tests run as root, the owner here).
  ASSERT_EQ(::chmod(base.c_str(), 01777), 0);
  EXPECT_EQ(fileSystem.userStateFolder().unusable, base + "/hostsclean is not this user's alone: " +
                                                       base + " may be written by group or others");
  ASSERT_EQ(::chmod(base.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(base.c_str(), (folder + "/link").c_str()), 0);
  ::setenv("XDG_STATE_HOME", (folder + "/link").c_str(), 1);
  EXPECT_EQ(
      fileSystem.userStateFolder().unusable,
      folder + "/link/hostsclean is not this user's alone: " + folder + "/link is not a folder");
  ::unsetenv("XDG_STATE_HOME");
}

// What the journal's trust rests on, beyond the kind of object at the name.
TEST_F(PosixFileSystemTest, UnfollowedReadTellsTheOwnerTheModeAndTheHardLinks) {
  const std::string file = write("journal", "bytes");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  const GuardedRead read = fileSystem.readUnfollowed(file);
  ASSERT_FALSE(read.error);
  EXPECT_EQ(read.standing.owner, std::to_string(::geteuid()));
  EXPECT_EQ(read.standing.mode, 0640u);
  ASSERT_EQ(::link(file.c_str(), (folder + "/second").c_str()), 0);
  EXPECT_EQ(fileSystem.readUnfollowed(file).standing.links, 2u);
  EXPECT_EQ(fileSystem.readUnfollowed(folder + "/" + std::string(300, 'n')).standing.kind,
            NameStanding::Kind::other);
}

// Every spelling of a file locks the same file and gives the same path.
TEST_F(PosixFileSystemTest, LockGivesTheResolvedPathOfTheLockedFile) {
  const std::string real = write("hosts", "text");
  ASSERT_EQ(::symlink("hosts", (folder + "/link").c_str()), 0);
  const LockResult viaLink = fileSystem.lockFile(folder + "/link", std::chrono::milliseconds(0));
  ASSERT_TRUE(viaLink.lock);
  EXPECT_EQ(viaLink.resolvedPath, std::filesystem::canonical(real).native());
  EXPECT_EQ(viaLink.owner, std::to_string(::geteuid()));
  EXPECT_EQ(viaLink.identity, fileSystem.readFile(real).identity);
  const LockResult missing = fileSystem.lockFile(folder + "/./gone", std::chrono::milliseconds(0));
  EXPECT_EQ(missing.outcome, LockResult::Outcome::missing);
  EXPECT_EQ(missing.resolvedPath, std::filesystem::canonical(folder).native() + "/gone");
}

}  // namespace
}  // namespace hostsclean
