#pragma once

// The journal of a rewrite: the former text of a file, kept on disk while
// the file changes in place, so that a run stopped at any moment can be
// settled by the next one. What makes a rewrite all or nothing is numbered
// once, under "Invariants" in docs/ARCHITECTURE.md, and marked [N] where
// the code keeps it.
//
// settleJournals() (recovery.h) settles what a stop left.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "journal_format.h"
#include "native_string.h"
#include "platform.h"

namespace hostsclean {

struct JournalPlace {
  NativeString path = {};         // the journal's final name
  NativeString partialPath = {};  // the name it is written under until it is whole
  bool inStateFolder = false;
  // Not empty: nothing is written here, and a journal found here is refused
  // for this reason.
  std::string refusal = {};
  // Known only from the file's pointer to it: another run's journal in its
  // user's state folder, settled here (by the rule for a journal beside the
  // file, since only whoever may write the file sets the pointer, in folders
  // its owner's alone) and never written.
  bool pointedTo = false;
};

// The file a run works on, from the locked handle, and where its journals
// go: worked out once a run, so that every spelling of the file finds them.
struct JournalTarget {
  NativeString resolvedPath;
  FileIdentity identity;
  Owner owner;
  std::vector<Owner> writers;         // whom the file's access list lets write it (Windows)
  std::optional<PosixAccess> access;  // who else may write it (POSIX)
  std::uint64_t volume = 0;           // 0: the index and path alone tell the file across boots
  bool locked = false;                // the run holds a lock the file system took
  Accounts accounts;
  std::vector<JournalPlace> places;  // in order of preference
  std::string noStateFolder;         // why the state folder is no place
  NativeString pointer;              // the journal pointer the file held as it was locked
};

JournalTarget journalTargetFor(FileSystem& fileSystem, const LockResult& locked);

// Whether a file's journal `pointer` is in the form this program's own rule
// writes for a journal in a state folder named `journalName`: an absolute
// path with no NUL, no longer than a path the system takes, ending in the
// state folder's own name and `journalName`. No other is followed: it would
// let whoever may set the pointer choose what a run opens and names.
bool isOwnPointer(const NativeString& pointer, const NativeString& journalName);

// Why a journal found at `place` must not be played back; empty when it may
// be: journalDistrust() (trust.h) for this place and file.
std::string distrustOf(const NameStanding& standing, const JournalPlace& place,
                       const JournalTarget& target);

struct JournalWrite {
  NativeString path = {};
  Error error = {};
  JournalHeader header = {};  // what it says of this run's rewrite
  std::uint64_t headerLength = 0;
  // Open from the journal's creation to its removal, which, like its
  // rename, goes through it (RewriteFile::renameTo, remove).
  std::unique_ptr<RewriteFile> file = {};
};

// Keeps `former` in a whole, durable journal at the first place that takes
// it, with the checksum its reader recorded (taken here where there is
// none), naming this run and the filter's `substring`. A place that fails
// is left without one; a place whose partial name another live run holds
// stops the run.
// A journal in the state folder is first pointed to from `file`, the file
// being rewritten, and the pointer flushed.
JournalWrite beginJournal(FileSystem& fileSystem, const JournalTarget& target,
                          const FileText& former, std::string_view substring, RewriteFile& file);

// Whether the journal at its final name is still the one this run wrote:
// another run that found no lock, or a program, may have taken the name.
Error confirmJournal(FileSystem& fileSystem, const JournalWrite& journal,
                     const NativeString& hostsFile);

// "another hostsclean run (pid N) is rewriting PATH, its journal JOURNAL;
// run hostsclean again once it has ended (...)": the pid alone could be a
// later process's, whose start matched within one tick of its clock, so the
// way out that always works comes with it.
std::string anotherRunIsRewriting(std::uint64_t pid, const NativeString& hostsFile,
                                  const NativeString& journalPath);

// What became of the run a trusted journal at one of `target`'s places
// names (judgeRun(), over what the platform tells now).
RunVerdict judgedRun(FileSystem& fileSystem, const RunIdentity& run, const JournalTarget& target);

// The stop, where no lock keeps runs apart, for the start of a journal at
// `journalPath` that names no run yet.
Error startNamingNoRun(const NativeString& journalPath, const NativeString& hostsFile);

// The stop for a journal at `journalPath` whose run `verdict` finds neither
// alive nor ended: it names the journal, the pid, why, and the way out.
Error undecidedRun(const NativeString& journalPath, const RunIdentity& run,
                   const RunVerdict& verdict, std::uint64_t formerLength,
                   const NativeString& hostsFile);

// What ending a journal left: the error of its removal or its close, and
// whether the journal may stay whole, its cut and its removal both refused
// (another program mapped a view of it past the retries).
struct JournalEnd {
  Error error = {};
  bool whole = false;
};

// Ends this run's rewrite, whose file is on disk with one of the journal's
// two texts: removes and closes the journal, marked committed first or,
// where a removal that succeeds is final (FileSystem::removalIsFinal), only
// where its removal failed.
JournalEnd commitJournal(JournalWrite& journal, bool removalIsFinal);

// "JOURNAL stays whole: ERROR; run hostsclean again before anything changes
// the file": the way out where a journal could not be marked committed.
std::string staysWhole(const NativeString& journalPath, const Error& error);

// Ends a rewrite that a stopped run left, once recovery has its file on disk:
// removes the journal by name, marked committed through `opened`
// (FileSystem::openUnfollowed; none where it could not be opened), its
// header being its first `headerLength` bytes, as commitJournal() above;
// where the cut and the removal both fail, the error says that the journal
// stays whole.
Error commitJournal(FileSystem& fileSystem, const NativeString& journalPath,
                    std::uint64_t headerLength, RewriteFile* opened);

}  // namespace hostsclean
