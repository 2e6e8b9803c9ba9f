#include "journal.h"

#include <algorithm>
#include <filesystem>

#include "checksum.h"
#include "file_steps.h"
#include "trust.h"

namespace hostsclean {
namespace {

constexpr std::string_view journalSuffix = ".hostsclean-journal";
constexpr std::string_view partialSuffix = ".hostsclean-partial";
// The longest file name POSIX file systems and NTFS hold (bytes; UTF-16
// units), and how much of a longer one a journal's name keeps.
constexpr std::size_t maxNameLength = 255;
constexpr std::size_t keptNameLength = 64;

NativeString named(std::string_view suffix, const NativeString& stem) {
  return stem + nativeFromAscii(suffix);
}

JournalPlace placeIn(const std::filesystem::path& folder, const NativeString& stem,
                     bool inStateFolder, std::string refusal) {
  const std::filesystem::path base = folder / stem;
  return {.path = named(journalSuffix, base.native()),
          .partialPath = named(partialSuffix, base.native()),
          .inStateFolder = inStateFolder,
          .refusal = std::move(refusal)};
}

// The file's name, or where it is too long for a journal's name, its start
// and the hash of its resolved path.
NativeString stemFor(const NativeString& name, const std::string& hash, bool always) {
  if (!always && name.size() + journalSuffix.size() <= maxNameLength) {
    return name;
  }
  return name.substr(0, keptNameLength) + nativeFromAscii("-" + hash);
}

struct PlaceWrite {
  Error error = {};
  bool exists = false;                        // something stood at the partial name already
  bool renameFailed = false;                  // the final name may be another run's
  std::unique_ptr<RewriteFile> journal = {};  // open, at its final name
};

// The longest path the system's calls take, PATH_MAX less its NUL: a
// journal in a state folder whose path would be longer is no place, since
// the file could not point to it.
constexpr std::size_t longestPointer = 4095;
// The folder a state folder is made as, in the user's own.
constexpr std::string_view stateFolderName = "hostsclean";

// The place a file's journal pointer names: a journal's final name, whose
// partial name is beside it.
JournalPlace pointedPlace(const NativeString& pointer) {
  const NativeString stem = pointer.substr(0, pointer.size() - journalSuffix.size());
  return {.path = pointer, .partialPath = named(partialSuffix, stem), .pointedTo = true};
}

// [10] Where the journal goes to the state folder, the file points to it
// first, durably, so that a run of another user finds it; a file system
// that keeps no pointer leaves it to its own user's runs.
Error pointTo(RewriteFile& file, const JournalPlace& place) {
  const PointerSet pointer = file.pointToJournal(place.path);
  if (pointer.unsupported) {
    return {};
  }
  return pointer.error ? pointer.error : file.flush();
}

// [1] Writes a whole journal at `place`, on disk, and on POSIX its final
// name too (on Windows a whole journal under its partial name is played
// back all the same [2]). The journal stays open for its removal [11].
PlaceWrite writeJournalAt(FileSystem& fileSystem, const JournalPlace& place,
                          std::string_view header, std::string_view former) {
  const NativeString folder = folderOf(place.path);
  if (place.inStateFolder) {
    const FoldersMade folders = fileSystem.createFolders(folder);
    if (folders.error) {
      return {.error = folders.error};
    }
    // From the top new folder down, each into its parent.
    for (const NativeString& made : folders.made) {
      if (Error err = fileSystem.flushFolder(folderOf(made))) {
        return {.error = err};
      }
    }
  }
  OpenResult created = fileSystem.createNew(place.partialPath);
  if (created.error) {
    return {.error = created.error, .exists = created.exists};
  }
  RewriteFile& journal = *created.file;
  Error err = journal.writeAt(0, header);
  if (!err) {
    err = journal.writeAt(header.size(), former);
  }
  if (!err) {
    err = journal.flush();
  }
  bool renameFailed = false;
  if (!err) {
    err = journal.renameTo(place.path);
    renameFailed = static_cast<bool>(err);
  }
  if (!err) {
    err = fileSystem.flushFolder(folder);
  }
  if (err) {
    // Should this fail too, the next run removes a partial journal, or
    // finds a whole one and the file untouched.
    journal.remove();
    journal.close();
    return {.error = err, .renameFailed = renameFailed};
  }
  return {.journal = std::move(created.file)};
}

// As writeJournalAt, the file pointing to a journal in the state folder
// first. [12] Where the journal is not made, the pointer this run set goes
// again; one the file held already (a live run's, whose partial name this
// run then finds taken) stays.
PlaceWrite writeAt(FileSystem& fileSystem, const JournalPlace& place, std::string_view header,
                   std::string_view former, RewriteFile& file, const NativeString& pointedAlready) {
  if (place.inStateFolder) {
    if (Error err = pointTo(file, place)) {
      return {.error = err};
    }
  }
  PlaceWrite written = writeJournalAt(fileSystem, place, header, former);
  if (written.error && place.inStateFolder && pointedAlready != place.path) {
    file.dropJournalPointer();
  }
  return written;
}

}  // namespace

// [12]
bool isOwnPointer(const NativeString& pointer, const NativeString& journalName) {
  const std::filesystem::path path(pointer);
  return path.has_root_directory() && pointer.size() <= longestPointer &&
         pointer.find(NativeString::value_type{}) == NativeString::npos &&
         path.filename() == journalName &&
         path.parent_path().filename() == nativeFromAscii(stateFolderName);
}

JournalTarget journalTargetFor(FileSystem& fileSystem, const LockResult& locked) {
  JournalTarget target{
      .resolvedPath = locked.resolvedPath,
      .identity = locked.identity,
      .owner = locked.owner,
      .writers = locked.writers,
      .access = locked.access,
      .volume = locked.volume,
      .locked = locked.outcome == LockResult::Outcome::locked,
      .accounts = fileSystem.accounts(),
      .places = {},
      .noStateFolder = {},
      .pointer = locked.journalPointer,
  };
  const std::filesystem::path file(locked.resolvedPath);
  const NativeString name = file.filename().native();
  const std::string hash = toHex(checksumOf(toUtf8(locked.resolvedPath)));
  target.places.push_back(placeIn(file.parent_path(), stemFor(name, hash, false), false, {}));
  const NativeString inStateFolder = stemFor(name, hash, true);
  StateFolder state = fileSystem.userStateFolder();
  if (state.path.empty()) {
    target.noStateFolder = std::move(state.unusable);
  } else {
    target.places.push_back(placeIn(state.path, inStateFolder, true, std::move(state.refusal)));
  }
  // [12] Only a pointer this program's rule could have written is followed.
  const NativeString& pointer = locked.journalPointer;
  if (isOwnPointer(pointer, named(journalSuffix, inStateFolder)) &&
      std::ranges::none_of(target.places,
                           [&](const JournalPlace& place) { return place.path == pointer; })) {
    target.places.push_back(pointedPlace(pointer));
  }
  return target;
}

// [4]
std::string distrustOf(const NameStanding& standing, const JournalPlace& place,
                       const JournalTarget& target) {
  return journalDistrust(standing, {.accounts = target.accounts,
                                    .fileOwner = target.owner,
                                    .fileWriters = target.writers,
                                    .fileAccess = target.access,
                                    .inStateFolder = place.inStateFolder,
                                    .pointedTo = place.pointedTo,
                                    .placeRefusal = place.refusal});
}

std::string anotherRunIsRewriting(std::uint64_t pid, const NativeString& hostsFile,
                                  const NativeString& journalPath) {
  return "another hostsclean run (pid " + std::to_string(pid) + ") is rewriting " +
         toUtf8(hostsFile) + ", its journal " + toUtf8(journalPath) +
         "; run hostsclean again once it has ended (if no hostsclean run is running, restart the "
         "computer and run hostsclean again)";
}

// [9]
RunVerdict judgedRun(FileSystem& fileSystem, const RunIdentity& run, const JournalTarget& target) {
  return judgeRun(run, fileSystem.factsOf(run), target.locked);
}

// [9] A run that may still be writing, or that no one can tell: never the
// pid alone, but the journal, why, and what the user can do.
Error undecidedRun(const NativeString& journalPath, const RunIdentity& run,
                   const RunVerdict& verdict, std::uint64_t formerLength,
                   const NativeString& hostsFile) {
  std::string why;
  if (verdict.state == RunState::damaged) {
    why = "is damaged: " + verdict.reason + "; " + keptUntilRemoved(journalPath, formerLength);
  } else {
    why = "is the journal of a hostsclean run" +
          (verdict.host.empty() ? "" : " on host " + verdict.host) + " (pid " +
          std::to_string(run.pid) + "), which may still be rewriting the file: " + verdict.reason +
          "; " + verdict.wayOut;
  }
  return Error(toUtf8(journalPath) + " " + why + "; neither it nor " + toUtf8(hostsFile) +
               " was touched");
}

// [9]
Error startNamingNoRun(const NativeString& journalPath, const NativeString& hostsFile) {
  return Error(toUtf8(journalPath) +
               " holds the start of a journal that names no run yet: another hostsclean run may "
               "be starting to rewrite the file, and the file system takes no lock; if no "
               "hostsclean run is running, remove it (no rewrite began from it); neither it nor " +
               toUtf8(hostsFile) + " was touched");
}

namespace {

// [9] Where this run's exclusive create met a name taken: the stop, when a
// trusted journal's head stands there whose run may still be writing, or
// that no one can tell; none when that run has ended, or the name holds
// anything else (the trust rule is asked first [4]).
Error runInTheWay(FileSystem& fileSystem, const JournalPlace& place, const NativeString& name,
                  const JournalTarget& target) {
  const GuardedRead found = fileSystem.readHeadUnfollowed(name);
  if (found.error || found.standing.kind != NameStanding::Kind::regular ||
      !distrustOf(found.standing, place, target).empty()) {
    return {};
  }
  const std::optional<JournalHeader> head = parseJournalHead(found.content.view());
  if (!head && !target.locked && startsAJournal(found.content.view())) {
    return startNamingNoRun(name, target.resolvedPath);
  }
  if (!head || !head->run) {
    return {};
  }
  const RunVerdict verdict = judgedRun(fileSystem, *head->run, target);
  switch (verdict.state) {
    case RunState::ended:
      return {};
    case RunState::alive:
      return Error(anotherRunIsRewriting(head->run->pid, target.resolvedPath, name));
    case RunState::elsewhere:
    case RunState::cannotTell:
    case RunState::damaged:
      break;
  }
  return undecidedRun(name, *head->run, verdict, head->formerLength, target.resolvedPath);
}

}  // namespace

// [1]
JournalWrite beginJournal(FileSystem& fileSystem, const JournalTarget& target,
                          const FileText& formerText, std::string_view substring,
                          RewriteFile& file) {
  const std::string_view former = formerText.view();
  const std::optional<std::uint64_t> recorded = formerText.checksum();
  RunIdentity run = fileSystem.thisRun();
  run.locked = target.locked;
  // [9] A run that cannot name itself, which no other could tell from a
  // stopped one, rewrites only under a lock: the one a later run holds is
  // then proof that it has ended.
  if (run.start == 0 && !target.locked) {
    return {.error = Error(toUtf8(target.resolvedPath) +
                           ": this run cannot read its own start (is /proc mounted?), and the "
                           "file system takes no lock, so no other run could tell it from a "
                           "stopped one; it was left as it is")};
  }
  const JournalHeader header{
      .formerLength = former.size(),
      .formerChecksum = recorded ? *recorded : checksumOf(former),
      .device = target.volume,
      .index = target.identity.index,
      .filePath = toUtf8(target.resolvedPath),
      .run = run,
      .filter = std::string(substring),
  };
  const std::string headerText = journalHeaderText(header);
  std::string failures;
  const auto fail = [&](const std::string& why) {
    failures.append(failures.empty() ? "" : "; ").append(why);
  };
  for (const JournalPlace& place : target.places) {
    if (place.pointedTo) {
      continue;
    }
    if (!place.refusal.empty()) {
      fail(toUtf8(folderOf(place.path)) + ": not trusted by this run");
      continue;
    }
    // [12] Checked before the file points there.
    if (place.inStateFolder && place.path.size() > longestPointer) {
      fail(toUtf8(folderOf(place.path)) +
           ": too deep for a journal the file points to: its path "
           "would be " +
           std::to_string(place.path.size()) + " bytes, over " + std::to_string(longestPointer));
      continue;
    }
    PlaceWrite written = writeAt(fileSystem, place, headerText, former, file, target.pointer);
    if (!written.error) {
      return {.path = place.path,
              .header = header,
              .headerLength = headerText.size(),
              .file = std::move(written.journal)};
    }
    // [9] Two runs that no lock keeps apart meet at the partial's exclusive
    // create, or at the rename onto the final name: the later one stops
    // there, and never goes on to another place.
    if (written.exists || written.renameFailed) {
      const NativeString& taken = written.exists ? place.partialPath : place.path;
      if (Error inTheWay = runInTheWay(fileSystem, place, taken, target)) {
        return {.error = inTheWay};
      }
    }
    fail(written.error.message());
  }
  if (!target.noStateFolder.empty()) {
    fail("no state folder: " + target.noStateFolder);
  }
  return {.error = Error("no place would keep the former text for the rewrite: " + failures)};
}

// [9]
Error confirmJournal(FileSystem& fileSystem, const JournalWrite& journal,
                     const NativeString& hostsFile) {
  const GuardedRead found = fileSystem.readHeadUnfollowed(journal.path);
  if (found.error) {
    // Whoever's it is, it is left to the next run, with the file untouched.
    return Error(found.error.message() + "; " + toUtf8(hostsFile) + " was left as it is");
  }
  const std::optional<JournalHeader> head = parseJournalHead(found.content.view());
  if (head && *head == journal.header) {
    return {};
  }
  const bool another = head && head->run;
  return Error((another ? anotherRunIsRewriting(head->run->pid, hostsFile, journal.path)
                        : "another program took the journal's name, " + toUtf8(journal.path) +
                              ", while it was written for " + toUtf8(hostsFile)) +
               "; it was left as it is");
}

// What the two ends of a journal (this run's, one a stopped run left) did.
struct CutAndRemoval {
  Error cut;
  Error removed;
  // Both refused (a view another program mapped refuses both): the journal
  // stays whole.
  bool whole() const { return cut && removed; }
  Error bothErrors() const { return Error(cut.message() + "; " + removed.message()); }
};

// [11] Cut to its header, so that a journal that stays (its removal
// refused, or undone by a power cut) tells the next run that the file needs
// nothing of it: where a removal that succeeds is final (POSIX), only after
// one that failed, which spares every good run a call; elsewhere first,
// since a name may outlast its removal. A cut that fails with a removal
// that lands leaves nothing to mark.
template <typename Cut, typename Remove>
CutAndRemoval cutAndRemove(bool removalIsFinal, Cut cut, Remove remove) {
  CutAndRemoval done;
  if (!removalIsFinal) {
    done.cut = cut();
  }
  done.removed = remove();
  if (done.removed && removalIsFinal) {
    done.cut = cut();
  }
  return done;
}

JournalEnd commitJournal(JournalWrite& journal, bool removalIsFinal) {
  RewriteFile& file = *journal.file;
  CutAndRemoval done = cutAndRemove(
      removalIsFinal, [&] { return file.truncate(journal.headerLength); },
      [&] { return file.remove(); });
  Error closed = file.close();
  if (done.whole()) {
    return {.error = done.bothErrors(), .whole = true};
  }
  return {.error = firstError(std::move(done.removed), std::move(closed))};
}

std::string staysWhole(const NativeString& journalPath, const Error& error) {
  return toUtf8(journalPath) + " stays whole: " + error.message() +
         "; run hostsclean again before anything changes the file";
}

// [11] Through a handle of its own, which no link leads astray, so that a
// journal whose removal by name another program's hold refuses is still
// known as committed. A handle cut before the removal is closed before it:
// where a removal leaves the name pending until the last handle on the file
// goes, this run's own must not be that handle.
Error commitJournal(FileSystem& fileSystem, const NativeString& journalPath,
                    std::uint64_t headerLength, RewriteFile* opened) {
  const bool removalIsFinal = fileSystem.removalIsFinal();
  const auto cut = [&] {
    if (opened == nullptr) {
      return Error();
    }
    Error cutError = opened->truncate(headerLength);
    if (!removalIsFinal) {
      opened->close();
    }
    return cutError;
  };
  CutAndRemoval done =
      cutAndRemove(removalIsFinal, cut, [&] { return fileSystem.removeFile(journalPath); });
  if (opened && removalIsFinal) {
    opened->close();
  }
  if (done.whole()) {
    return Error("the interrupted rewrite is settled, but " +
                 staysWhole(journalPath, done.bothErrors()));
  }
  return std::move(done.removed);
}

}  // namespace hostsclean
