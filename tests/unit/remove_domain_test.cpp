#include "remove_domain.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "case_name.h"
#include "checksum.h"
#include "clean_hosts.h"
#include "fake_file_system.h"
#include "journal.h"
#include "reference_filter.h"

namespace hostsclean {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using testing::FakeFileSystem;
using ::testing::HasSubstr;
using ::testing::Not;

const NativeString hostsPath = nativeFromAscii("hosts");
const NativeString journalPath = nativeFromAscii("hosts.hostsclean-journal");
const NativeString partialPath = nativeFromAscii("hosts.hostsclean-partial");
const std::string former = "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n";
const std::string rewritten = "# hosts\n127.0.0.1 localhost\n";

// Where a run that locked the file read with `identity` keeps its journal.
JournalTarget targetOf(FakeFileSystem& fileSystem, const NativeString& path,
                       const FileIdentity& identity) {
  LockResult locked;
  locked.resolvedPath = path;
  locked.identity = identity;
  locked.owner = fileSystem.user;
  return journalTargetFor(fileSystem, locked);
}

// The journal's place in the user's state folder (its partial name, with
// `partial`), named from the resolved path.
std::string stateJournal(bool partial = false) {
  FakeFileSystem fileSystem;
  const JournalPlace place = targetOf(fileSystem, hostsPath, {}).places.at(1);
  return toUtf8(partial ? place.partialPath : place.path);
}

Error rewriteAsRead(FakeFileSystem& fileSystem, ReadResult& read,
                    const NativeString& path = hostsPath) {
  return removeDomain(fileSystem, path, read.content, read.identity, read.racy, "com",
                      targetOf(fileSystem, path, read.identity));
}

// Reads the file as a run does, then rewrites it.
Error readAndRewrite(FakeFileSystem& fileSystem, const NativeString& path = hostsPath) {
  ReadResult read = fileSystem.readFile(path);
  EXPECT_FALSE(read.error);
  return rewriteAsRead(fileSystem, read, path);
}

class RemoveDomainTest : public ::testing::Test {
 protected:
  RemoveDomainTest() { fileSystem.put(hostsPath, former); }

  Error rewrite() { return readAndRewrite(fileSystem); }
  std::string file() const { return fileSystem.contents(hostsPath).value_or("(missing)"); }
  std::set<NativeString> onlyTheFile() const { return {hostsPath}; }

  FakeFileSystem fileSystem;
};

// The order that makes a rewrite all or nothing: the journal is whole and
// named on disk before the file's first byte changes, the file is on disk
// before the journal goes, and interrupts are held from before the journal
// until after the file is closed and the journal removed.
TEST_F(RemoveDomainTest, JournalsBeforeTheFirstWriteAndCommitsAfterTheFlush) {
  EXPECT_FALSE(rewrite());
  EXPECT_EQ(file(), rewritten);
  EXPECT_EQ(fileSystem.paths(), onlyTheFile());
  const auto at = [&](const std::string& call) { return fileSystem.indexOf(call); };
  const std::size_t firstWrite = fileSystem.indexOf("write hosts ", true);
  EXPECT_LT(at("hold interrupts"), at("create hosts.hostsclean-partial"));
  EXPECT_LT(at("flush hosts.hostsclean-partial"),
            at("rename hosts.hostsclean-partial hosts.hostsclean-journal"));
  EXPECT_LT(at("rename hosts.hostsclean-partial hosts.hostsclean-journal"), at("flush folder ."));
  EXPECT_LT(at("flush folder ."), firstWrite);
  EXPECT_LT(at("flush hosts"), at("remove hosts.hostsclean-journal"));
  EXPECT_LT(at("close hosts"), at("release interrupts"));
  EXPECT_LT(at("remove hosts.hostsclean-journal"), at("release interrupts"));
}

TEST_F(RemoveDomainTest, TextThatWouldNotChangeIsLeftUnwritten) {
  fileSystem.put(hostsPath, "a\nb\n");
  EXPECT_FALSE(rewrite());
  EXPECT_EQ(file(), "a\nb\n");
  EXPECT_THAT(fileSystem.calls, ElementsAre("read hosts", "open hosts", "close hosts"));
}

TEST_F(RemoveDomainTest, EmptyFileStaysEmptyAndAShortOneGrows) {
  fileSystem.put(hostsPath, "");
  EXPECT_FALSE(rewrite());
  EXPECT_EQ(file(), "");
  fileSystem.put(hostsPath, "a");
  EXPECT_FALSE(rewrite());
  EXPECT_EQ(file(), "a\n");
}

TEST_F(RemoveDomainTest, OverlongLineLeavesFileUntouched) {
  const std::string content = "a\r\n" + std::string(65536, 'x') + "\r\nb.com\r\n";
  fileSystem.put(hostsPath, content);
  const Error err = rewrite();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "hosts: line 2 is longer than 65535 bytes");
  EXPECT_EQ(file(), content);
  EXPECT_THAT(fileSystem.calls, ElementsAre("read hosts"));
}

// Another program changes the file after it was read and before it is
// opened for the rewrite: its change stays, and nothing is created.
struct ChangeCase {
  const char* name;
  void (*change)(FakeFileSystem& fileSystem);
};

class ChangedBeforeRewriteTest : public ::testing::TestWithParam<ChangeCase> {};

TEST_P(ChangedBeforeRewriteTest, LeavesTheOtherPartysFileAsItMadeIt) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  ReadResult read = fileSystem.readFile(hostsPath);
  GetParam().change(fileSystem);
  const auto expected = fileSystem.contents(hostsPath);
  const Error err = rewriteAsRead(fileSystem, read);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "hosts: the file changed while it was being cleaned; it was left as it is");
  EXPECT_EQ(fileSystem.contents(hostsPath), expected);
  EXPECT_EQ(fileSystem.paths().size(), expected ? 1u : 0u);
  EXPECT_THAT(fileSystem.calls, Not(Contains(HasSubstr("(on destruction)"))));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedBeforeRewriteTest,
    ::testing::Values(
        ChangeCase{"Replaced", [](FakeFileSystem& fs) { fs.replace(hostsPath, "10.0.0.1 new\n"); }},
        ChangeCase{"AppendedTo",
                   [](FakeFileSystem& fs) {
                     auto opened = fs.openForRewrite(hostsPath);
                     ASSERT_FALSE(opened.file->writeAt(former.size(), "1.2.3.4 added\n"));
                     ASSERT_FALSE(opened.file->close());
                   }},
        // 127.0.0.1 becomes 127.0.0.9: same size, same file; the write
        // time tells, or, once put back, only the change time.
        ChangeCase{"EditedInPlace",
                   [](FakeFileSystem& fs) { fs.editInPlace(hostsPath, 17, "9", false); }},
        ChangeCase{"EditedInPlaceWithItsTimePutBack",
                   [](FakeFileSystem& fs) { fs.editInPlace(hostsPath, 17, "9", true); }},
        ChangeCase{"Deleted", [](FakeFileSystem& fs) { ASSERT_FALSE(fs.removeFile(hostsPath)); }}),
    testing::CaseName());

TEST_F(RemoveDomainTest, JournalGoesToTheStateFolderWhenTheFilesFolderRefusesIt) {
  fileSystem.readOnlyFolders = {nativeFromAscii(".")};
  EXPECT_FALSE(rewrite());
  EXPECT_EQ(file(), rewritten);
  EXPECT_EQ(fileSystem.paths(), onlyTheFile());
  EXPECT_THAT(fileSystem.calls, Contains("create folders /state/hostsclean"));
  EXPECT_THAT(fileSystem.calls, Contains("create " + stateJournal(true)));
  EXPECT_THAT(stateJournal(), ::testing::EndsWith(".hostsclean-journal"));
}

TEST_F(RemoveDomainTest, NoPlaceForTheJournalLeavesTheFileUntouched) {
  fileSystem.readOnlyFolders = {nativeFromAscii("."), nativeFromAscii("/state/hostsclean")};
  const Error err = rewrite();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "no place would keep the former text for the rewrite: create "
            "hosts.hostsclean-partial: permission denied; create " +
                stateJournal(true) + ": permission denied");
  EXPECT_EQ(file(), former);
  EXPECT_EQ(fileSystem.paths(), onlyTheFile());
}

// A block list big enough that its rewrite takes three writes.
std::string bigBlockList() {
  std::string text = "# block list\r\n";
  for (int i = 0; text.size() < (std::size_t{5} << 20); ++i) {
    text += "0.0.0.0 host" + std::to_string(i) + (i % 2 == 0 ? ".com\r\n" : ".net\r\n");
  }
  return text;
}

const std::string bigFormer = bigBlockList();

// The output goes through the spare room past a large text, or through a
// buffer of its own when that room is short or there is none.
TEST(RemoveDomainOutput, IsTheFilteredTextWhicheverBufferCarriesIt) {
  const std::size_t hugePage = std::size_t{2} << 20;
  for (const std::size_t size : {std::size_t{1000}, std::size_t{200} << 10, hugePage - 100,
                                 hugePage + 100, bigFormer.size()}) {
    const std::string text = bigFormer.substr(0, size);
    const std::string expected = testing::referenceFilter(text, "com");
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, text);
    ASSERT_FALSE(readAndRewrite(fileSystem)) << size;
    EXPECT_TRUE(fileSystem.contents(hostsPath) == expected) << size;
    for (const std::string& call : fileSystem.calls) {
      if (call.starts_with("write hosts ")) {
        EXPECT_LE(std::stoul(call.substr(call.rfind(' ') + 1)), std::size_t{1} << 20) << call;
      }
    }
  }
}

enum class After { Former, JournalKept, CommittedJournalKept };

struct FaultCase {
  const char* name;
  std::vector<FakeFileSystem::Failure> failures;
  std::string error;
  After fileAfter;
  bool coarseClock = false;  // the file's times cannot tell a change: its bytes are compared
};

class RemoveDomainFaultTest : public ::testing::TestWithParam<FaultCase> {};

// Each failure is reported; the file is its former text and nothing is left
// beside it, or, where putting it back failed too, a whole journal of this
// file holds it, and the next run, as the entry promises, puts it back and
// cleans the file.
TEST_P(RemoveDomainFaultTest, ReportsTheFirstErrorAndLosesNothing) {
  FakeFileSystem clean;
  clean.put(hostsPath, bigFormer);
  ASSERT_FALSE(readAndRewrite(clean));
  ASSERT_EQ(
      std::count_if(clean.calls.begin(), clean.calls.end(),
                    [](const std::string& call) { return call.rfind("write hosts ", 0) == 0; }),
      3);

  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, bigFormer);
  fileSystem.coarseClock = GetParam().coarseClock;
  for (const auto& failure : GetParam().failures) {
    fileSystem.failOn(failure);
  }
  const Error err = readAndRewrite(fileSystem);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), GetParam().error);
  EXPECT_THAT(fileSystem.calls, Not(Contains(HasSubstr("(on destruction)"))));
  if (GetParam().fileAfter == After::Former) {
    EXPECT_TRUE(fileSystem.contents(hostsPath) == bigFormer);
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  } else if (GetParam().fileAfter == After::CommittedJournalKept) {
    EXPECT_TRUE(fileSystem.contents(hostsPath) == bigFormer);
    EXPECT_TRUE(isCommittedJournal(fileSystem.contents(journalPath).value_or("")));
    const CleanOutcome next = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_FALSE(next.rewriteError) << next.rewriteError.message();
    EXPECT_TRUE(fileSystem.contents(hostsPath) == testing::referenceFilter(bigFormer, "com"));
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  } else {
    const std::string journalBytes = fileSystem.contents(journalPath).value_or("");
    const auto kept = parseJournal(journalBytes);
    ASSERT_TRUE(kept);
    // No device number: on POSIX the disk may come back under another one.
    // The run held no lock (targetOf's file system took none).
    RunIdentity unlocked = fileSystem.run;
    unlocked.locked = false;
    EXPECT_EQ(kept->header, (JournalHeader{bigFormer.size(), checksumOf(bigFormer), 0, 1, "hosts",
                                           unlocked, "com"}));
    EXPECT_TRUE(kept->former == bigFormer);
    const CleanOutcome next = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_FALSE(next.rewriteError) << next.rewriteError.message();
    EXPECT_TRUE(fileSystem.contents(hostsPath) == testing::referenceFilter(bigFormer, "com"));
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  }
}

const NativeString journal = journalPath;
const NativeString partial = partialPath;
const std::string writeFailed = "write hosts: injected failure";
const std::string restoreFailed = "; putting the former content back failed too: ";
const std::string keptInJournal =
    "; the former content is kept in hosts.hostsclean-journal, which the next run puts back";

INSTANTIATE_TEST_SUITE_P(
    Faults, RemoveDomainFaultTest,
    ::testing::Values(
        FaultCase{"Open", {{"open"}}, "open hosts: injected failure", After::Former},
        FaultCase{"JournalCreate",
                  {{"create", 1, 0, partial}, {"create folders"}},
                  "no place would keep the former text for the rewrite: create "
                  "hosts.hostsclean-partial: injected failure; create /state/hostsclean: "
                  "injected failure",
                  After::Former},
        FaultCase{"JournalWriteThenStateFolderFlush",
                  {{"write", 2, 100, partial},
                   {"flush folder", 1, 0, nativeFromAscii("/state/hostsclean")}},
                  "no place would keep the former text for the rewrite: write "
                  "hosts.hostsclean-partial: injected failure; flush /state/hostsclean: injected "
                  "failure",
                  After::Former},
        FaultCase{"JournalFlushAndRename",
                  {{"flush", 1, 0, partial}, {"rename", 1, 0, nativeFromAscii(stateJournal(true))}},
                  "no place would keep the former text for the rewrite: flush "
                  "hosts.hostsclean-partial: injected failure; rename " +
                      stateJournal(true) + ": injected failure",
                  After::Former},
        FaultCase{"JournalRename",
                  {{"rename", 1, 0, partial}, {"create folders"}},
                  "no place would keep the former text for the rewrite: rename "
                  "hosts.hostsclean-partial: injected failure; create /state/hostsclean: "
                  "injected failure",
                  After::Former},
        FaultCase{"FirstWrite", {{"write", 1, 0, hostsPath}}, writeFailed, After::Former},
        FaultCase{"MiddleWriteShort", {{"write", 2, 1000, hostsPath}}, writeFailed, After::Former},
        FaultCase{"LastWrite", {{"write", 3, 0, hostsPath}}, writeFailed, After::Former},
        FaultCase{"Truncate", {{"truncate"}}, "truncate hosts: injected failure", After::Former},
        // A file that already has the former length needs no cut.
        FaultCase{"EveryTruncate",
                  {{"truncate", 1}, {"truncate", 2}},
                  "truncate hosts: injected failure",
                  After::Former},
        FaultCase{
            "Flush", {{"flush", 1, 0, hostsPath}}, "flush hosts: injected failure", After::Former},
        FaultCase{
            "Close", {{"close", 1, 0, hostsPath}}, "close hosts: injected failure", After::Former},
        // A read back that fails tells nothing of the file: a failed step.
        FaultCase{"ReadBack",
                  {{"read back", 1, 0, hostsPath}},
                  "read hosts: injected failure",
                  After::Former},
        // Nor does a failed read of the bytes compared where the times
        // cannot tell: at the open and just before the first byte.
        FaultCase{"CompareAtTheOpen",
                  {{"read back", 1, 0, hostsPath}},
                  "read hosts: injected failure",
                  After::Former,
                  true},
        FaultCase{"CompareBeforeTheFirstByte",
                  {{"read back", 2, 0, hostsPath}},
                  "read hosts: injected failure",
                  After::Former,
                  true},
        FaultCase{"WriteThenRestoreWrite",
                  {{"write", 1, 4096, hostsPath}, {"write", 2, 100, hostsPath}},
                  writeFailed + restoreFailed + writeFailed + keptInJournal,
                  After::JournalKept},
        FaultCase{"WriteThenRestoreFlush",
                  {{"write", 1, 0, hostsPath}, {"flush", 2, 0, hostsPath}},
                  writeFailed + restoreFailed + "flush hosts: injected failure" + keptInJournal,
                  After::JournalKept},
        FaultCase{"CloseThenReopen",
                  {{"close", 1, 0, hostsPath}, {"open", 2}},
                  "close hosts: injected failure" + restoreFailed + "open hosts: injected failure" +
                      keptInJournal,
                  After::JournalKept},
        // The former text is back on disk; the journal, cut to its header,
        // is removed by the next run.
        FaultCase{"TruncateThenCommitRemoval",
                  {{"truncate"}, {"remove", 1, 0, journal}},
                  "truncate hosts: injected failure",
                  After::CommittedJournalKept}),
    testing::CaseName());

// A journal that will not go after a good rewrite takes nothing from it: the
// file holds its new text on disk, so the run reports success, and the
// journal, cut to its header, tells the next run that the rewrite ended.
// That run removes it whatever the file holds by then: the blocking
// software's line added back is cleaned, never taken for the mark of an
// interrupted rewrite.
TEST(RemoveDomainCommit, AJournalThatWillNotGoIsNoStuckState) {
  const std::string expected = testing::referenceFilter(bigFormer, "com");
  for (const bool changedSince : {false, true}) {
    SCOPED_TRACE(changedSince ? "the file changed since" : "the file as the run left it");
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, bigFormer);
    fileSystem.failOn({"remove", 1, 0, journal});
    const Error err = readAndRewrite(fileSystem);
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(fileSystem.contents(hostsPath) == expected);
    EXPECT_TRUE(isCommittedJournal(fileSystem.contents(journalPath).value_or("")));
    if (changedSince) {
      ASSERT_TRUE(fileSystem.append(hostsPath, "127.0.0.1 lumvara.com\n"));
    }

    fileSystem.calls.clear();
    const CleanOutcome next = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_FALSE(next.rewriteError) << next.rewriteError.message();
    EXPECT_TRUE(fileSystem.contents(hostsPath) == expected);
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
    if (!changedSince) {
      EXPECT_THAT(fileSystem.calls, Not(Contains(HasSubstr("write hosts "))));
    }
  }
}

}  // namespace
}  // namespace hostsclean
