// Cuts the power at every call of a run, keeping what was flushed and a
// chosen part of what was only written, then boots: the next run must leave
// exactly the new text, with nothing beside it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>

#include "case_name.h"
#include "clean_hosts.h"
#include "fake_file_system.h"
#include "journal.h"
#include "line_filter.h"

namespace hostsclean {
namespace {

using testing::FakeFileSystem;

const NativeString hostsPath = nativeFromAscii("hosts");

std::string blockList(std::size_t size) {
  std::string text = "# block list\r\n127.0.0.1 localhost\r\n";
  for (int i = 0; text.size() < size; ++i) {
    text += "0.0.0.0 host" + std::to_string(i) + (i % 3 == 0 ? ".com\r\n" : ".net\n");
  }
  return text;
}

std::uint32_t powerCutSeed() {
  const char* seed = std::getenv("HOSTSCLEAN_POWER_CUT_SEED");
  return seed != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed, nullptr, 10)) : 20261216u;
}

struct KeepRule {
  const char* name;
  int randomRounds;  // 0: `keepAll` alone decides
  bool keepAll;
};

struct PowerCutCase {
  const char* name;
  std::string former;
  bool stateFolderOnly;  // the file's own folder refuses the journal
};

class PowerCutTest : public ::testing::TestWithParam<PowerCutCase> {};

// What a run may leave at any moment: the former text, the new text, or a
// torn file together with a whole journal of the former text.
void expectNothingLost(const std::map<NativeString, std::string>& disk, const std::string& former,
                       const std::string& newText, const std::string& where) {
  const auto file = disk.find(hostsPath);
  ASSERT_NE(file, disk.end()) << where;
  if (file->second == former || file->second == newText) {
    return;
  }
  bool journaled = false;
  for (const auto& [path, bytes] : disk) {
    const auto journal = parseJournal(bytes);
    journaled = journaled || (path != hostsPath && journal && journal->former == former);
  }
  EXPECT_TRUE(journaled) << where << ": torn file and no whole journal";
}

TEST_P(PowerCutTest, EveryCutIsRecoveredByTheNextRun) {
  const PowerCutCase& c = GetParam();
  StringSink expected;
  filterLines(c.former, "com", expected);
  const auto prepare = [&](FakeFileSystem& fileSystem) {
    fileSystem.put(hostsPath, c.former);
    if (c.stateFolderOnly) {
      fileSystem.readOnlyFolders = {nativeFromAscii(".")};
    }
  };
  FakeFileSystem clean;
  prepare(clean);
  ASSERT_FALSE(cleanHostsFile(clean, hostsPath, "com").rewriteError);
  const std::size_t callCount = clean.calls.size();

  const std::uint32_t seed = powerCutSeed();
  std::cout << "power cut seed " << seed << " (HOSTSCLEAN_POWER_CUT_SEED), " << callCount
            << " calls\n";
  std::mt19937 random(seed);
  std::size_t cuts = 0;
  for (std::size_t call = 1; call <= callCount; ++call) {
    for (const KeepRule rule :
         {KeepRule{"none", 0, false}, KeepRule{"all", 0, true}, KeepRule{"random", 3, false}}) {
      for (int round = 0; round < std::max(rule.randomRounds, 1); ++round) {
        const std::string where = "cut at call " + std::to_string(call) + " (" +
                                  std::string(clean.calls[call - 1]) + "), keeping " + rule.name;
        FakeFileSystem fileSystem;
        prepare(fileSystem);
        fileSystem.cutPowerAt(call, [&, rule] {
          return rule.randomRounds > 0 ? std::bernoulli_distribution(0.5)(random) : rule.keepAll;
        });
        cleanHostsFile(fileSystem, hostsPath, "com");
        ASSERT_TRUE(fileSystem.afterPowerCut) << where;
        expectNothingLost(*fileSystem.afterPowerCut, c.former, expected.text, where);

        // The file first, so that it keeps the identity its journal names.
        FakeFileSystem booted;
        booted.put(hostsPath, fileSystem.afterPowerCut->at(hostsPath));
        for (const auto& [path, bytes] : *fileSystem.afterPowerCut) {
          if (path != hostsPath) {
            booted.put(path, bytes);
          }
        }
        booted.readOnlyFolders = fileSystem.readOnlyFolders;
        const CleanOutcome outcome = cleanHostsFile(booted, hostsPath, "com");
        ASSERT_FALSE(outcome.rewriteError) << where << ": " << outcome.rewriteError.message();
        ASSERT_TRUE(booted.contents(hostsPath) == expected.text) << where;
        ASSERT_EQ(booted.paths(), std::set<NativeString>{hostsPath}) << where;
        ++cuts;
      }
    }
  }
  std::cout << cuts << " power cuts, all recovered\n";
}

INSTANTIATE_TEST_SUITE_P(
    Files, PowerCutTest,
    ::testing::Values(
        PowerCutCase{"SmallCrlf", "# hosts\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n",
                     false},
        PowerCutCase{"GrowsByALineFeed", "127.0.0.1 localhost", false},
        PowerCutCase{"BlockListOfSeveralWrites", blockList(std::size_t{3} << 20), false},
        PowerCutCase{"JournalInTheStateFolder", blockList(100000), true}),
    testing::CaseName());

}  // namespace
}  // namespace hostsclean
