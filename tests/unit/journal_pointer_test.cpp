// The file's pointer to a journal in a state folder: followed only in the
// form this program's own rule writes, set only where it fits, taken off
// again where the journal was not made, and named with its way out in a
// stop over what it names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "case_name.h"
#include "checksum.h"
#include "clean_hosts.h"
#include "fake_file_system.h"
#include "journal.h"
#include "whole_journal.h"

namespace hostsclean {
namespace {

using ::testing::Contains;
using testing::FakeFileSystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const NativeString hostsPath = nativeFromAscii("hosts");
const std::string former = "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n";
const std::string newText = "# hosts\n127.0.0.1 localhost\n";
// The name of the journal of "hosts" in a state folder.
const std::string ownName = "hosts-" + toHex(checksumOf("hosts")) + ".hostsclean-journal";
const std::string ownPointer = "/home/u/.local/state/hostsclean/" + ownName;

// A pointer of `length` bytes in the program's own form.
std::string ownPointerOf(std::size_t length) {
  const std::string tail = "/hostsclean/" + ownName;
  return "/" + std::string(length - tail.size() - 1, 'd') + tail;
}

struct PointerForm {
  const char* name;
  std::string pointer;
  bool followed;
};

class PointerFormTest : public ::testing::TestWithParam<PointerForm> {};

TEST_P(PointerFormTest, OnlyTheProgramsOwnFormIsFollowed) {
  EXPECT_EQ(isOwnPointer(GetParam().pointer, ownName), GetParam().followed);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, PointerFormTest,
    ::testing::Values(
        PointerForm{"Own", ownPointer, true},
        // HOME=/home/u/ gives this, and so would the rule.
        PointerForm{"HomeEndingInASlash", "/home/u//.local/state/hostsclean/" + ownName, true},
        PointerForm{"AsLongAsAPathTheSystemTakes", ownPointerOf(4095), true},
        PointerForm{"LongerThanAPathTheSystemTakes", ownPointerOf(4096), false},
        PointerForm{"OverFourKiB", ownPointerOf(4306), false},
        PointerForm{"ANulBeforeAJournalsSuffix",
                    std::string("/root/precious\0.hostsclean-journal", 34), false},
        PointerForm{"ANulBeforeItsOwnName",
                    std::string("/root/precious\0/hostsclean/", 27) + ownName, false},
        PointerForm{"Relative", "home/u/.local/state/hostsclean/" + ownName, false},
        PointerForm{"RelativeToTheCurrentFolder", "./hostsclean/" + ownName, false},
        PointerForm{"NotEndingInTheJournalsName", "/root/precious", false},
        PointerForm{"AnotherFilesJournal",
                    "/home/u/.local/state/hostsclean/passwd-0123456789abcdef.hostsclean-journal",
                    false},
        PointerForm{"ThePartialName",
                    "/home/u/.local/state/hostsclean/hosts-" + toHex(checksumOf("hosts")) +
                        ".hostsclean-partial",
                    false},
        PointerForm{"NotInAStateFolder", "/etc/" + ownName, false},
        PointerForm{"ItsNameAfterOtherLetters", "/home/u/.local/state/hostsclean/x" + ownName,
                    false},
        PointerForm{"Empty", "", false}),
    testing::CaseName());

// What root's run makes of what a user who may write the file planted: the
// file is the user's (1000), the run root's, with a state folder of its own.
FakeFileSystem rootsRunOnAUsersFile() {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.user = "0";
  fileSystem.stateFolder = {.path = nativeFromAscii("/root/state/hostsclean")};
  return fileSystem;
}

const NameStanding usersJournal{NameStanding::Kind::regular, 1, "1000", 0600};

struct PointedCase {
  const char* name;
  std::string pointer;
  std::string planted;  // at the path the pointer names
  NameStanding standing;
  std::string stop;  // what the stop says before the pointer's way out; empty: none
};

class PointedTest : public ::testing::TestWithParam<PointedCase> {};

// A pointer in another form is never followed: the file it names is not
// read, and the run cleans the file. One in the program's form leads to
// what is at its path: a FIFO is passed over; a link, or another file's
// journal, stops the run, which names the journal, the pointer and the
// command that takes the pointer off.
TEST_P(PointedTest, RootsRunOpensOnlyWhatThePointerNames) {
  const PointedCase& c = GetParam();
  FakeFileSystem fileSystem = rootsRunOnAUsersFile();
  // Root's own file, which the pointer must not lead to unless it names it.
  const NativeString precious = nativeFromAscii("/root/precious");
  fileSystem.put(precious, "root's own\n", NameStanding{NameStanding::Kind::regular, 1, "0", 0600});
  const NativeString pointed = c.pointer.substr(0, c.pointer.find('\0'));
  if (pointed != precious) {
    fileSystem.put(pointed, c.planted, c.standing);
  }
  fileSystem.setPointer(hostsPath, c.pointer);
  const bool followed = c.pointer == ownPointer;
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  EXPECT_EQ(fileSystem.contents(precious), "root's own\n");
  if (!followed) {
    EXPECT_THAT(fileSystem.calls, Not(Contains("read " + c.pointer)));
    EXPECT_THAT(fileSystem.calls, Not(Contains("read " + pointed)));
  }
  if (c.stop.empty()) {
    ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
    EXPECT_EQ(fileSystem.contents(hostsPath), newText);
    EXPECT_EQ(fileSystem.pointerOf(hostsPath), "") << "the pointer is left";
    return;
  }
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            c.pointer + " " + c.stop + "; neither it nor hosts was touched; hosts points to it " +
                "(its attribute user.hostsclean.journal), and `setfattr -x " +
                "user.hostsclean.journal hosts` takes the pointer off");
  EXPECT_EQ(fileSystem.contents(hostsPath), former);
  EXPECT_EQ(fileSystem.contents(pointed), c.planted);
}

const std::string whole = testing::wholeJournal(former);

INSTANTIATE_TEST_SUITE_P(
    Planted, PointedTest,
    ::testing::Values(
        PointedCase{"ANul", std::string("/root/precious\0.hostsclean-journal", 34), "", {}, ""},
        PointedCase{"OverFourKiB", ownPointerOf(4306), whole, usersJournal, ""},
        PointedCase{"Relative", "state/hostsclean/" + ownName, whole, usersJournal, ""},
        PointedCase{"AnotherFilesJournal",
                    "/home/u/.local/state/hostsclean/passwd-0123456789abcdef.hostsclean-journal",
                    testing::wholeJournal(former, "/etc/passwd"), usersJournal, ""},
        PointedCase{"AFifo", ownPointer, "",
                    NameStanding{NameStanding::Kind::other, 1, "1000", 0600}, ""},
        PointedCase{"ASymbolicLink", ownPointer, whole,
                    NameStanding{NameStanding::Kind::link, 1, "1000", 0777},
                    "was not played back: it is a symbolic link"},
        PointedCase{"AnotherFilesJournalAtItsName", ownPointer,
                    testing::wholeJournal(former, "/etc/passwd"), usersJournal,
                    "is the journal of another file, /etc/passwd"}),
    testing::CaseName());

// A state folder so deep that the journal's path would be longer than a
// path the system takes is no place: the run says so, and sets no pointer.
TEST(JournalPointer, AStateFolderTooDeepForAPointerIsNoPlace) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.readOnlyFolders = {nativeFromAscii(".")};
  const std::string deep = "/" + std::string(4050, 'd') + "/hostsclean";
  fileSystem.stateFolder = {.path = deep};
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            "no place would keep the former text for the rewrite: create "
            "hosts.hostsclean-partial: permission denied; " +
                deep + ": too deep for a journal the file points to: its path would be " +
                std::to_string(deep.size() + 1 + ownName.size()) + " bytes, over 4095");
  EXPECT_THAT(fileSystem.calls, Not(Contains(StartsWith("point "))));
  EXPECT_EQ(fileSystem.pointerOf(hostsPath), "");
  EXPECT_EQ(fileSystem.contents(hostsPath), former);
}

// A begin that fails once the file points to its journal takes the pointer
// off again, unless the file pointed there before the run (another run's
// pointer, whose journal may be under way); a pointer that cannot be set,
// for any reason but a file system that keeps none, stops the run before
// the file is touched.
TEST(JournalPointer, ABeginThatFailsLeavesNoPointerOfItsOwn) {
  const std::string statePointer = "/state/hostsclean/" + ownName;
  for (const std::string& before : {std::string(), statePointer}) {
    for (const char* failing : {"create folders", "rename", "point"}) {
      SCOPED_TRACE(std::string(failing) + (before.empty() ? "" : ", pointed there before"));
      FakeFileSystem fileSystem;
      fileSystem.put(hostsPath, former);
      fileSystem.readOnlyFolders = {nativeFromAscii(".")};
      fileSystem.setPointer(hostsPath, before);
      fileSystem.failOn({failing});
      const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
      ASSERT_TRUE(outcome.rewriteError);
      EXPECT_THAT(outcome.rewriteError.message(), HasSubstr(": injected failure"));
      EXPECT_EQ(fileSystem.contents(hostsPath), former);
      EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
      EXPECT_EQ(fileSystem.pointerOf(hostsPath), before);
    }
  }
}

}  // namespace
}  // namespace hostsclean
