// Two runs on one file at once, each with a process of its own, meeting at
// every pair of their calls, with the lock taken, refused to both, or
// refused to one of them.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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

// Whether a journal, or the start of one, that names `run` stands at the
// name.
bool holdsJournalOf(const FakeFileSystem& fileSystem, const std::string& name,
                    const RunIdentity& run) {
  const auto head = parseJournalHead(fileSystem.contents(nativeFromAscii(name)).value_or(""));
  return head && head->run && head->run->pid == run.pid;
}

// The name a call changes: the path after its operation ("write hosts 0
// 70", "remove NAME"). A run's writes and renames of its own journal go
// through its own handle, and an exclusive create changes no name that is
// taken, so only the file's writes and a journal's cut or removal count.
std::optional<std::string> changedName(const std::string& call) {
  if (call.starts_with("write hosts ") || call.starts_with("truncate hosts ")) {
    return "hosts";
  }
  for (const char* change : {"truncate ", "remove "}) {
    if (call.starts_with(change)) {
      const std::string rest = call.substr(std::string_view(change).size());
      return rest.substr(0, rest.find(' '));
    }
  }
  return std::nullopt;
}

// Two runs on one fake file system, each on a thread of its own, one at a
// time: the second starts as call `at` of the first begins (before it takes
// effect), runs up to its own call `until`, waits there while the first
// runs to its end, then ends. Each sees the other as a live process while
// the other's run lasts.
class TwoRuns {
 public:
  TwoRuns(FakeFileSystem& fileSystem, RunIdentity first, RunIdentity second, std::size_t at,
          std::size_t until)
      : fileSystem_(fileSystem), runs_{first, second}, at_(at), until_(until) {}

  void run() {
    fileSystem_.beforeCall = [this](const std::string& call) { beforeCall(call); };
    handTo(0);
    outcomes_[0] = cleanHostsFile(fileSystem_, hostsPath, "com");
    std::unique_lock lock(mutex_);
    done_[0] = true;
    if (second_.joinable()) {
      handTo(1);
      lock.unlock();
      second_.join();
    }
    fileSystem_.beforeCall = nullptr;
    fileSystem_.liveRuns = {};
    fileSystem_.run = runs_[0];
  }

  const std::optional<CleanOutcome>& outcome(int run) const { return outcomes_[run]; }
  const std::vector<std::string>& violations() const { return violations_; }
  std::size_t secondCalls() const { return calls_[1]; }

 private:
  // Called with the mutex held, or before the second thread exists.
  void handTo(int run) {
    turn_ = run;
    fileSystem_.run = runs_[run];
    fileSystem_.liveRuns.clear();
    if (!done_[1 - run] && (run == 1 || second_.joinable())) {
      fileSystem_.liveRuns.push_back(runs_[1 - run]);
    }
    turned_.notify_all();
  }

  void waitFor(std::unique_lock<std::mutex>& lock, int run) {
    turned_.wait(lock, [&] { return turn_ == run; });
  }

  void beforeCall(const std::string& call) {
    std::unique_lock lock(mutex_);
    const int me = turn_;
    ++calls_[me];
    check(me, call);
    if (me == 0 && calls_[0] == at_ && !second_.joinable()) {
      handTo(1);
      second_ = std::thread([this] { secondRun(); });
      waitFor(lock, 0);
    } else if (me == 1 && calls_[1] == until_ && !done_[0]) {
      handTo(0);
      waitFor(lock, 1);
    }
  }

  void secondRun() {
    {
      std::unique_lock lock(mutex_);
      waitFor(lock, 1);
    }
    outcomes_[1] = cleanHostsFile(fileSystem_, hostsPath, "com");
    std::unique_lock lock(mutex_);
    done_[1] = true;
    if (!done_[0]) {
      handTo(0);
    }
  }

  // No run changes a journal of a run that is still running, or the file
  // while such a journal stands beside it.
  void check(int me, const std::string& call) {
    const RunIdentity& other = runs_[1 - me];
    const bool otherRunning = !done_[1 - me] && (me == 1 || second_.joinable());
    const std::optional<std::string> name = changedName(call);
    if (!otherRunning || !name) {
      return;
    }
    const bool besideALiveJournal =
        *name == "hosts" && (holdsJournalOf(fileSystem_, "hosts.hostsclean-journal", other) ||
                             holdsJournalOf(fileSystem_, "hosts.hostsclean-partial", other));
    if (besideALiveJournal || holdsJournalOf(fileSystem_, *name, other)) {
      violations_.push_back((me == 0 ? "the first run's " : "the second run's ") + call +
                            " while the other's journal stood");
    }
  }

  FakeFileSystem& fileSystem_;
  RunIdentity runs_[2];
  std::size_t at_;
  std::size_t until_;
  std::mutex mutex_;
  std::condition_variable turned_;
  int turn_ = 0;
  bool done_[2] = {false, false};
  std::size_t calls_[2] = {0, 0};
  std::optional<CleanOutcome> outcomes_[2];
  std::vector<std::string> violations_;
  std::thread second_;
};

// What the first run's process looks like to the second: a run that named
// itself, one that could not read its own start, one of another pid
// namespace.
struct FirstKind {
  const char* name;
  RunIdentity identity;
};

const RunIdentity secondRun{
    .host = "host", .boot = "boot", .pid = 200, .start = 7, .pidNamespace = 5};
const FirstKind firstKinds[] = {
    {"named", {.host = "host", .boot = "boot", .pid = 100, .start = 1, .pidNamespace = 5}},
    {"without a start",
     {.host = "host", .boot = "boot", .pid = 100, .start = 0, .pidNamespace = 5}},
    {"in another pid namespace",
     {.host = "host", .boot = "boot", .pid = 100, .start = 1, .pidNamespace = 6}},
};

class SecondRunTest : public ::testing::TestWithParam<LockCase> {};

// Every pair of points: wherever the first run is when the second starts,
// and wherever the second is when the first goes on. Whatever the pair, no
// run touches the other's journal while the other runs, or the file while
// such a journal stands; the file is never left torn under a success entry,
// and a later run ends with the new text alone.
TEST_P(SecondRunTest, NeverTouchesALiveRunsJournal) {
  for (const FirstKind& kind : firstKinds) {
    FakeFileSystem alone;
    alone.put(hostsPath, former);
    alone.run = kind.identity;
    cleanHostsFile(alone, hostsPath, "com");
    std::size_t met = 0;
    for (std::size_t at = 1; at <= alone.calls.size(); ++at) {
      for (std::size_t until = 1;; ++until) {
        const std::string where = std::string("first run ") + kind.name +
                                  ", second run from its call " + std::to_string(at) + " (" +
                                  alone.calls[at - 1] + ") to its call " + std::to_string(until);
        FakeFileSystem fileSystem;
        fileSystem.put(hostsPath, former);
        fileSystem.lockFailure = FakeFileSystem::LockFailure::unsupported;
        if (GetParam().firstRefused) {
          fileSystem.failOn({"lock", 1});
        }
        if (GetParam().secondRefused) {
          fileSystem.failOn({"lock", 2});
        }
        TwoRuns runs(fileSystem, kind.identity, secondRun, at, until);
        runs.run();
        if (!runs.outcome(1)) {
          break;  // the first run ended before it got there
        }
        EXPECT_THAT(runs.violations(), ::testing::IsEmpty()) << where;
        const bool firstGood = succeeded(*runs.outcome(0));
        const bool secondGood = succeeded(*runs.outcome(1));
        met += !firstGood || !secondGood;
        if (firstGood || secondGood) {
          EXPECT_EQ(fileSystem.contents(hostsPath), newText)
              << where << ": " << runs.outcome(0)->rewriteError.message() << " / "
              << runs.outcome(1)->rewriteError.message();
        }
        const CleanOutcome later = cleanHostsFile(fileSystem, hostsPath, "com");
        EXPECT_TRUE(succeeded(later)) << where << ": " << later.rewriteError.message();
        EXPECT_EQ(fileSystem.contents(hostsPath), newText) << where;
        EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath}) << where;
        if (runs.secondCalls() < until) {
          break;  // the second run ended before it got there
        }
        if (::testing::Test::HasFailure()) {
          return;
        }
      }
    }
    EXPECT_GT(met, 0u) << kind.name << ": the two runs never met";
  }
}

// Where both lost nothing and one stopped for the other, the stop names
// the live run; a stop for a run that cannot be told names the journal and
// the way out.
TEST(SecondRun, AStopForALiveRunOrOneThatCannotBeToldSaysWhy) {
  for (const FirstKind& kind : firstKinds) {
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, former);
    fileSystem.lockFailure = FakeFileSystem::LockFailure::unsupported;
    fileSystem.failOn({"lock", 1});
    fileSystem.failOn({"lock", 2});
    // The second run starts once the first's journal is whole, and waits
    // out its patience there.
    FakeFileSystem alone;
    alone.put(hostsPath, former);
    alone.run = kind.identity;
    alone.lockFailure = FakeFileSystem::LockFailure::unsupported;
    alone.failOn({"lock"});
    cleanHostsFile(alone, hostsPath, "com");
    const std::string_view name = kind.name;
    if (name == "without a start") {
      EXPECT_EQ(alone.contents(hostsPath), former)
          << "a run that cannot name itself wrote unlocked";
      continue;
    }
    TwoRuns runs(fileSystem, kind.identity, secondRun, alone.indexOf("write hosts ", true) + 1,
                 1000);
    runs.run();
    ASSERT_TRUE(runs.outcome(1) && runs.outcome(1)->rewriteError) << name;
    EXPECT_EQ(runs.outcome(1)->rewriteError.message(),
              name == "named"
                  ? "another hostsclean run (pid 100) is rewriting hosts, its journal "
                    "hosts.hostsclean-journal; run hostsclean again once it has ended (if no "
                    "hostsclean run is running, restart the computer and run hostsclean again)"
                  : "hosts.hostsclean-journal is the journal of a hostsclean run (pid 100), which "
                    "may still be rewriting the file: it ran in another pid namespace, whose "
                    "processes this run cannot see, and the file system takes no lock; if no "
                    "hostsclean run is running, restart the computer and run hostsclean again; "
                    "neither it nor hosts was touched");
    EXPECT_EQ(fileSystem.contents(hostsPath), newText);
  }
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
