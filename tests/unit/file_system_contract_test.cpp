// What the rewrite and power-cut proofs take from the fake file system, held
// to the fake and to the file system the program runs on alike: a proof on
// the fake holds for a run only as far as both keep these promises.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "checksum.h"
#include "contract_fixture.h"
#include "fake_file_system.h"

namespace hostsclean {
namespace {

using std::chrono::milliseconds;
using testing::FakeFileSystem;
using testing::RealSystem;

// The fake, with its own helpers standing in for another program.
class FakeSystem {
 public:
  static std::string name() { return "Fake"; }
  FileSystem& fileSystem() { return fake_; }
  NativeString path(std::string_view name) const { return nativeFromAscii(name); }

  void put(const NativeString& path, std::string_view bytes) {
    fake_.put(path, std::string(bytes));
  }
  std::optional<std::string> contents(const NativeString& path) const {
    return fake_.contents(path);
  }
  // The new bytes must come with a new file index, because the identity test replaces a file with
  // the very same text and expects the index to differ.
  void replace(const NativeString& path, std::string_view bytes) {
    fake_.replace(path, std::string(bytes));
  }
  // The edit starts at the current size, so no old byte is overwritten. The file must exist, since
  // value() throws on an empty optional.
  void append(const NativeString& path, std::string_view bytes) {
    fake_.editInPlace(path, fake_.contents(path).value().size(), bytes, false);
  }
  // The last argument, true here and false in append, keeps the write time. The identity test
  // relies on the change time moving all the same.
  void editKeepingWriteTime(const NativeString& path, std::size_t offset, std::string_view bytes) {
    fake_.editInPlace(path, offset, bytes, true);
  }
  // Always true here; the links test skips itself where a system answers false.
  bool link(const NativeString& linkPath, const NativeString& target) {
    fake_.alias(linkPath, target);
    return true;
  }
  std::vector<NativeString> nonRegularNames() {
    const NativeString device = path("device");
    // A name whose standing is not a regular file is enough for the fake, as the tests ask only
    // for its kind and for the refusal to read it.
    fake_.put(device, "", NameStanding{NameStanding::Kind::other, 1, fake_.user, 0666});
    return {device};
  }

  // The fake words a taken name alike for create and rename, so the operation the tests pass in is
  // ignored.
  static std::string nameTakenText(std::string_view) { return "file exists"; }
  static std::string missingText(bool) { return "no such file"; }

 private:
  FakeFileSystem fake_;
};

// An Error converts to true when it holds a failure. The placeholder lets a test compare texts
// even when a call succeeded against expectation, and the failure then shows "(no error)" beside
// the expected message.
std::string messageOf(const Error& error) {
  return error ? error.message() : "(no error)";
}

template <typename System>
class FileSystemContractTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so this object carries nothing from one test to
  // the next. The tests reach it through this-> because the base class depends on the type
  // parameter.
  System system;
};

// GoogleTest calls GetName once per type in the list, and the result becomes part of the suite's
// name, so a failure shows which system broke the promise.
struct SystemName {
  template <typename System>
  static std::string GetName(int) {
    return System::name();
  }
};

using Systems = ::testing::Types<FakeSystem, RealSystem>;
TYPED_TEST_SUITE(FileSystemContractTest, Systems, SystemName);

TYPED_TEST(FileSystemContractTest, ReadsTheWholeFileByteForByte) {
  FileSystem& fileSystem = this->system.fileSystem();
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // As 7 is odd, each run of 256 bytes holds every byte value once: i = 38 gives 266, which is
    // 10, a newline. A read that translated line ends or stopped at a zero byte would be caught.
    bytes[i] = static_cast<char>(i * 7);
  }
  const NativeString path = this->system.path("big");
  this->system.put(path, bytes);
  const ReadResult read = fileSystem.readFile(path);
  ASSERT_FALSE(read.error) << read.error.message();
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 300000-byte texts on failure.
  EXPECT_TRUE(read.content.view() == bytes);
  EXPECT_EQ(read.identity.size, bytes.size());
}

// The run tells a missing file, which it may recreate from a journal, from
// one it cannot read; and looking never makes one.
TYPED_TEST(FileSystemContractTest, MissingFileIsReportedAsMissingAndNothingIsMade) {
  FileSystem& fileSystem = this->system.fileSystem();
  for (const bool folderMissing : {false, true}) {
    // Two ways to be missing: the folder exists but the name does not, or the folders above are
    // gone too. Reading and opening must report both as missing, with the same "open" message.
    const NativeString path = this->system.path(folderMissing ? "no/such/folder/hosts" : "missing");
    const std::string expected =
        "open " + toUtf8(path) + ": " + TypeParam::missingText(folderMissing);
    const ReadResult read = fileSystem.readFile(path);
    EXPECT_EQ(messageOf(read.error), expected);
    EXPECT_TRUE(read.missing) << expected;
    const OpenResult opened = fileSystem.openForRewrite(path);
    EXPECT_EQ(messageOf(opened.error), expected);
    EXPECT_TRUE(opened.missing) << expected;
    EXPECT_FALSE(opened.file);
    // A patience of zero asks for an answer without waiting.
    const LockResult locked = fileSystem.lockFile(path, milliseconds(0));
    EXPECT_TRUE(locked.outcome == LockResult::Outcome::missing ||
                locked.outcome == LockResult::Outcome::folderMissing)
        << expected;
    // Journals are looked for only beside a missing file whose place is known.
    EXPECT_EQ(locked.outcome == LockResult::Outcome::missing, !locked.resolvedPath.empty())
        << expected;
    EXPECT_FALSE(locked.lock);
    EXPECT_FALSE(fileSystem.removeFile(path)) << "a file already gone is no error";
    // Checked after the read, the open, the lock and the removal, so a file left behind by one of
    // them would show here.
    EXPECT_EQ(this->system.contents(path), std::nullopt) << expected;
  }
}

TYPED_TEST(FileSystemContractTest, RewriteNeverCreatesAndANewFileIsNeverAnOldOne) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString path = this->system.path("journal");
  EXPECT_TRUE(fileSystem.openForRewrite(path).missing);
  EXPECT_EQ(this->system.contents(path), std::nullopt);

  OpenResult created = fileSystem.createNew(path);
  ASSERT_FALSE(created.error) << created.error.message();
  ASSERT_FALSE(created.file->writeAt(0, "new"));
  ASSERT_FALSE(created.file->close());
  EXPECT_EQ(this->system.contents(path), "new");
  // The name is taken by the file made just above. The call must fail without a handle and without
  // emptying that file, which the contents check below confirms.
  const OpenResult again = fileSystem.createNew(path);
  EXPECT_EQ(messageOf(again.error),
            "create " + toUtf8(path) + ": " + TypeParam::nameTakenText("create"));
  EXPECT_FALSE(again.file);
  EXPECT_EQ(this->system.contents(path), "new");

  const NativeString old = this->system.path("old");
  this->system.put(old, "another program's text");
  EXPECT_TRUE(fileSystem.createNew(old).error);
  EXPECT_EQ(this->system.contents(old), "another program's text");

  EXPECT_FALSE(fileSystem.removeFile(path));
  EXPECT_EQ(this->system.contents(path), std::nullopt);
  EXPECT_FALSE(fileSystem.removeFile(path)) << "a file already gone is no error";
  // The folder is flushed after the removal, so flushing must work on a folder whose entries have
  // just changed.
  EXPECT_FALSE(fileSystem.flushFolder(folderOf(path)));
}

TYPED_TEST(FileSystemContractTest, RewriteOpensWithoutTruncatingAndKeepsTheFile) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString path = this->system.path("hosts");
  this->system.put(path, "0123456789");
  // Taken before the rewrite, so that the index can be compared once the file is closed again.
  const FileIdentity before = fileSystem.readFile(path).identity;

  OpenResult opened = fileSystem.openForRewrite(path);
  ASSERT_FALSE(opened.error) << opened.error.message();
  // The old text must still be whole after the open. Opening with truncation would lose it before
  // the first new byte is written.
  EXPECT_EQ(this->system.contents(path), "0123456789");
  ASSERT_FALSE(opened.file->writeAt(0, "ab"));
  ASSERT_FALSE(opened.file->writeAt(2, "c"));
  // The ten bytes become "ab23456789", then "abc3456789"; only the cut to 3 leaves "abc". Writing
  // alone never shortens the file.
  ASSERT_FALSE(opened.file->truncate(3));
  ASSERT_FALSE(opened.file->flush());
  ASSERT_FALSE(opened.file->close());

  EXPECT_EQ(this->system.contents(path), "abc");
  // An equal index shows that the bytes changed in place, not through a new file put under the old
  // name.
  EXPECT_EQ(fileSystem.readFile(path).identity.index, before.index);
}

// The read back after a rewrite goes into the memory the caller hands it,
// never past it, whatever its size against the file's, or into memory of
// its own where it is handed none.
TYPED_TEST(FileSystemContractTest, ReadBackSumsTheWholeFileWithinTheRoomItIsGiven) {
  FileSystem& fileSystem = this->system.fileSystem();
  std::string bytes(700000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The i / 4099 term shifts the pattern as it goes, so that blocks do not all look alike: byte
    // 0 is 0, while byte 8192 is 106496 + 1, which is 1 modulo 256.
    bytes[i] = static_cast<char>(i * 13 + i / 4099);
  }
  const NativeString path = this->system.path("hosts");
  this->system.put(path, bytes);
  OpenResult opened = fileSystem.openForRewrite(path);
  ASSERT_FALSE(opened.error) << opened.error.message();
  // No room, the smallest room, an odd size that leaves a short last piece (170 pieces of 4097
  // make 696490, leaving 3510 bytes), and 1048576 bytes, more than the file holds.
  for (const std::size_t room :
       {std::size_t{0}, std::size_t{1}, std::size_t{4097}, std::size_t{1} << 20}) {
    // The 64 bytes past the room are a guard: only the first part is handed over, and a single '#'
    // changed behind it means a write past the end.
    std::vector<char> memory(room + 64, '#');
    // The same handle is read once per room, so each pass must begin at the start of the file
    // wherever the one before it ended.
    const ChecksumRead back = opened.file->checksumBack(std::span(memory).first(room));
    ASSERT_FALSE(back.error) << back.error.message();
    EXPECT_EQ(back.checksum, passingChecksumOf(bytes)) << "room of " << room;
    EXPECT_EQ(std::string(memory.begin() + static_cast<std::ptrdiff_t>(room), memory.end()),
              std::string(64, '#'))
        << "room of " << room;
  }
  EXPECT_FALSE(opened.file->close());
}

TYPED_TEST(FileSystemContractTest, IdentityTellsTheSameFileFromAChangedOrAnotherOne) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString path = this->system.path("hosts");
  this->system.put(path, "one\n");
  const FileIdentity read = fileSystem.readFile(path).identity;
  // Reading and opening for rewrite must give equal identities for an untouched file, or a rewrite
  // would take its own file for a changed one.
  EXPECT_EQ(fileSystem.openForRewrite(path).identity, read);
  // The text stays the same on purpose: only the identity can tell that another file now has the
  // name.
  this->system.replace(path, "one\n");
  const FileIdentity replaced = fileSystem.readFile(path).identity;
  EXPECT_NE(replaced.index, read.index);
  // The file grows from 4 to 8 bytes in place, and both ways of asking must notice.
  this->system.append(path, "two\n");
  EXPECT_NE(fileSystem.openForRewrite(path).identity, replaced);
  EXPECT_NE(fileSystem.readFile(path).identity, replaced);
}

// 127.0.0.1 becomes 127.0.0.9: same file, same size, same write time; only
// the change time, which no program can set, tells.
TYPED_TEST(FileSystemContractTest, IdentityCatchesASameSizeEditWithItsTimePutBack) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString path = this->system.path("hosts");
  this->system.put(path, "127.0.0.1 a\n");
  const FileIdentity read = fileSystem.readFile(path).identity;
  // Offset 8 is the last digit of the address: "127.0.0." fills offsets 0 to 7.
  this->system.editKeepingWriteTime(path, 8, "9");
  ASSERT_EQ(this->system.contents(path), "127.0.0.9 a\n");
  const FileIdentity edited = fileSystem.readFile(path).identity;
  EXPECT_EQ(edited.index, read.index);
  EXPECT_EQ(edited.size, read.size);
  EXPECT_EQ(edited.modified, read.modified);
  // With index, size and write time equal, this field alone makes the identities differ, so
  // comparing identities must take it into account.
  EXPECT_NE(edited.changed, read.changed);
  EXPECT_NE(edited, read);
}

// A new file's handle renames it, never over another, and removes it under
// the name it has by then.
TYPED_TEST(FileSystemContractTest, ANewFilesHandleRenamesItNeverOverAnotherAndRemovesIt) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString from = this->system.path("partial");
  const NativeString to = this->system.path("journal");
  OpenResult created = fileSystem.createNew(from);
  ASSERT_FALSE(created.error) << created.error.message();
  ASSERT_FALSE(created.file->writeAt(0, "new"));
  this->system.put(to, "old");
  // The message names the file being renamed, not the name that was taken. Afterwards both files
  // must be as they were.
  EXPECT_EQ(messageOf(created.file->renameTo(to)),
            "rename " + toUtf8(from) + ": " + TypeParam::nameTakenText("rename"));
  EXPECT_EQ(this->system.contents(to), "old");
  EXPECT_EQ(this->system.contents(from), "new");

  ASSERT_FALSE(fileSystem.removeFile(to));
  // The same handle tries again once the name is free, so a refused rename must leave the handle
  // usable.
  ASSERT_FALSE(created.file->renameTo(to));
  EXPECT_EQ(this->system.contents(to), "new");
  EXPECT_EQ(this->system.contents(from), std::nullopt);

  // No path is passed, so the handle must have followed the rename. One that still removed
  // "partial" would leave "journal" behind, which the last check would find.
  ASSERT_FALSE(created.file->remove());
  ASSERT_FALSE(created.file->close());
  EXPECT_EQ(this->system.contents(to), std::nullopt);
}

// What a journal's name holds, told by the object there, without blocking.
TYPED_TEST(FileSystemContractTest, UnfollowedReadTellsWhatTheNameHolds) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString file = this->system.path("journal");
  this->system.put(file, "bytes");
  const GuardedRead read = fileSystem.readUnfollowed(file);
  ASSERT_FALSE(read.error) << read.error.message();
  EXPECT_EQ(read.content.view(), "bytes");
  EXPECT_EQ(read.standing.kind, NameStanding::Kind::regular);
  EXPECT_EQ(read.standing.links, 1u);
  EXPECT_EQ(read.standing.owner, fileSystem.accounts().runUser);
  for (const NativeString& other : this->system.nonRegularNames()) {
    const GuardedRead standing = fileSystem.readUnfollowed(other);
    EXPECT_EQ(standing.standing.kind, NameStanding::Kind::other) << toUtf8(other);
    EXPECT_TRUE(standing.content.view().empty()) << toUtf8(other);
  }
  // Here a missing name is an answer told by the kind, with no error, whereas readFile reports it
  // as an error with missing set.
  const GuardedRead missing = fileSystem.readUnfollowed(this->system.path("missing"));
  EXPECT_EQ(missing.standing.kind, NameStanding::Kind::missing);
  EXPECT_FALSE(missing.error) << missing.error.message();
}

TYPED_TEST(FileSystemContractTest, OnlyRegularFilesAreReadAndNoneBlocks) {
  FileSystem& fileSystem = this->system.fileSystem();
  for (const NativeString& path : this->system.nonRegularNames()) {
    const ReadResult result = fileSystem.readFile(path);
    EXPECT_EQ(messageOf(result.error), "read " + toUtf8(path) + ": not a regular file");
    // Were this reported as missing, the run could take the name for a lost file and recreate it
    // from a journal.
    EXPECT_FALSE(result.missing) << toUtf8(path);
  }
}

// A link where the program makes or names a file would let whoever made the
// link choose what the program writes.
TYPED_TEST(FileSystemContractTest, LinksAreReportedAndNeverWrittenThrough) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString target = this->system.path("hosts");
  const NativeString link = this->system.path("link");
  const NativeString dangling = this->system.path("dangling");
  const NativeString nowhere = this->system.path("nowhere");
  const NativeString partial = this->system.path("partial");
  this->system.put(target, "text");
  // The new file and its handle exist before the links do, so that the loop below can try to
  // rename it onto each link.
  OpenResult journal = fileSystem.createNew(partial);
  ASSERT_FALSE(journal.error) << journal.error.message();
  ASSERT_FALSE(journal.file->writeAt(0, "journal"));
  if (!this->system.link(link, target)) {
    GTEST_SKIP() << "this system made no symbolic link";
  }
  ASSERT_TRUE(this->system.link(dangling, nowhere));

  // The dangling link matters as much as the other: a create that followed it would make
  // "nowhere", which must still not exist after the loop.
  for (const NativeString& name : {link, dangling}) {
    EXPECT_EQ(fileSystem.readUnfollowed(name).standing.kind, NameStanding::Kind::link)
        << toUtf8(name);
    EXPECT_TRUE(fileSystem.createNew(name).error) << toUtf8(name);
    EXPECT_TRUE(journal.file->renameTo(name)) << toUtf8(name);
  }
  EXPECT_EQ(this->system.contents(target), "text");
  EXPECT_EQ(this->system.contents(nowhere), std::nullopt);
  EXPECT_EQ(this->system.contents(partial), "journal");

  // Every spelling of a file locks the same file and gives the same path.
  NativeString resolvedViaLink;
  {
    const LockResult viaLink = fileSystem.lockFile(link, milliseconds(0));
    ASSERT_TRUE(viaLink.lock);
    EXPECT_EQ(viaLink.identity, fileSystem.readFile(target).identity);
    // Asking by the target's own name while the lock was taken through the link shows that the
    // lock belongs to the file, not to the spelling of its path.
    EXPECT_EQ(fileSystem.lockFile(target, milliseconds(0)).outcome, LockResult::Outcome::busy);
    // Copied out because viaLink ends with this block. It has to end, or the direct lock below
    // would find the file busy.
    resolvedViaLink = viaLink.resolvedPath;
  }
  const LockResult direct = fileSystem.lockFile(target, milliseconds(0));
  ASSERT_TRUE(direct.lock);
  EXPECT_EQ(resolvedViaLink, direct.resolvedPath);
}

TYPED_TEST(FileSystemContractTest, LockIsExclusiveAndLeavesTheFileReadableAndWritable) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString path = this->system.path("hosts");
  const NativeString unlocked = this->system.path("unlocked");
  this->system.put(path, "text");
  this->system.put(unlocked, "");
  {
    const LockResult held = fileSystem.lockFile(path, milliseconds(0));
    ASSERT_TRUE(held.lock);
    // Both requests come from one process, so a lock owned by the process as a whole, such as a
    // classic fcntl lock, would not keep this promise.
    const LockResult second = fileSystem.lockFile(path, milliseconds(20));
    EXPECT_FALSE(second.lock);
    EXPECT_EQ(second.outcome, LockResult::Outcome::busy);

    // The lock must not stand in the way of its holder, which opens, writes and reads the file by
    // path while holding it.
    OpenResult opened = fileSystem.openForRewrite(path);
    ASSERT_FALSE(opened.error) << opened.error.message();
    ASSERT_FALSE(opened.file->writeAt(0, "TEXT"));
    ASSERT_FALSE(opened.file->flush());
    // In memory of its own, and a piece of a room at a time.
    std::array<char, 3> room{};
    // The four bytes do not fit a room of three, so the comparison has to go on to a second piece.
    for (const std::span<char> into : {std::span<char>(), std::span<char>(room)}) {
      EXPECT_TRUE(opened.file->holds("TEXT", into).same) << into.size();
      // "TEX" fills the room exactly and matches so far; only looking further shows that the file
      // has one more byte. "TEXTS" is the opposite case, where the file ends first, and "TEXt"
      // differs only in the second piece.
      EXPECT_FALSE(opened.file->holds("TEX", into).same) << into.size();
      EXPECT_FALSE(opened.file->holds("TEXTS", into).same) << into.size();
      EXPECT_FALSE(opened.file->holds("TEXt", into).same) << into.size();
    }
    ASSERT_FALSE(opened.file->close());
    EXPECT_EQ(fileSystem.readFile(path).content.view(), "TEXT");
    // Holding one file must not block another, and an empty file can be locked too.
    EXPECT_TRUE(fileSystem.lockFile(unlocked, milliseconds(0)).lock);
  }
  EXPECT_TRUE(fileSystem.lockFile(path, milliseconds(0)).lock) << "the lock ends with its holder";
}

// The journal's places come from what the lock tells of the file.
TYPED_TEST(FileSystemContractTest, LockTellsTheFileItHolds) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString path = this->system.path("hosts");
  this->system.put(path, "text");
  const LockResult locked = fileSystem.lockFile(path, milliseconds(0));
  ASSERT_TRUE(locked.lock);
  EXPECT_FALSE(locked.error);
  // The identity told by the lock must equal that of a later read, so taking the lock may not
  // alter what the identity is made of.
  EXPECT_EQ(locked.identity, fileSystem.readFile(path).identity);
  EXPECT_EQ(locked.owner, fileSystem.accounts().runUser);
  ASSERT_FALSE(locked.resolvedPath.empty());

  const LockResult gone = fileSystem.lockFile(this->system.path("gone"), milliseconds(0));
  EXPECT_EQ(gone.outcome, LockResult::Outcome::missing);
  EXPECT_FALSE(gone.lock);
  // For a missing file the folder is still resolved and the name kept, so a journal is looked for
  // in the same folder as when the file was there.
  EXPECT_EQ(folderOf(gone.resolvedPath), folderOf(locked.resolvedPath));
  EXPECT_EQ(std::filesystem::path(gone.resolvedPath).filename(), "gone");
}

TYPED_TEST(FileSystemContractTest, CreateFoldersNamesTheFoldersItMadeFromTheTopDown) {
  FileSystem& fileSystem = this->system.fileSystem();
  const NativeString state = this->system.path("state/hostsclean");
  const FoldersMade made = fileSystem.createFolders(state);
  ASSERT_FALSE(made.error) << made.error.message();
  // Compared as paths, which match part by part, so a different separator between the folders
  // makes no difference.
  const std::vector<std::filesystem::path> expected{this->system.path("state"), state};
  EXPECT_EQ(std::vector<std::filesystem::path>(made.made.begin(), made.made.end()), expected);
  for (const NativeString& folder : made.made) {
    // It is the parent that gets flushed, as the entry naming a new folder lives there. Going from
    // the top down, each parent in the list comes before its child.
    EXPECT_FALSE(fileSystem.flushFolder(folderOf(folder))) << toUtf8(folder);
  }
  const FoldersMade again = fileSystem.createFolders(state);
  ASSERT_FALSE(again.error) << again.error.message();
  // Folders that already exist are no error and are not listed, so a caller sees only what this
  // call made.
  EXPECT_TRUE(again.made.empty());

  const NativeString journal = (std::filesystem::path(state) / "journal").native();
  OpenResult created = fileSystem.createNew(journal);
  ASSERT_FALSE(created.error) << created.error.message();
  ASSERT_FALSE(created.file->close());
  // An empty text means the file exists with no bytes; a missing one would give nullopt.
  EXPECT_EQ(this->system.contents(journal), "");
}

// Across processes, which the in-memory file system has not.
TEST(FileSystemAcrossProcesses, TheLockIsExclusiveAndWaitsOutItsPatience) {
  testing::RealSystem system;
  FileSystem& fileSystem = system.fileSystem();
  using std::chrono::milliseconds;
  const NativeString path = system.path("hosts");
  system.put(path, "text");
  {
    const testing::LockInAnotherProcess other(path, milliseconds(300));
    ASSERT_TRUE(other.locked());
    const auto start = std::chrono::steady_clock::now();
    // The patience of 50 ms is well below the 300 ms given to the other process, so this wait must
    // run out first.
    const LockResult busy = fileSystem.lockFile(path, milliseconds(50));
    EXPECT_FALSE(busy.lock);
    EXPECT_EQ(busy.outcome, LockResult::Outcome::busy);
    // Measured on the steady clock, which setting the system time does not move. Giving up early
    // would break the promise to wait.
    EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(50));
    // The 5000 ms are an upper limit, not a delay: the call returns once it gets the lock. That
    // lock is a temporary and is gone at the end of the statement, so the zero-patience lock below
    // can succeed.
    EXPECT_TRUE(fileSystem.lockFile(path, milliseconds(5000)).lock)
        << "the lock passes to a process that waits for it";
  }
  const LockResult held = fileSystem.lockFile(path, milliseconds(0));
  ASSERT_TRUE(held.lock);
  // The other direction: now this process holds the lock and the other one must find it busy.
  EXPECT_TRUE(testing::LockInAnotherProcess(path, milliseconds(0)).busy());
}

}  // namespace
}  // namespace hostsclean
