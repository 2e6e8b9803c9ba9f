// Two runs on one file at once: a second run, with a process of its own,
// starts as each call of a first begins and ends before that call takes
// effect, with the lock taken, refused to both, or refused to one of them.
// Whatever the moment, no run touches a journal whose run is still
// writing it, the file is never left torn or without a line under a
// success entry, and a later run ends with the new text alone.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "case_name.h"
#include "clean_hosts.h"
#include "fake_file_system.h"
#include "journal_format.h"
#include "reference_filter.h"
#include "whole_journal.h"

namespace hostsclean {
namespace {

using testing::FakeFileSystem;
using ::testing::HasSubstr;
using testing::namedHeader;

const NativeString hostsPath = nativeFromAscii("hosts");
const std::string former =
    "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n::1 localhost\r\n";
const std::string newText = testing::referenceFilter(former, "com");

bool succeeded(const CleanOutcome& outcome) {
  return !outcome.readError && !outcome.rewriteError;
}

// Which of the two runs' locks the file system refuses (ENOLCK, EOPNOTSUPP):
// the first run's lock is the first "lock" call, the second run's the next.
struct LockCase {
  const char* name;
  bool firstRefused;
  bool secondRefused;
};

class SecondRunTest : public ::testing::TestWithParam<LockCase> {};

// Whether a journal, or the start of one, that names `run` stands at
// either name beside the file.
bool holdsJournalOf(const FakeFileSystem& fileSystem, const RunIdentity& run) {
  for (const char* name : {"hosts.hostsclean-journal", "hosts.hostsclean-partial"}) {
    const auto head = parseJournalHead(fileSystem.contents(nativeFromAscii(name)).value_or(""));
    if (head && head->run == run) {
      return true;
    }
  }
  return false;
}

bool changesFiles(const std::string& call) {
  for (const char* change : {"write ", "truncate ", "remove ", "rename ", "create "}) {
    if (call.starts_with(change)) {
      return true;
    }
  }
  return false;
}

TEST_P(SecondRunTest, LeavesALiveJournalToItsRun) {
  FakeFileSystem alone;
  alone.put(hostsPath, former);
  ASSERT_TRUE(succeeded(cleanHostsFile(alone, hostsPath, "com")));
  std::size_t waitedOut = 0;
  for (std::size_t call = 1; call <= alone.calls.size(); ++call) {
    const std::string where =
        "second run as call " + std::to_string(call) + " begins (" + alone.calls[call - 1] + ")";
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, former);
    fileSystem.lockFailure = FakeFileSystem::LockFailure::unsupported;
    if (GetParam().firstRefused) {
      fileSystem.failOn({"lock", 1});
    }
    if (GetParam().secondRefused) {
      fileSystem.failOn({"lock", 2});
    }
    const RunIdentity first = fileSystem.run;
    const RunIdentity second{.host = first.host, .boot = first.boot, .pid = 200, .start = 7};
    std::optional<CleanOutcome> secondOutcome;
    bool firstJournalLive = false;
    std::vector<std::string> secondCalls;
    fileSystem.beforeCall = [&](const std::string&) {
      if (secondOutcome || fileSystem.calls.size() != call) {
        return;
      }
      firstJournalLive = holdsJournalOf(fileSystem, first);
      const std::size_t from = fileSystem.calls.size();
      fileSystem.run = second;
      fileSystem.liveRuns = {first};
      secondOutcome = CleanOutcome{};
      secondOutcome = cleanHostsFile(fileSystem, hostsPath, "com");
      fileSystem.run = first;
      fileSystem.liveRuns = {};
      secondCalls.assign(fileSystem.calls.begin() + static_cast<std::ptrdiff_t>(from),
                         fileSystem.calls.end());
    };
    const CleanOutcome firstOutcome = cleanHostsFile(fileSystem, hostsPath, "com");
    fileSystem.beforeCall = nullptr;
    ASSERT_TRUE(secondOutcome) << where;
    if (firstJournalLive) {
      ++waitedOut;
      ASSERT_TRUE(secondOutcome->rewriteError) << where;
      // Kept out by the lock, where both took one, or by the live journal.
      const std::string expected = GetParam().firstRefused || GetParam().secondRefused
                                       ? "another hostsclean run (pid 100) is rewriting hosts"
                                       : "lock hosts: another process holds a lock on the file; "
                                         "gave up waiting after 5 seconds";
      EXPECT_EQ(secondOutcome->rewriteError.message(), expected) << where;
      for (const std::string& made : secondCalls) {
        EXPECT_FALSE(changesFiles(made)) << where << ": the second run's " << made;
      }
    }
    if (succeeded(firstOutcome) || succeeded(*secondOutcome)) {
      EXPECT_EQ(fileSystem.contents(hostsPath), newText) << where;
    }
    if (succeeded(firstOutcome)) {
      EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath}) << where;
    }
    const CleanOutcome later = cleanHostsFile(fileSystem, hostsPath, "com");
    EXPECT_TRUE(succeeded(later)) << where << ": " << later.rewriteError.message();
    EXPECT_EQ(fileSystem.contents(hostsPath), newText) << where;
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath}) << where;
  }
  EXPECT_GT(waitedOut, 0u) << "no second run found the first one's journal";
}

INSTANTIATE_TEST_SUITE_P(Locks, SecondRunTest,
                         ::testing::Values(LockCase{"TakenByBoth", false, false},
                                           LockCase{"RefusedToBoth", true, true},
                                           LockCase{"RefusedToTheFirst", true, false},
                                           LockCase{"RefusedToTheSecond", false, true}),
                         testing::CaseName());

// A journal of a run on another host: settled where the file system took
// the lock (that run would hold it), else left with the way out.
TEST(SecondRun, AnotherHostsJournalIsSettledOnlyUnderALock) {
  const std::string torn = newText.substr(0, 20) + former.substr(20);
  for (const bool locked : {true, false}) {
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, torn);
    const JournalHeader header =
        namedHeader(former, RunIdentity{.host = "far", .boot = "b", .pid = 9, .start = 3}, 0);
    fileSystem.put(nativeFromAscii("hosts.hostsclean-journal"), journalHeaderText(header) + former);
    if (!locked) {
      fileSystem.lockFailure = FakeFileSystem::LockFailure::unsupported;
      fileSystem.failOn({"lock"});
    }
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    if (locked) {
      EXPECT_TRUE(succeeded(outcome)) << outcome.rewriteError.message();
      EXPECT_EQ(fileSystem.contents(hostsPath), newText);
      continue;
    }
    ASSERT_TRUE(outcome.rewriteError);
    EXPECT_THAT(outcome.rewriteError.message(),
                HasSubstr("hosts.hostsclean-journal is the journal of a hostsclean run on host far "
                          "(pid 9), which may still be rewriting the file"));
    EXPECT_THAT(outcome.rewriteError.message(), HasSubstr("run hostsclean on far to settle it"));
    EXPECT_EQ(fileSystem.contents(hostsPath), torn);
  }
}

}  // namespace
}  // namespace hostsclean
