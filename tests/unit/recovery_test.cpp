/*
 * Checks what a run does with a journal left behind by an interrupted rewrite. One test cuts and
 * damages a journal to see what the parser accepts. The table of cases pairs a file state with a
 * journal in a fake file system, runs the whole clean, and expects either the filtered text with
 * no journal left, or an error with both untouched. The last tests call the settling step alone,
 * make it fail, and refuse the lock.
 */
#include "recovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_name.h"
#include "checksum.h"
#include "clean_hosts.h"
#include "fake_file_system.h"
#include "journal.h"
#include "journal_store.h"
#include "line_filter.h"

namespace hostsclean {
namespace {

using ::testing::Contains;
using testing::FakeFileSystem;

const NativeString hostsPath = nativeFromAscii("hosts");
const NativeString besideJournal = nativeFromAscii("hosts.hostsclean-journal");
const std::string former =
    "# hosts\r\n0.0.0.0 ads.example.com\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n";

std::string filtered(std::string_view text) {
  StringSink sink;
  filterLines(text, "com", sink);
  return sink.text;
}

// Must stay below former: globals of one file are initialised in order, so it would otherwise
// filter an unbuilt string. Of the 80 bytes of former it keeps 28, the comment and the localhost
// line.
const std::string newText = filtered(former);

std::string journalOf(std::string_view formerText) {
  return journalHeaderText({formerText.size(), checksumOf(formerText), "/work/hosts"}) +
         std::string(formerText);
}

TEST(Journal, ParsesWholeAndRefusesEveryCutOrTornOne) {
  const std::string whole = journalOf(former);
  const auto journal = parseJournal(whole);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->former, former);
  EXPECT_EQ(journal->header.filePath, "/work/hosts");
  EXPECT_EQ(journal->header.formerLength, former.size());
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(parseJournal(std::string_view(whole).substr(0, length))) << length;
  }
  // A flipped bit need not be refused, as it may leave the former text as it was. What must not
  // happen is a journal that parses and yields another text.
  for (std::size_t offset = 0; offset < whole.size(); offset += 7) {
    std::string torn = whole;
    torn[offset] ^= 0x20;
    EXPECT_FALSE(parseJournal(torn) && parseJournal(torn)->former != former) << offset;
  }
}

enum class Settled { ToNewText, Refused };

struct RecoveryCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: the file is gone
  std::string journal;
  Settled outcome;
  bool inStateFolder = false;
};

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

// A run that finds a journal settles it, then cleans the file as usual; or,
// when someone else changed the file, touches neither.
TEST_P(RecoveryTest, SettlesTheJournalThenRuns) {
  const RecoveryCase& c = GetParam();
  FakeFileSystem fileSystem;
  const NativeString journalPath =
      c.inStateFolder ? journalPlaces(fileSystem, hostsPath)[1].path : besideJournal;
  if (c.file) {
    fileSystem.put(hostsPath, *c.file);
  }
  fileSystem.put(journalPath, c.journal);
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  EXPECT_FALSE(outcome.readError);
  if (c.outcome == Settled::ToNewText) {
    EXPECT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
    EXPECT_EQ(fileSystem.contents(hostsPath), newText);
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  } else {
    ASSERT_TRUE(outcome.rewriteError);
    EXPECT_EQ(outcome.rewriteError.message(),
              "hosts changed after an interrupted rewrite; its former text is kept in " +
                  toUtf8(journalPath));
    // Both sides are optional, so for a file that is gone this also checks that none was created.
    EXPECT_EQ(fileSystem.contents(hostsPath), c.file);
    EXPECT_EQ(fileSystem.contents(journalPath), c.journal);
  }
}

const std::string whole = journalOf(former);
// The first 20 bytes are new and the other 60 still former, as when the writes stopped partway.
const std::string torn = newText.substr(0, 20) + former.substr(20);
// All 28 new bytes are in place, but the former tail from byte 28 on is not yet cut off.
const std::string uncut = newText + former.substr(newText.size());
// The first 40 of 80 bytes: the file was already cut short, and putting the former text back
// stopped partway.
const std::string halfRestored = former.substr(0, 40);

// A cut journal is paired with an untouched file, since the first write waits for a whole journal.
// TornThenEdited differs from torn in byte 0 alone, an X that neither text has there, and that is
// enough to refuse.
INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"CutJournal", former, whole.substr(0, whole.size() - 5), Settled::ToNewText},
        RecoveryCase{"CutHeader", former, whole.substr(0, 30), Settled::ToNewText},
        RecoveryCase{"FileHoldsFormerText", former, whole, Settled::ToNewText},
        RecoveryCase{"FileHoldsNewText", newText, whole, Settled::ToNewText},
        RecoveryCase{"TornByTheWrites", torn, whole, Settled::ToNewText},
        RecoveryCase{"WrittenButNotCut", uncut, whole, Settled::ToNewText},
        RecoveryCase{"TornByTheWayBack", halfRestored, whole, Settled::ToNewText},
        RecoveryCase{"TornWithTheJournalInTheStateFolder", torn, whole, Settled::ToNewText, true},
        RecoveryCase{"EditedByHand", former + "1.2.3.4 mine\r\n", whole, Settled::Refused},
        RecoveryCase{"TornThenEdited", "X" + torn.substr(1), whole, Settled::Refused},
        RecoveryCase{"Gone", std::nullopt, whole, Settled::Refused},
        RecoveryCase{"GoneWithTheJournalInTheStateFolder", std::nullopt, whole, Settled::Refused,
                     true}),
    testing::CaseName());

TEST(Recovery, PutsBackTheFormerTextWithInterruptsHeld) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, torn);
  fileSystem.put(besideJournal, whole);
  // Called without the clean that follows in a full run, so the file ends as the former text, not
  // the filtered one.
  ASSERT_FALSE(settleInterruptedRewrite(fileSystem, hostsPath, "com"));
  EXPECT_EQ(fileSystem.contents(hostsPath), former);
  EXPECT_THAT(fileSystem.calls, Contains("hold interrupts"));
  EXPECT_THAT(fileSystem.calls, Contains("remove hosts.hostsclean-journal"));
}

TEST(Recovery, AFailedPutBackKeepsTheJournalAndSaysWhere) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, torn);
  fileSystem.put(besideJournal, whole);
  fileSystem.failOn({"open"});
  const Error err = settleInterruptedRewrite(fileSystem, hostsPath, "com");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "putting back the text of an interrupted rewrite: open hosts: injected failure; its "
            "former text is kept in hosts.hostsclean-journal");
  // With the file still torn, the journal holds the one full copy of the former text, so it must
  // stay byte for byte.
  EXPECT_EQ(fileSystem.contents(besideJournal), whole);
}

TEST(CleanHostsFile, ARunHeldByAnotherGivesUpWithoutTouchingAnything) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.failOn({"lock"});
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            "lock hosts: another run of hostsclean is rewriting the file; gave up waiting after 5 "
            "seconds");
  // The lock comes ahead of even the read, so a refused one leaves nothing to undo.
  EXPECT_EQ(fileSystem.calls, std::vector<std::string>{"lock hosts"});
}

}  // namespace
}  // namespace hostsclean
