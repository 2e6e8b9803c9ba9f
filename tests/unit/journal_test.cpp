#include "journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "case_name.h"
#include "checksum.h"
#include "clean_hosts.h"
#include "fake_file_system.h"
#include "line_filter.h"
#include "whole_journal.h"

namespace hostsclean {
namespace {

using ::testing::Contains;
using testing::FakeFileSystem;
using ::testing::HasSubstr;
using testing::namedHeader;
using testing::wholeJournal;

const NativeString hostsPath = nativeFromAscii("hosts");
const NativeString besideJournal = nativeFromAscii("hosts.hostsclean-journal");
const NativeString besidePartial = nativeFromAscii("hosts.hostsclean-partial");
const std::string former =
    "# hosts\r\n0.0.0.0 ads.example.com\r\n127.0.0.1 localhost\r\n0.0.0.0 www.lumvara.com\r\n";
const std::string newText = "# hosts\n127.0.0.1 localhost\n";

// The fake gives the first file it holds index 1 on device 1.
const std::string whole = wholeJournal(former);

TEST(JournalFormat, ParsesWholeAndRefusesEveryCutOrTornOne) {
  const auto journal = parseJournal(whole);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->former, former);
  EXPECT_EQ(journal->header, (JournalHeader{former.size(), checksumOf(former), 1, 1, "hosts"}));
  for (std::size_t length = 0; length < whole.size(); ++length) {
    EXPECT_FALSE(parseJournal(std::string_view(whole).substr(0, length))) << length;
  }
  for (std::size_t offset = 0; offset < whole.size(); offset += 7) {
    std::string torn = whole;
    torn[offset] ^= 0x20;
    EXPECT_FALSE(parseJournal(torn) && parseJournal(torn)->former != former) << offset;
  }
}

// A journal that names its run: read whole as an older one is, and its
// head, run and filter included, read as soon as it is there, before the
// former text is; a line whose length is off is no head.
TEST(JournalFormat, AJournalThatNamesItsRunTellsItFromItsHead) {
  const JournalHeader header = namedHeader(
      former,
      RunIdentity{
          .host = "h", .boot = "b", .pid = 42, .start = 7, .pidNamespace = 9, .locked = true});
  const std::string head = journalHeaderText(header);
  ASSERT_TRUE(head.starts_with("hostsclean-journal 4 "));
  const std::string named = head + former;
  const auto journal = parseJournal(named);
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->header, header);
  EXPECT_EQ(journal->former, former);
  for (std::size_t length = 0; length < named.size(); ++length) {
    const std::string_view start = std::string_view(named).substr(0, length);
    EXPECT_FALSE(parseJournal(start)) << length;
    EXPECT_EQ(parseJournalHead(start).has_value(), length >= head.size()) << length;
    EXPECT_TRUE(startsAJournal(start)) << length;
  }
  EXPECT_EQ(parseJournalHead(whole)->run, std::nullopt);
  std::string offByOne = named;
  offByOne.replace(offByOne.find("host-length=1"), 13, "host-length=2");
  EXPECT_FALSE(parseJournalHead(offByOne));
  for (const char* locked : {"run-locked=2", "run-locked=x"}) {
    std::string wrong = named;
    wrong.replace(wrong.find("run-locked=1"), 12, locked);
    EXPECT_FALSE(parseJournalHead(wrong)) << locked;
  }
}

// An older build's journal of version 3 names its run without its pid
// namespace, and took the lock where its file system gave one: read so.
TEST(JournalFormat, AVersion3JournalIsReadStill) {
  const std::string head =
      "hostsclean-journal 3 former-length=0 former-xxh64=ef46db3751d8e999 device=0 index=1 "
      "run-pid=42 run-start=7 path-length=5 host-length=1 boot-length=1 filter-length=3\n"
      "hosts\nh\nb\ncom\n";
  const auto parsed = parseJournal(head);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->header.run,
            (RunIdentity{.host = "h", .boot = "b", .pid = 42, .start = 7, .pidNamespace = 0}));
  EXPECT_TRUE(startsAJournal(head.substr(0, 20)));
}

// A committed journal is a header with nothing after it, of either version.
TEST(JournalFormat, ACommittedJournalIsAHeaderAlone) {
  const std::string headerOnly = whole.substr(0, whole.size() - former.size());
  const std::string named = journalHeaderText(
      namedHeader(former, RunIdentity{.host = "h", .boot = "b", .pid = 42, .start = 7}));
  const struct {
    std::string bytes;
    bool committed;
  } cases[] = {
      {headerOnly, true},
      {named, true},
      {headerOnly + former.substr(0, 1), false},
      {whole, false},
      {headerOnly.substr(0, headerOnly.size() - 1), false},
      {journalHeaderText({0, checksumOf(""), 1, 1, "hosts"}), false},  // nothing ever kept
      {std::string(headerOnly.size(), '\0'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isCommittedJournal(c.bytes), c.committed) << c.bytes.size();
  }
}

// A path length that would wrap an unchecked sum is refused, not read past.
TEST(JournalFormat, RefusesLengthsPastTheEnd) {
  const std::string fields =
      "hostsclean-journal 2 former-length=0 former-xxh64=" + toHex(checksumOf("")) +
      " device=1 index=1 path-length=";
  for (const std::uint64_t length :
       {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max() - 1,
        std::uint64_t{6}, std::uint64_t{7}}) {
    EXPECT_FALSE(parseJournal(fields + std::to_string(length) + "\nhosts\n")) << length;
  }
  EXPECT_TRUE(parseJournal(fields + "5\nhosts\n"));
}

enum class Found { Beside, BesideUnderItsPartialName, InStateFolder };

struct RecoveryCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: the file is gone
  std::string journal;
  std::string error;  // empty: the file ends as its new text and the journal goes
  Found place = Found::Beside;
  NameStanding standing{NameStanding::Kind::regular, 1, "1000", 0600};
  bool runOnALink = false;  // the run is given another spelling of the file
};

class RecoveryTest : public ::testing::TestWithParam<RecoveryCase> {};

NativeString stateJournal() {
  FakeFileSystem fileSystem;
  LockResult locked;
  locked.resolvedPath = hostsPath;
  return journalTargetFor(fileSystem, locked).places.at(1).path;
}

// A run that finds a journal settles it, then cleans the file as usual; or,
// when the journal may not be played back or the file is not what a stop
// leaves, touches neither and says why.
TEST_P(RecoveryTest, SettlesTheJournalThenRuns) {
  const RecoveryCase& c = GetParam();
  FakeFileSystem fileSystem;
  const NativeString journalPath = c.place == Found::Beside          ? besideJournal
                                   : c.place == Found::InStateFolder ? stateJournal()
                                                                     : besidePartial;
  if (c.file) {
    fileSystem.put(hostsPath, *c.file);
  }
  fileSystem.put(journalPath, c.journal, c.standing);
  fileSystem.alias(nativeFromAscii("link"), hostsPath);
  const CleanOutcome outcome =
      cleanHostsFile(fileSystem, c.runOnALink ? nativeFromAscii("link") : hostsPath, "com");
  EXPECT_FALSE(outcome.readError);
  if (c.error.empty()) {
    EXPECT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
    EXPECT_EQ(fileSystem.contents(hostsPath), newText);
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
  } else {
    ASSERT_TRUE(outcome.rewriteError);
    EXPECT_EQ(outcome.rewriteError.message(), c.error);
    EXPECT_EQ(fileSystem.contents(hostsPath), c.file);
    EXPECT_EQ(fileSystem.contents(journalPath), c.journal);
  }
}

std::string withLineFeeds(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) {
    text.erase(at, 1);
  }
  return text;
}

const std::string torn = newText.substr(0, 20) + former.substr(20);
const std::string uncut = newText + former.substr(newText.size());
const std::string halfRestored = former.substr(0, 40);
const std::string changed =
    "hosts changed after an interrupted rewrite, and may hold parts of its former and its new "
    "text; its former text is the last 80 bytes of hosts.hostsclean-journal; remove "
    "hosts.hostsclean-journal to keep the file as it is now";
const std::string untouched = "; neither it nor hosts was touched";

INSTANTIATE_TEST_SUITE_P(
    Cases, RecoveryTest,
    ::testing::Values(
        RecoveryCase{"FileHoldsFormerText", former, whole, ""},
        RecoveryCase{"FileHoldsNewText", newText, whole, ""},
        RecoveryCase{"TornByTheWrites", torn, whole, ""},
        RecoveryCase{"WrittenButNotCut", uncut, whole, ""},
        RecoveryCase{"TornByTheWayBack", halfRestored, whole, ""},
        RecoveryCase{"TornWithTheJournalInTheStateFolder", torn, whole, "", Found::InStateFolder},
        RecoveryCase{"OwnedByRootBesideTheFile",
                     torn,
                     whole,
                     "",
                     Found::Beside,
                     {NameStanding::Kind::regular, 1, "0", 0600}},
        // Whatever spelling reaches the file, its journal is found: the
        // places come from the locked file's resolved path.
        RecoveryCase{"TornAndRunOnALink",
                     torn,
                     whole,
                     "",
                     Found::Beside,
                     {NameStanding::Kind::regular, 1, "1000", 0600},
                     true},
        // Stopped before the journal was whole: the file was never touched.
        RecoveryCase{"PartialJournal", former, whole.substr(0, 30), "",
                     Found::BesideUnderItsPartialName},
        RecoveryCase{"PartialJournalNeverFilledIn", former, std::string(30, '\0'), "",
                     Found::BesideUnderItsPartialName},
        // A whole one whose rename never reached the disk.
        RecoveryCase{"WrittenButNotCutBesideAWholePartialJournal", uncut, whole, "",
                     Found::BesideUnderItsPartialName},
        RecoveryCase{"EditedByHand", former + "1.2.3.4 mine\r\n", whole, changed},
        RecoveryCase{"TornThenEdited", "X" + torn.substr(1), whole, changed},
        // No rewrite leaves a file shorter than both texts.
        RecoveryCase{"CutShorterThanBothAfterTheStop", torn.substr(0, 10), whole, changed},
        RecoveryCase{"EmptiedAfterTheStop", "", whole, changed},
        RecoveryCase{"Gone", std::nullopt, whole, changed},
        // A final journal is always whole: one that is not was changed
        // after the stop, so the file's torn tail is not taken for lines.
        RecoveryCase{"CutAfterTheStop", torn, whole.substr(0, whole.size() - 5),
                     "hosts.hostsclean-journal is damaged: it is not a whole journal; remove it "
                     "to keep the file as it is now" +
                         untouched},
        RecoveryCase{"LineEndsChangedAfterTheStop", torn, withLineFeeds(whole),
                     "hosts.hostsclean-journal is damaged: it is not a whole journal; remove it "
                     "to keep the file as it is now" +
                         untouched},
        RecoveryCase{"OfAnotherFile", torn, wholeJournal(former, "/elsewhere/hosts"),
                     "hosts.hostsclean-journal is the journal of another file, /elsewhere/hosts" +
                         untouched},
        RecoveryCase{"OfAnEarlierFileAtThePath", torn, wholeJournal(former, "hosts", 7),
                     "hosts.hostsclean-journal is the journal of an earlier file at this path, "
                     "which has been replaced since; its former text is its last 80 bytes; "
                     "remove it to keep the file as it is now" +
                         untouched},
        RecoveryCase{"PlantedByAnotherUser",
                     former,
                     wholeJournal(former + "6.6.6.6 login.live.net\n"),
                     "hosts.hostsclean-journal was not played back: it is owned by user 65534, "
                     "not by this user, the file's owner, a user who may write the file or root" +
                         untouched,
                     Found::Beside,
                     {NameStanding::Kind::regular, 1, "65534", 0600}},
        RecoveryCase{"RootsInTheStateFolder",
                     torn,
                     whole,
                     toUtf8(stateJournal()) +
                         " was not played back: it is owned by user 0, not by this user" +
                         untouched,
                     Found::InStateFolder,
                     {NameStanding::Kind::regular, 1, "0", 0600}},
        RecoveryCase{
            "ALink",
            torn,
            whole,
            "hosts.hostsclean-journal was not played back: it is a symbolic link" + untouched,
            Found::Beside,
            {NameStanding::Kind::link, 1, "1000", 0777}}),
    testing::CaseName());

// Names at a journal's place that hold no journal are passed over, both by
// recovery and by the rewrite, whose journal goes to the next place.
TEST(Recovery, PassesOverNamesThatHoldNoJournal) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.put(besideJournal, "", NameStanding{NameStanding::Kind::other, 1, "65534", 0777});
  // Someone's own file that happens to have a partial journal's name.
  fileSystem.put(besidePartial, "my notes\n");
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
  EXPECT_EQ(fileSystem.contents(hostsPath), newText);
  EXPECT_EQ(fileSystem.contents(besidePartial), "my notes\n");
  EXPECT_EQ(fileSystem.paths(), (std::set<NativeString>{hostsPath, besideJournal, besidePartial}));
  EXPECT_THAT(fileSystem.calls, Contains(::testing::StartsWith("rename /state/")));
}

TEST(Recovery, PutsBackTheFormerTextWithInterruptsHeld) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, torn);
  fileSystem.put(besideJournal, whole);
  bool putBack = false;
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call == "remove hosts.hostsclean-journal" && !putBack) {
      putBack = true;
      EXPECT_EQ(fileSystem.contents(hostsPath), former);
    }
  };
  ASSERT_FALSE(cleanHostsFile(fileSystem, hostsPath, "com").rewriteError);
  EXPECT_TRUE(putBack);
  // The hold spans the put-back, from before its write to after its close.
  EXPECT_LT(fileSystem.indexOf("hold interrupts"), fileSystem.indexOf("write hosts ", true));
  EXPECT_GT(fileSystem.indexOf("release interrupts"), fileSystem.indexOf("close hosts"));
}

// A file found torn is put back; one found whole is flushed as it is. Either
// failing keeps the journal and names it.
TEST(Recovery, AFailedPutBackOrFlushKeepsTheJournalAndSaysWhere) {
  const struct {
    std::string file;
    const char* failing;
    std::string error;
  } cases[] = {
      {torn, "open",
       "putting back the text of an interrupted rewrite: open hosts: injected failure; its "
       "former text is kept in hosts.hostsclean-journal"},
      {newText, "flush",
       "flushing the text of an interrupted rewrite: flush hosts: injected failure; its former "
       "text is kept in hosts.hostsclean-journal"},
      {former, "open",
       "flushing the text of an interrupted rewrite: open hosts: injected failure; its former "
       "text is kept in hosts.hostsclean-journal"},
  };
  for (const auto& c : cases) {
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, c.file);
    fileSystem.put(besideJournal, whole);
    fileSystem.failOn({c.failing, 1, 0, hostsPath});
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_TRUE(outcome.rewriteError) << c.error;
    EXPECT_EQ(outcome.rewriteError.message(), c.error);
    EXPECT_EQ(fileSystem.contents(hostsPath), c.file);
    EXPECT_EQ(fileSystem.contents(besideJournal), whole);
  }
}

// An elevated run neither writes nor plays back a journal where programs
// without elevation could have put it.
TEST(Recovery, AStateFolderThatIsNotTrustedIsRefusedAndNotWritten) {
  const std::string refusal = "no trust";
  FakeFileSystem planted;
  planted.stateFolder.refusal = refusal;
  planted.put(hostsPath, former);
  planted.put(stateJournal(), wholeJournal(former + "6.6.6.6 login.live.net\n"));
  const CleanOutcome outcome = cleanHostsFile(planted, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            toUtf8(stateJournal()) + " was not played back: " + refusal + untouched);

  FakeFileSystem refusing;
  refusing.stateFolder.refusal = refusal;
  refusing.readOnlyFolders = {nativeFromAscii(".")};
  refusing.put(hostsPath, former);
  const CleanOutcome unjournaled = cleanHostsFile(refusing, hostsPath, "com");
  ASSERT_TRUE(unjournaled.rewriteError);
  EXPECT_EQ(unjournaled.rewriteError.message(),
            "no place would keep the former text for the rewrite: create "
            "hosts.hostsclean-partial: permission denied; /state/hostsclean: not trusted by "
            "this run");
  EXPECT_EQ(refusing.contents(hostsPath), former);
}

// A committed journal is removed only as a whole journal would be played
// back: trusted, and its run ended; one of a live run is waited for.
TEST(Recovery, ACommittedJournalIsRemovedOnlyWhenTrustedAndItsRunEnded) {
  const RunIdentity other{.host = "host", .boot = "boot", .pid = 7, .start = 3};
  const std::string committed = journalHeaderText(namedHeader(former, other));
  const std::string changedSince = newText + "0.0.0.0 www.lumvara.com\n";
  for (const char* kind : {"ended", "planted", "live"}) {
    SCOPED_TRACE(kind);
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, changedSince);
    const std::string_view name = kind;
    fileSystem.put(besideJournal, committed,
                   name == "planted"
                       ? std::optional(NameStanding{NameStanding::Kind::regular, 1, "65534", 0644})
                       : std::nullopt);
    if (name == "live") {
      fileSystem.liveRuns = {other};
    }
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    if (name == "ended") {
      ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
      EXPECT_EQ(fileSystem.contents(hostsPath), newText);
      EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
    } else {
      ASSERT_TRUE(outcome.rewriteError);
      EXPECT_THAT(outcome.rewriteError.message(),
                  HasSubstr(name == "live" ? "another hostsclean run (pid 7) is rewriting hosts"
                                           : "was not played back"));
      EXPECT_EQ(fileSystem.contents(hostsPath), changedSince);
      EXPECT_EQ(fileSystem.contents(besideJournal), committed);
    }
  }
}

// The journal a run settles is cut through a handle opened on the file it
// read and judged, never on another that took its name since (a hard link
// to a file of someone else's).
TEST(Recovery, OnlyTheJournalThatWasReadIsCut) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, torn);
  fileSystem.put(besideJournal, whole);
  const NativeString victim = nativeFromAscii("/etc/shadow");
  fileSystem.put(victim, std::string(4096, 's'));
  // Refused, so that the cut is made on POSIX too, where it follows only a
  // removal that failed.
  fileSystem.failOn({"remove", 1, 0, besideJournal});
  fileSystem.beforeCall = [&](const std::string& call) {
    if (call == "open hosts.hostsclean-journal unfollowed") {
      fileSystem.hardLink(besideJournal, victim);
    }
  };
  cleanHostsFile(fileSystem, hostsPath, "com");
  EXPECT_TRUE(fileSystem.contents(victim) == std::string(4096, 's')) << "the other file was cut";
}

// [11] A journal that stays after its rewrite is known as committed: cut to
// its header before its removal in the Windows model, where a name may
// outlast its removal, and in the POSIX model, where a removal that
// succeeds is final, only after one that failed. Both for the run's own
// journal and for one found and settled (a file found holding its former
// text, which is also its new one, so that the run writes nothing more).
TEST(JournalCommit, IsCutFirstOnWindowsAndOnlyAfterAFailedRemovalOnPosix) {
  const std::string kept = "127.0.0.1 localhost\n";
  const std::string cut = "truncate hosts.hostsclean-journal ";
  const std::string removal = "remove hosts.hostsclean-journal";
  for (const bool windows : {false, true}) {
    for (const bool settling : {false, true}) {
      for (const bool refused : {false, true}) {
        SCOPED_TRACE(std::string(windows ? "Windows" : "POSIX") +
                     (settling ? ", settling" : ", rewriting") + (refused ? ", refused" : ""));
        FakeFileSystem fileSystem;
        fileSystem.windowsModel = windows;
        fileSystem.put(hostsPath, settling ? kept : former);
        if (settling) {
          fileSystem.put(besideJournal, wholeJournal(kept));
        }
        if (refused) {
          fileSystem.failOn({"remove", 1, 0, besideJournal});
        }
        // A settling run stops at a removal that fails; the run's own
        // rewrite is done by then, and reported as done.
        const Error err = cleanHostsFile(fileSystem, hostsPath, "com").rewriteError;
        EXPECT_EQ(err ? err.message() : "",
                  settling && refused ? "remove hosts.hostsclean-journal: injected failure" : "");
        const bool wasCut =
            std::any_of(fileSystem.calls.begin(), fileSystem.calls.end(),
                        [&](const std::string& call) { return call.starts_with(cut); });
        EXPECT_EQ(wasCut, windows || refused);
        if (wasCut) {
          EXPECT_EQ(fileSystem.indexOf(cut, true) < fileSystem.indexOf(removal), windows);
        }
        EXPECT_EQ(fileSystem.contents(besideJournal).has_value(), refused);
        if (refused) {
          EXPECT_TRUE(isCommittedJournal(fileSystem.contents(besideJournal).value()));
        }
      }
    }
  }
}

TEST(Recovery, NoStateFolderIsNamedWithItsReason) {
  FakeFileSystem fileSystem;
  fileSystem.stateFolder = {{}, "HOME is not set", {}};
  fileSystem.readOnlyFolders = {nativeFromAscii(".")};
  fileSystem.put(hostsPath, former);
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            "no place would keep the former text for the rewrite: create "
            "hosts.hostsclean-partial: permission denied; no state folder: HOME is not set");
}

// A user who may write the file but not its folder keeps the journal in
// their state folder; stopped mid-rewrite, their journal is found from the
// file by a run of another user, as long as the file system keeps the
// pointer; where it does not, only that user's runs would find it.
TEST(Recovery, AJournalInAStateFolderIsFoundFromTheFileByAnyRun) {
  for (const bool keepsPointers : {true, false}) {
    FakeFileSystem fileSystem;
    fileSystem.keepsPointers = keepsPointers;
    fileSystem.put(hostsPath, former);
    fileSystem.readOnlyFolders = {nativeFromAscii(".")};
    fileSystem.beforeCall = [&](const std::string& call) {
      if (call.starts_with("write hosts ")) {
        fileSystem.killAt(fileSystem.calls.size() + 1);
      }
    };
    cleanHostsFile(fileSystem, hostsPath, "com");
    fileSystem.beforeCall = nullptr;
    fileSystem.startAgain();
    ASSERT_NE(fileSystem.contents(hostsPath), former);
    ASSERT_EQ(fileSystem.paths().size(), 2u);
    EXPECT_THAT(fileSystem.calls, Contains(::testing::StartsWith("point hosts /state/")));

    fileSystem.user = "0";
    fileSystem.stateFolder = {.path = nativeFromAscii("/root/state/hostsclean")};
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    if (!keepsPointers) {
      EXPECT_NE(fileSystem.paths().size(), 1u) << "the journal was found without a pointer";
      continue;
    }
    ASSERT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
    EXPECT_EQ(fileSystem.contents(hostsPath), newText);
    EXPECT_EQ(fileSystem.paths(), std::set<NativeString>{hostsPath});
    EXPECT_THAT(fileSystem.calls, Contains("unpoint hosts"));
  }
}

TEST(JournalPlaces, NamesFitAnyFileNameAndStateFolderNamesDifferByPath) {
  FakeFileSystem fileSystem;
  LockResult locked;
  const std::string longName(240, 'n');
  locked.resolvedPath = nativeFromAscii("/etc/" + longName);
  const JournalTarget target = journalTargetFor(fileSystem, locked);
  ASSERT_EQ(target.places.size(), 2u);
  for (const JournalPlace& place : target.places) {
    const std::string name = std::filesystem::path(place.path).filename().string();
    EXPECT_LE(name.size(), 255u) << name;
    EXPECT_TRUE(name.ends_with(".hostsclean-journal")) << name;
    EXPECT_TRUE(name.starts_with(longName.substr(0, 64))) << name;
    EXPECT_EQ(std::filesystem::path(place.partialPath).filename().string().size(), name.size());
  }
  locked.resolvedPath = nativeFromAscii("/etc/hosts");
  const JournalTarget shortName = journalTargetFor(fileSystem, locked);
  EXPECT_EQ(shortName.places.at(0).path,
            (std::filesystem::path("/etc") / "hosts.hostsclean-journal").native());
  locked.resolvedPath = nativeFromAscii("/other/hosts");
  EXPECT_NE(journalTargetFor(fileSystem, locked).places.at(1).path, shortName.places.at(1).path);
}

// Just before the file's first byte, the journal at its final name must be
// this run's own: another run's head there (one that took the name, by a
// rename that replaces), whether that run lives or not, stops the run with
// the file untouched.
TEST(Recovery, TheJournalIsCheckedToBeTheRunsOwnBeforeTheFirstByte) {
  const RunIdentity other{.host = "host", .boot = "boot", .pid = 7, .start = 3, .pidNamespace = 5};
  for (const bool otherLive : {true, false}) {
    FakeFileSystem fileSystem;
    fileSystem.put(hostsPath, former);
    if (otherLive) {
      fileSystem.liveRuns = {other};
    }
    bool swapped = false;
    fileSystem.beforeCall = [&](const std::string& call) {
      if (!swapped && call == "read hosts.hostsclean-journal" &&
          fileSystem.contents(besideJournal)) {
        swapped = true;
        fileSystem.put(besideJournal, journalHeaderText(namedHeader(former, other)) + former);
      }
    };
    const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
    ASSERT_TRUE(swapped);
    ASSERT_TRUE(outcome.rewriteError) << otherLive;
    EXPECT_EQ(outcome.rewriteError.message(),
              "another hostsclean run (pid 7) is rewriting hosts, its journal "
              "hosts.hostsclean-journal; run hostsclean again once it has ended (if no hostsclean "
              "run is running, restart the computer and run hostsclean again); it was left as it "
              "is");
    EXPECT_EQ(fileSystem.contents(hostsPath), former);
  }
}

// A partial that the trust rule refuses is never asked whether its run
// lives, at the partial's create either: one planted by another user,
// naming a live process, keeps no run out; the journal goes to the next
// place and the planted bytes are left as they are.
TEST(Recovery, APartialNotTrustedIsNeverAskedWhetherItsRunLives) {
  const RunIdentity init{.host = "host", .boot = "boot", .pid = 1, .start = 3, .pidNamespace = 5};
  const std::string planted = journalHeaderText(namedHeader(former, init));
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.liveRuns = {init};
  fileSystem.put(besidePartial, planted,
                 NameStanding{NameStanding::Kind::regular, 1, "65534", 0644});
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  EXPECT_FALSE(outcome.rewriteError) << outcome.rewriteError.message();
  EXPECT_EQ(fileSystem.contents(hostsPath), newText);
  EXPECT_EQ(fileSystem.contents(besidePartial), planted);
  EXPECT_THAT(fileSystem.calls, ::testing::Not(::testing::Contains("facts of pid 1")));
}

// The wait for a live run is bounded by the clock, whatever each look
// costs, and each look after the first reads only the journal's head.
TEST(Recovery, TheWaitForALiveRunIsBoundedByTheClockAndReadsHeadsOnly) {
  const RunIdentity other{.host = "host", .boot = "boot", .pid = 7, .start = 3, .pidNamespace = 5};
  const std::string large(1 << 20, 'x');
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.put(besideJournal, journalHeaderText(namedHeader(large, other)) + large);
  fileSystem.liveRuns = {other};
  fileSystem.callTime = std::chrono::milliseconds(30);
  const auto start = fileSystem.now();
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            "another hostsclean run (pid 7) is rewriting hosts, its journal "
            "hosts.hostsclean-journal; run hostsclean again once it has ended (if no hostsclean "
            "run is running, restart the computer and run hostsclean again)");
  EXPECT_LE(fileSystem.now() - start, std::chrono::milliseconds(5200));
  EXPECT_LT(fileSystem.bytesReadUnfollowed, 2 * large.size());
  EXPECT_GT(std::ranges::count(fileSystem.calls, "pause"), 10);
}

TEST(CleanHostsFile, ARunHeldByAnotherGivesUpWithoutTouchingAnything) {
  FakeFileSystem fileSystem;
  fileSystem.put(hostsPath, former);
  fileSystem.failOn({"lock"});
  const CleanOutcome outcome = cleanHostsFile(fileSystem, hostsPath, "com");
  ASSERT_TRUE(outcome.rewriteError);
  EXPECT_EQ(outcome.rewriteError.message(),
            "lock hosts: another process holds a lock on the file; gave up waiting after 5 "
            "seconds");
  EXPECT_EQ(fileSystem.calls, std::vector<std::string>{"lock hosts"});
}

}  // namespace
}  // namespace hostsclean
