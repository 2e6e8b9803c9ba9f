// Cuts the power at every call of a run, keeping what was flushed and a
// chosen part of what was only written, then boots: the next run must leave
// exactly the new text, with nothing beside it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <vector>

#include "case_name.h"
#include "clean_hosts.h"
#include "failed_points.h"
#include "fake_file_system.h"
#include "journal.h"
#include "reference_filter.h"

namespace hostsclean {
namespace {

using testing::FakeFileSystem;

const NativeString hostsPath = nativeFromAscii("hosts");
const NativeString rootStateFolder = nativeFromAscii("/root/state/hostsclean");

std::string blockList(std::size_t size) {
  std::string text = "# block list\r\n127.0.0.1 localhost\r\n";
  for (int i = 0; text.size() < size; ++i) {
    text += "0.0.0.0 host" + std::to_string(i) + (i % 3 == 0 ? ".com\r\n" : ".net\n");
  }
  return text;
}

// From the clock unless given, so that each run tries other subsets; printed
// so that a failing one can be replayed.
std::uint32_t powerCutSeed() {
  const char* seed = std::getenv("HOSTSCLEAN_POWER_CUT_SEED");
  if (seed != nullptr) {
    return static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10));
  }
  return static_cast<std::uint32_t>(std::chrono::system_clock::now().time_since_epoch().count());
}

using Landing = FakeFileSystem::Landing;

struct KeepRule {
  const char* name;
  int rounds;
  std::vector<Landing> landings;  // one of them at random for each change
};

const std::vector<KeepRule> keepRules{
    {"none", 1, {Landing::lost}},
    {"all", 1, {Landing::kept}},
    {"a random part", 2, {Landing::lost, Landing::kept}},
    {"a random part, torn", 2, {Landing::lost, Landing::kept, Landing::torn}},
    {"a random part, some garbage", 1, {Landing::lost, Landing::kept, Landing::garbage}},
};

struct PowerCutCase {
  const char* name;
  std::string former;
  bool stateFolderOnly;  // the file's own folder refuses the journal
  bool windowsModel = false;
  // The run after the boot is another user's, with a state folder of its
  // own: only the file's pointer leads it to the journal.
  bool settledByAnotherUser = false;
};

class PowerCutTest : public ::testing::TestWithParam<PowerCutCase> {
 protected:
  void SetUp() override {
    const PowerCutCase& c = GetParam();
    newText = testing::referenceFilter(c.former, "com");
    seed = powerCutSeed();
    random.seed(seed);
    std::cout << "power cut seed " << seed << " (HOSTSCLEAN_POWER_CUT_SEED)\n";
  }

  // A machine holding the former text, prepared as the case asks.
  FakeFileSystem formerOnDisk() const {
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, GetParam().former);
    prepare(fileSystem);
    return fileSystem;
  }

  void prepare(FakeFileSystem& fileSystem) const {
    if (GetParam().stateFolderOnly) {
      fileSystem.readOnlyFolders = {nativeFromAscii(".")};
    }
    fileSystem.windowsModel = GetParam().windowsModel;
  }

  FakeFileSystem::Keep keeping(const KeepRule& rule) {
    return [this, &rule] {
      return rule.landings[std::uniform_int_distribution<std::size_t>(
          0, rule.landings.size() - 1)(random)];
    };
  }

  // The machine as it comes up again after the cut; the file first, so that
  // it keeps the index its journal names. On POSIX the disk may come back
  // under another device number; a Windows volume keeps its serial.
  FakeFileSystem boot(const FakeFileSystem& cut) const {
    FakeFileSystem booted;
    booted.device = GetParam().windowsModel ? cut.device : cut.device + 1;
    booted.put(hostsPath, cut.afterPowerCut->at(hostsPath));
    for (const auto& [path, bytes] : *cut.afterPowerCut) {
      if (path == hostsPath) {
        continue;
      }
      // Root's journals stay root's.
      std::optional<NameStanding> standing;
      if (path.starts_with(rootStateFolder)) {
        standing = {.kind = NameStanding::Kind::regular, .links = 1, .owner = "0", .mode = 0600};
      }
      booted.put(path, bytes, standing);
      booted.folders.insert(folderOf(path));
    }
    for (const auto& [path, pointer] : cut.pointersAfterPowerCut) {
      booted.setPointer(path, pointer);
    }
    prepare(booted);
    if (GetParam().settledByAnotherUser) {
      booted.user = "0";
      booted.stateFolder = {.path = rootStateFolder};
    }
    return booted;
  }

  // Whether the disk holds a torn file and a whole journal of the former
  // text; fails when it holds a torn file without one.
  bool tornAndJournaled(const std::map<NativeString, std::string>& disk, const std::string& where) {
    const auto file = disk.find(hostsPath);
    EXPECT_NE(file, disk.end()) << where;
    if (file == disk.end() || file->second == GetParam().former || file->second == newText) {
      return false;
    }
    bool journaled = false;
    bool finalName = false;
    for (const auto& [path, bytes] : disk) {
      const auto journal = parseJournal(bytes);
      if (path != hostsPath && journal && journal->former == GetParam().former) {
        journaled = true;
        finalName = finalName || path.ends_with(nativeFromAscii(".hostsclean-journal"));
      }
    }
    EXPECT_TRUE(journaled) << where << ": torn file and no whole journal";
    tornBesideAPartial += journaled && !finalName ? 1 : 0;
    return journaled;
  }

  // A run after a cut leaves the new text alone. Only bytes no rewrite
  // writes (garbage) may make it stop, keeping the journal and the file, or
  // stay beside it: under a journal's partial name they cannot be told from
  // anyone else's file, and are passed over (where that name was the only
  // place for a journal, the run stops, naming it).
  void expectSettled(FakeFileSystem& booted, const std::string& where, bool garbage) {
    // Garbage alone lets the run stop or pass a name over: only then is the
    // disk before it kept, to be compared with the disk after it.
    const std::map<NativeString, std::string> before =
        garbage ? diskOf(booted) : std::map<NativeString, std::string>{};
    const CleanOutcome outcome = cleanHostsFile(booted, hostsPath, "com");
    const auto says = [&](const char* text) {
      return outcome.rewriteError && outcome.rewriteError.message().find(text) != std::string::npos;
    };
    if (garbage && (says("changed after an interrupted rewrite") || says("file exists"))) {
      EXPECT_TRUE(diskOf(booted) == before) << where << ": the disk was changed";
      ++refusedAfterGarbage;
      return;
    }
    ASSERT_FALSE(outcome.rewriteError) << where << ": " << outcome.rewriteError.message();
    ASSERT_TRUE(booted.contents(hostsPath) == newText) << where;
    if (GetParam().settledByAnotherUser) {
      // A journal the file no longer points to, in the user's own state
      // folder, whose run ended with the file on disk (a cut undid its
      // removal), is left to that user's next run, which removes it.
      const FakeFileSystem usersOwn;
      booted.user = usersOwn.user;
      booted.stateFolder = usersOwn.stateFolder;
      const CleanOutcome usersRun = cleanHostsFile(booted, hostsPath, "com");
      ASSERT_FALSE(usersRun.rewriteError) << where << ": " << usersRun.rewriteError.message();
      ASSERT_TRUE(booted.contents(hostsPath) == newText) << where;
    }
    std::set<NativeString> passedOver;
    for (const NativeString& path : booted.paths()) {
      if (path != hostsPath && garbage && path.ends_with(nativeFromAscii(".hostsclean-partial")) &&
          before.contains(path) && booted.contents(path) == before.at(path)) {
        passedOver.insert(path);
      }
    }
    passedOverGarbage += passedOver.size();
    passedOver.insert(hostsPath);
    ASSERT_EQ(booted.paths(), passedOver) << where;
  }

  // What a reader of each path sees now.
  static std::map<NativeString, std::string> diskOf(const FakeFileSystem& fs) {
    std::map<NativeString, std::string> disk;
    for (const NativeString& path : fs.paths()) {
      disk[path] = *fs.contents(path);
    }
    return disk;
  }

  // Cuts the power again at every call of the run that settles `cut`, then
  // boots: a third run must leave the new text.
  void cutTheRecovery(const FakeFileSystem& cut, const std::string& where) {
    FakeFileSystem clean = boot(cut);
    cleanHostsFile(clean, hostsPath, "com");
    for (std::size_t call = 1; call <= clean.calls.size() && failedPoints.goOn(); ++call) {
      const std::string again = where + "; cut again at call " + std::to_string(call) + " (" +
                                clean.calls[call - 1] + ")";
      cutThenSettled(boot(cut), call, again);
      ++secondCuts;
    }
  }

  // Cuts the power at `call` of a run on `fileSystem`, keeping a random,
  // torn part of what was not flushed; what it leaves must be settled by the
  // run after the boot.
  void cutThenSettled(FakeFileSystem fileSystem, std::size_t call, const std::string& where) {
    fileSystem.cutPowerAt(call, keeping(keepRules[3]));
    cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_TRUE(fileSystem.afterPowerCut) << where;
    tornAndJournaled(*fileSystem.afterPowerCut, where);
    FakeFileSystem booted = boot(fileSystem);
    expectSettled(booted, where, false);
  }

  // Each cut again at every call of its recovery; a few suffice, since
  // every call of the recovery is cut.
  static constexpr std::size_t recoveriesCutAgain = 2;
  static constexpr int maxSweeps = 8;

  std::string newText;
  std::uint32_t seed = 0;
  std::mt19937 random;
  std::size_t tornCuts = 0;
  std::size_t secondCuts = 0;
  std::size_t refusedAfterGarbage = 0;
  std::size_t passedOverGarbage = 0;
  std::size_t tornBesideAPartial = 0;  // the journal's rename had not reached the disk
  testing::FailedPoints failedPoints;
};

// What a run may leave at any moment: the former text, the new text, or a
// torn file together with a whole journal of the former text; and the next
// run settles it, even when the power goes again while it puts the former
// text back.
TEST_P(PowerCutTest, EveryCutIsRecoveredByTheNextRun) {
  const PowerCutCase& c = GetParam();
  FakeFileSystem clean = formerOnDisk();
  ASSERT_FALSE(cleanHostsFile(clean, hostsPath, "com").rewriteError);
  std::size_t cuts = 0;
  // A torn file beside a whole partial journal comes only of what the
  // random rules keep: on the Windows model, sweeps are run again (with the
  // random numbers the seed goes on to give) until one has left it.
  const auto sweptEnough = [&](int sweeps) {
    return sweeps > 0 && (!c.windowsModel || tornBesideAPartial > 0 || sweeps == maxSweeps);
  };
  for (int sweeps = 0; !sweptEnough(sweeps); ++sweeps) {
    for (std::size_t call = 1; call <= clean.calls.size() && failedPoints.goOn(); ++call) {
      for (const KeepRule& rule : keepRules) {
        for (int round = 0; round < rule.rounds && failedPoints.goOn(); ++round) {
          const std::string where = "cut at call " + std::to_string(call) + " (" +
                                    clean.calls[call - 1] + "), keeping " + rule.name;
          FakeFileSystem fileSystem = formerOnDisk();
          fileSystem.cutPowerAt(call, keeping(rule));
          cleanHostsFile(fileSystem, hostsPath, "com");
          ASSERT_TRUE(fileSystem.afterPowerCut) << where;
          const bool torn = tornAndJournaled(*fileSystem.afterPowerCut, where);
          const bool garbage = rule.landings.back() == Landing::garbage;
          FakeFileSystem booted = boot(fileSystem);
          expectSettled(booted, where, garbage);
          if (torn && !garbage && ++tornCuts <= recoveriesCutAgain) {
            cutTheRecovery(fileSystem, where);
          }
          ++cuts;
        }
      }
    }
  }
  std::cout << cuts << " power cuts (" << tornCuts << " leaving a torn file; "
            << std::min(tornCuts, recoveriesCutAgain)
            << " of those cut again at every call of the recovery: " << secondCuts
            << " cuts), all recovered but " << refusedAfterGarbage
            << " that left garbage, refused with their journal kept, and " << passedOverGarbage
            << " that left garbage under a partial name, passed over\n";
  const auto writes = std::count_if(clean.calls.begin(), clean.calls.end(), [](const auto& call) {
    return call.starts_with("write hosts ");
  });
  if (writes > 1) {
    EXPECT_GT(tornCuts, 0u) << "no cut left a torn file to recover from";
  }
  if (c.windowsModel) {
    EXPECT_GT(tornBesideAPartial, 0u) << "no cut left a torn file beside a whole partial journal";
  }
}

// A run killed once it has written leaves bytes in the cache that may not
// be on disk; the run that settles it must put the file on disk before its
// journal goes, whichever of its calls the power then cuts.
TEST_P(PowerCutTest, AKilledRunsUnflushedBytesReachTheDiskBeforeItsJournalGoes) {
  FakeFileSystem clean = formerOnDisk();
  ASSERT_FALSE(cleanHostsFile(clean, hostsPath, "com").rewriteError);
  const auto killedThen = [&](std::size_t kill) {
    FakeFileSystem fileSystem = formerOnDisk();
    fileSystem.killAt(kill);
    cleanHostsFile(fileSystem, hostsPath, "com");
    fileSystem.startAgain();
    return fileSystem;
  };
  std::size_t cuts = 0;
  for (std::size_t kill = clean.indexOf("write hosts ", true) + 2;
       kill <= clean.calls.size() && failedPoints.goOn(); ++kill) {
    FakeFileSystem settling = killedThen(kill);
    const std::size_t killedCalls = settling.calls.size();
    cleanHostsFile(settling, hostsPath, "com");
    for (std::size_t call = killedCalls + 1; call <= settling.calls.size() && failedPoints.goOn();
         ++call) {
      const std::string where = "killed at call " + std::to_string(kill) + " (" +
                                clean.calls[kill - 1] + "), then cut at call " +
                                std::to_string(call) + " (" + settling.calls[call - 1] + ")";
      cutThenSettled(killedThen(kill), call, where);
      ++cuts;
    }
  }
  std::cout << cuts << " power cuts after a kill\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, PowerCutTest,
    ::testing::Values(
        PowerCutCase{"SmallCrlf", "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n",
                     false},
        PowerCutCase{"GrowsByALineFeed", "127.0.0.1 localhost", false},
        PowerCutCase{"BlockListOfSeveralWrites", blockList(std::size_t{3} << 20), false},
        // Made anew, with the folder that holds it.
        PowerCutCase{"JournalInTheStateFolder", blockList(100000), true},
        PowerCutCase{"JournalInTheStateFolderSettledByRoot", blockList(100000), true, false, true},
        PowerCutCase{"SmallCrlfOnWindows",
                     "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n", false, true},
        PowerCutCase{"BlockListOfSeveralWritesOnWindows", blockList(std::size_t{7} << 18), false,
                     true}),
    testing::CaseName());

}  // namespace
}  // namespace hostsclean
