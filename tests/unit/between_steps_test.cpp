// The world between a run's steps: another program changes the file as each
// call begins, the lock fails in each way a file system fails it, the
// path is pointed elsewhere before a put-back, memory runs out. Whatever
// happens, no success is reported over another program's lost change, and
// the next run settles what is left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <iostream>
#include <new>

#include "case_name.h"
#include "clean_hosts.h"
#include "failed_points.h"
#include "fake_file_system.h"
#include "journal.h"
#include "reference_filter.h"
#include "whole_journal.h"

namespace hostsclean {
namespace {

using ::testing::Contains;
using testing::FakeFileSystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::wholeJournal;

const NativeString hostsPath = nativeFromAscii("hosts");
const NativeString journalPath = nativeFromAscii("hosts.hostsclean-journal");
const std::string former =
    "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n::1 localhost\r\n";
const std::string newText = testing::referenceFilter(former, "com");

bool succeeded(const CleanOutcome& outcome) {
  return !outcome.readError && !outcome.rewriteError;
}

// Another program's change, and whether the file still shows it.
struct Writer {
  const char* name;
  bool (*change)(FakeFileSystem& fileSystem);
  bool (*kept)(const FakeFileSystem& fileSystem);
};

const Writer writers[] = {
    {"Appends", [](FakeFileSystem& fs) { return fs.append(hostsPath, "10.0.0.2 appended\n"); },
     [](const FakeFileSystem& fs) {
       return fs.contents(hostsPath).value_or("").find("10.0.0.2 appended\n") != std::string::npos;
     }},
    // "# hosts" becomes "# Hosts", where the former and the new text agree;
    // the write time is put back, as cp -p and touch -r do.
    {"EditsInPlaceWithTheTimePutBack",
     [](FakeFileSystem& fs) { return fs.editInPlace(hostsPath, 2, "H", true); },
     [](const FakeFileSystem& fs) {
       return fs.contents(hostsPath).value_or("").starts_with("# H");
     }},
    // With a line the run would take out, had it taken the new file for its own.
    {"Replaces", [](FakeFileSystem& fs) { return fs.replace(hostsPath, "10.0.0.1 theirs.com\n"); },
     [](const FakeFileSystem& fs) { return fs.contents(hostsPath) == "10.0.0.1 theirs.com\n"; }},
    {"Removes", [](FakeFileSystem& fs) { return fs.erase(hostsPath); },
     [](const FakeFileSystem& fs) { return !fs.contents(hostsPath); }},
};

struct WriterCase {
  const char* name;
  bool windowsModel;
  // No change moves the file's times: only its bytes tell a change.
  bool coarseClock = false;
};

class WriterAtEveryCallTest : public ::testing::TestWithParam<WriterCase> {};

// The in-place write on POSIX, which nothing keeps another writer out of.
bool inPlaceWrite(const std::string& call) {
  return call.starts_with("write hosts ") || call.starts_with("truncate hosts ");
}

TEST_P(WriterAtEveryCallTest, NoSuccessOverALostChange) {
  const bool windowsModel = GetParam().windowsModel;
  FakeFileSystem clean;
  clean.windowsModel = windowsModel;
  clean.coarseClock = GetParam().coarseClock;
  clean.put(hostsPath, former);
  ASSERT_TRUE(succeeded(cleanHostsFile(clean, hostsPath, "com")));
  // Counted from 1, as `call` is: the run's last look at the file's handle
  // before its first byte.
  std::size_t lastLook = clean.indexOf("write hosts ", true);
  while (lastLook > 0 && !clean.calls[lastLook - 1].starts_with("query hosts")) {
    --lastLook;
  }
  for (const Writer& writer : writers) {
    std::size_t lostInTheWindow = 0;
    std::size_t refused = 0;
    std::size_t stopped = 0;
    testing::FailedPoints failedPoints;
    for (std::size_t call = 1; call <= clean.calls.size() && failedPoints.goOn(); ++call) {
      const std::string where = std::string(writer.name) + " as call " + std::to_string(call) +
                                " begins (" + clean.calls[call - 1] + ")";
      FakeFileSystem fileSystem;
      fileSystem.windowsModel = windowsModel;
      fileSystem.coarseClock = GetParam().coarseClock;
      fileSystem.put(hostsPath, former);
      bool made = false;
      fileSystem.beforeCall = [&](const std::string&) {
        if (fileSystem.calls.size() == call) {
          made = writer.change(fileSystem);
          refused += made ? 0 : 1;
        }
      };
      const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
      EXPECT_THAT(fileSystem.calls, Not(Contains(HasSubstr("(on destruction)")))) << where;
      if (!made) {
        EXPECT_TRUE(succeeded(outcome)) << where;
        EXPECT_EQ(fileSystem.contents(hostsPath), newText) << where;
        continue;
      }
      if (!succeeded(outcome)) {
        ++stopped;
        // A change made before the last look is found before the run's
        // first byte, and left as it is with nothing of the run's beside it.
        if (call <= lastLook && !outcome.readError) {
          EXPECT_THAT(outcome.rewriteError.message(), HasSubstr("while it was being cleaned"))
              << where;
          EXPECT_THAT(fileSystem.paths(), Not(Contains(Not(hostsPath)))) << where;
        }
        continue;
      }
      // Made as the run's first call begins, the change is the file it finds.
      if (call > 1 && !writer.kept(fileSystem)) {
        EXPECT_TRUE(!windowsModel && inPlaceWrite(clean.calls[call - 1]))
            << where << ": success over the lost change";
        ++lostInTheWindow;
      }
    }
    std::cout << writer.name << ": " << clean.calls.size() << " calls, " << stopped
              << " runs stopped, " << refused << " changes refused, " << lostInTheWindow
              << " lost in the in-place write\n";
    if (windowsModel) {
      EXPECT_GT(refused, 0u) << writer.name << ": no change was kept out by the share mode";
    }
  }
}

// The same for a run that puts the former text back over a torn file.
TEST_P(WriterAtEveryCallTest, NoSuccessOverALostChangeWhileSettling) {
  const bool windowsModel = GetParam().windowsModel;
  const std::string torn = newText.substr(0, 20) + former.substr(20);
  const auto tornMachine = [&] {
    auto fileSystem = std::make_unique<FakeFileSystem>();
    fileSystem->windowsModel = windowsModel;
    fileSystem->coarseClock = GetParam().coarseClock;
    fileSystem->put(hostsPath, torn);
    fileSystem->put(journalPath, wholeJournal(former, "hosts", 1, windowsModel ? 1 : 0));
    return fileSystem;
  };
  const auto clean = tornMachine();
  ASSERT_TRUE(succeeded(cleanHostsFile(*clean, hostsPath, "com")));
  ASSERT_THAT(clean->calls, Contains(::testing::StartsWith("write hosts 0 70")));
  for (const Writer& writer : writers) {
    for (std::size_t call = 1; call <= clean->calls.size(); ++call) {
      const std::string where = std::string(writer.name) + " as call " + std::to_string(call) +
                                " begins (" + clean->calls[call - 1] + ")";
      const auto fileSystem = tornMachine();
      bool made = false;
      fileSystem->beforeCall = [&](const std::string&) {
        if (fileSystem->calls.size() == call) {
          made = writer.change(*fileSystem);
        }
      };
      const CleanOutcome outcome = cleanHostsFile(*fileSystem, hostsPath, "com");
      // An edit the put-back's own write lands on is lost; a line appended
      // is seen, unless it comes between the last look and the cut.
      const std::string& step = clean->calls[call - 1];
      const bool window = std::string_view(writer.name) == "Appends"
                              ? step.starts_with("truncate hosts ")
                              : inPlaceWrite(step);
      if (made && succeeded(outcome) && !writer.kept(*fileSystem)) {
        EXPECT_TRUE(!windowsModel && window) << where << ": success over the lost change";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, WriterAtEveryCallTest,
                         ::testing::Values(WriterCase{"Posix", false}, WriterCase{"Windows", true},
                                           WriterCase{"PosixCoarseClock", false, true},
                                           WriterCase{"WindowsCoarseClock", true, true}),
                         testing::CaseName());

// Another program opens the file, or a journal's name, as each call of a run
// begins, and holds it past the run, as a scanner does (Windows model):
// sharing the file's writing or not, never its deletion, or mapping a view
// of it, which refuses its cuts and removals. A run on the former text, and
// one that settles a torn file with its journal. A run that ends well
// leaves the new text; one that stops names the hold. Then the holder lets
// go, and, unless a rewrite is still interrupted (a whole journal beside a
// file holding neither of its texts, one the settling could not open for
// its mark, or one the run said stays whole, to be settled before anything
// changes the file), the blocking software adds its line back; the next run
// cleans the file and leaves nothing beside it: no state a hold left is
// taken for an interrupted rewrite.
enum class Hold { sharingWriting, keepingWritersOut, mappedView };

TEST(HolderAtEveryCall, LeavesNoStuckState) {
  const std::string torn = newText.substr(0, 20) + former.substr(20);
  const NativeString partialPath = nativeFromAscii("hosts.hostsclean-partial");
  struct Start {
    const char* name;
    bool settling;
  };
  const auto machine = [&](const Start& start) {
    auto fileSystem = std::make_unique<FakeFileSystem>();
    fileSystem->windowsModel = true;
    fileSystem->put(hostsPath, start.settling ? torn : former);
    if (start.settling) {
      fileSystem->put(journalPath, wholeJournal(former, "hosts", 1, 1));
    }
    return fileSystem;
  };
  for (const Start& start : {Start{"Rewrite", false}, Start{"Settling", true}}) {
    const auto clean = machine(start);
    ASSERT_TRUE(succeeded(cleanHostsFile(*clean, hostsPath, "com")));
    std::size_t held = 0;
    for (const NativeString& target : {hostsPath, partialPath, journalPath}) {
      for (const Hold hold : {Hold::sharingWriting, Hold::keepingWritersOut, Hold::mappedView}) {
        const bool sharesWriting = hold == Hold::sharingWriting;
        for (std::size_t call = 1; call <= clean->calls.size(); ++call) {
          const std::string where =
              std::string(start.name) + ": " + toUtf8(target) +
              (hold == Hold::mappedView ? " viewed"
                                        : (sharesWriting ? " held sharing writing" : " held")) +
              " from call " + std::to_string(call) + " (" + clean->calls[call - 1] + ")";
          const auto fileSystem = machine(start);
          fileSystem->beforeCall = [&](const std::string&) {
            if (fileSystem->calls.size() == call &&
                (hold == Hold::mappedView ? fileSystem->mapView(target)
                                          : fileSystem->holdOpen(target, sharesWriting))) {
              ++held;
            }
          };
          const CleanOutcome outcome = cleanHostsFile(*fileSystem, hostsPath, "com");
          fileSystem->beforeCall = nullptr;
          fileSystem->letGo();
          const std::string left = fileSystem->contents(hostsPath).value_or("");
          if (succeeded(outcome)) {
            EXPECT_EQ(left, newText) << where;
          } else {
            EXPECT_THAT(outcome.rewriteError.message(), HasSubstr("another program holds it"))
                << where;
          }
          // A journal found that another program held, keeping writers out,
          // before the settling could open it stays whole: the one case that
          // no run can mark.
          const bool uncuttable =
              start.settling && target == journalPath && hold == Hold::keepingWritersOut;
          const bool keptWhole = outcome.rewriteError && outcome.rewriteError.message().find(
                                                             " stays whole: ") != std::string::npos;
          const bool interrupted =
              (uncuttable || keptWhole || (left != former && left != newText)) &&
              parseJournal(fileSystem->contents(journalPath).value_or(""));
          if (!interrupted) {
            ASSERT_TRUE(fileSystem->append(hostsPath, "0.0.0.0 www.lumvara.com\r\n"));
          }
          const std::string expected =
              interrupted
                  ? newText
                  : testing::referenceFilter(fileSystem->contents(hostsPath).value_or(""), "com");
          const CleanOutcome next = cleanHostsFile(*fileSystem, hostsPath, "com");
          EXPECT_TRUE(succeeded(next))
              << where << ", then the next run: " << next.rewriteError.message();
          EXPECT_EQ(fileSystem->contents(hostsPath), expected) << where;
          EXPECT_EQ(fileSystem->paths(), std::set<NativeString>{hostsPath}) << where;
        }
      }
    }
    std::cout << start.name << ": " << clean->calls.size() << " calls, " << held
              << " holds taken\n";
    EXPECT_GT(held, 0u) << start.name;
  }
}

// A writer who comes while the journal is written: the journal goes, the
// file is left with their change, and the entry says why. One who grows
// the file during the write: the journal stays, named.
struct WriterStepCase {
  const char* name;
  const char* step;  // the call as whose start the writer appends
  std::string error;
  bool journalKept;
};

class WriterDuringAStepTest : public ::testing::TestWithParam<WriterStepCase> {};

TEST_P(WriterDuringAStepTest, KeepsTheirChangeAndSaysSo) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call.starts_with(GetParam().step)) {
      fileSystem.append(hostsPath, "10.0.0.2 appended\n");
    }
  };
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(), GetParam().error);
  EXPECT_THAT(*fileSystem.contents(hostsPath), HasSubstr("10.0.0.2 appended\n"));
  if (GetParam().journalKept) {
    EXPECT_TRUE(parseJournal(fileSystem.contents(journalPath).value_or("")));
  } else {
    EXPECT_EQ(fileSystem.contents(hostsPath), former + "10.0.0.2 appended\n");
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, WriterDuringAStepTest,
    ::testing::Values(
        WriterStepCase{"JournalsRename", "rename hosts.hostsclean-partial",
                       "hosts: the file changed while it was being cleaned; it was left as it is",
                       false},
        WriterStepCase{"RewritesWrite", "write hosts ",
                       "hosts: the file changed while it was being rewritten; it may now hold "
                       "parts of both texts; its former text is the last 70 bytes of "
                       "hosts.hostsclean-journal; remove hosts.hostsclean-journal to keep the "
                       "file as it is now",
                       true}),
    testing::CaseName());

// On a clock too coarse to move between two changes, a same-size edit made
// after the read leaves the file's times as the read saw them: its bytes
// tell before the first byte.
TEST(BetweenTheSteps, ASameSizeEditOnACoarseClockShowsInTheBytes) {
  for (const char* step : {"open hosts", "create hosts.hostsclean-partial"}) {
    FakeFileSystem fileSystem;
    fileSystem.coarseClock = true;
    fileSystem.put(hostsPath, former);
    fileSystem.beforeCall = [&](const std::string& call) {
      if (call == step) {
        fileSystem.editInPlace(hostsPath, 2, "H", false);
      }
    };
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_TRUE(outcome.rewriteError) << step;
    EXPECT_EQ(outcome.rewriteError.message(),
              "hosts: the file changed while it was being cleaned; it was left as it is")
        << step;
    EXPECT_EQ(fileSystem.contents(hostsPath), "# Hosts" + former.substr(7)) << step;
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath}) << step;
  }
}

// A racy read is compared with the file once, through the rewrite's handle,
// once the journal is on disk and before the first byte: never at the open.
TEST(BetweenTheSteps, ARacyReadIsComparedOnceJustBeforeTheFirstByte) {
  FakeFileSystem fileSystem;
  fileSystem.coarseClock = true;
  fileSystem.put(hostsPath, former);
  ASSERT_TRUE(succeeded(cleanHostsFile(fileSystem, hostsPath, "com")));
  const std::size_t firstWrite = fileSystem.indexOf("write hosts ", true);
  const auto compares = std::count(
      fileSystem.calls.begin(), fileSystem.calls.begin() + static_cast<std::ptrdiff_t>(firstWrite),
      "read back hosts");
  EXPECT_EQ(compares, 1);
  EXPECT_GT(fileSystem.indexOf("read back hosts"),
            fileSystem.indexOf("rename hosts.hostsclean-partial", true));
}

// With that one compare, a same-size edit made between a racy read and the
// open, which the times do not show, is found only once the journal of the
// text as read is on disk. A run stopped there leaves that journal beside a
// file that holds neither of its texts: the next run takes it for a file
// changed after an interrupted rewrite, as it would an edit made while the
// journal was written, and stops, touching neither; the journal keeps the
// text as read, and the file the edit.
TEST(BetweenTheSteps, AnEditBeforeTheOpenOfARacyReadLeavesAStoppedRunsJournalNamed) {
  FakeFileSystem clean;
  clean.coarseClock = true;
  clean.put(hostsPath, former);
  ASSERT_TRUE(succeeded(cleanHostsFile(clean, hostsPath, "com")));
  FakeFileSystem fileSystem;
  fileSystem.coarseClock = true;
  fileSystem.put(hostsPath, former);
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call == "open hosts") {
      fileSystem.editInPlace(hostsPath, 2, "H", false);
    }
  };
  fileSystem.killAt(clean.indexOf("read back hosts") + 1);
  cleanHostsFile(fileSystem, hostsPath, "com");
  fileSystem.startAgain();
  fileSystem.beforeCall = nullptr;
  const std::string edited = "# Hosts" + former.substr(7);
  ASSERT_EQ(fileSystem.contents(hostsPath), edited);
  const std::string journalBytes = fileSystem.contents(journalPath).value_or("");
  const auto kept = parseJournal(journalBytes);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->former == former);

  const CleanOutcome next = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(next.rewriteError);
  EXPECT_EQ(next.rewriteError.message(),
            "hosts changed after an interrupted rewrite, and may hold parts of its former and its "
            "new text; its former text is the last " +
                std::to_string(former.size()) +
                " bytes of hosts.hostsclean-journal; remove hosts.hostsclean-journal to keep the "
                "file as it is now");
  EXPECT_EQ(fileSystem.contents(hostsPath), edited);
  EXPECT_TRUE(parseJournal(fileSystem.contents(journalPath).value_or("")));
}

// A file emptied between the last look at it and the cut: the cut would
// grow it back with zeros, which only reading it back shows.
TEST(BetweenTheSteps, AFileEmptiedBeforeTheCutIsNoSuccess) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call.starts_with("truncate hosts ")) {
      fileSystem.cut(hostsPath, 0);
    }
  };
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            "hosts: the file changed while it was being rewritten; it may now hold parts of both "
            "texts; its former text is the last 70 bytes of hosts.hostsclean-journal; remove "
            "hosts.hostsclean-journal to keep the file as it is now");
  EXPECT_TRUE(parseJournal(fileSystem.contents(journalPath).value_or("")));
}

// A change time that moved alone, as overlayfs's copy-up on the first open
// for writing moves it, is no change.
TEST(BetweenTheSteps, AChangeTimeThatMovedAloneIsNoChange) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call == "open hosts") {
      fileSystem.editInPlace(hostsPath, 0, "#", true);
    }
  };
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  EXPECT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
  EXPECT_EQ(fileSystem.contents(hostsPath), newText);
}

// A stop left a torn file and its journal; then the lock fails.
struct LockCase {
  const char* name;
  FakeFileSystem::LockFailure failure;
  std::string error;  // empty: settled and cleaned
};

class LockFailureTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(LockFailureTest, NeverDecidesRecovery) {
  const std::string torn = newText.substr(0, 20) + former.substr(20);
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, torn);
  fileSystem.put(journalPath, wholeJournal(former, "hosts", 1, 0));
  fileSystem.lockFailure = GetParam().failure;
  fileSystem.failOn({"lock"});
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  if (GetParam().error.empty()) {
    ASSERT_TRUE(succeeded(outcome)) << outcome.rewriteError.message();
    EXPECT_EQ(fileSystem.contents(hostsPath), newText);
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  } else {
    ASSERT_TRUE(outcome.rewriteError);
    EXPECT_EQ(outcome.rewriteError.message(), GetParam().error);
    EXPECT_EQ(fileSystem.calls, std::vector<std::string>{"lock hosts"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Failures, LockFailureTest,
    ::testing::Values(LockCase{"NotSupported", FakeFileSystem::LockFailure::unsupported, ""},
                      LockCase{"Broken", FakeFileSystem::LockFailure::broken,
                               "lock hosts: injected failure"},
                      LockCase{"Busy", FakeFileSystem::LockFailure::busy,
                               "lock hosts: another process holds a lock on the file; gave up "
                               "waiting after 5 seconds"}),
    testing::CaseName());

// After a failed close, the put-back opens the path again: by then it may
// name another file, which must not get this file's former text.
TEST(BetweenTheSteps, APutBackNeverWritesAnotherFile) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.put(nativeFromAscii("other"), "theirs\n");
  fileSystem.failOn({"close", 1, 0, hostsPath});
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call == "close hosts") {
      fileSystem.alias(hostsPath, nativeFromAscii("other"));
    }
  };
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_THAT(outcome.rewriteError.message(),
              HasSubstr("putting the former content back failed too: hosts: the file changed "
                        "while it was being cleaned"));
  EXPECT_EQ(fileSystem.contents(nativeFromAscii("other")), "theirs\n");
  EXPECT_TRUE(parseJournal(fileSystem.contents(journalPath).value_or("")));
}

// Memory that runs out at any call: one entry that says so, and the next
// run settles what was left.
TEST(BetweenTheSteps, MemoryRunningOutAtAnyCallIsReportedAndSettled) {
  const std::string torn = newText.substr(0, 20) + former.substr(20);
  const std::string journal = wholeJournal(former, "hosts", 1, 0);
  FakeFileSystem clean;
  clean.put(hostsPath, torn);
  clean.put(journalPath, journal);
  ASSERT_TRUE(succeeded(cleanHostsFile(clean, hostsPath, "com")));
  testing::FailedPoints failedPoints;
  for (std::size_t call = 1; call <= clean.calls.size() && failedPoints.goOn(); ++call) {
    if (clean.calls[call - 1] == "release interrupts") {
      continue;  // a destructor's, which takes no memory
    }
    const std::string where =
        "at call " + std::to_string(call) + " (" + clean.calls[call - 1] + ")";
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, torn);
    fileSystem.put(journalPath, journal);
    fileSystem.beforeCall = [&](const std::string&) {
      if (fileSystem.calls.size() == call) {
        throw std::bad_alloc();
      }
    };
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_TRUE(outcome.rewriteError) << where;
    EXPECT_EQ(outcome.rewriteError.message(), "hosts: not enough memory to clean the file")
        << where;
    fileSystem.beforeCall = nullptr;
    ASSERT_TRUE(succeeded(cleanHostsFile(fileSystem, hostsPath, "com"))) << where;
    EXPECT_EQ(fileSystem.contents(hostsPath), newText) << where;
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath}) << where;
  }
}

}  // namespace
}  // namespace hostsclean
