#include "recovery.h"

#include <algorithm>
#include <optional>

#include "file_steps.h"
#include "journal_format.h"
#include "line_filter.h"

namespace hostsclean {
namespace {

// Between two passes over the journals' names, while another run is
// rewriting the file.
constexpr std::chrono::milliseconds livePause{20};

std::string keptIn(const NativeString& journalPath) {
  return "its former text is kept in " + toUtf8(journalPath);
}

Error changedAfterInterruptedRewrite(const NativeString& hostsFile, const NativeString& journalPath,
                                     std::uint64_t formerLength) {
  return Error(toUtf8(hostsFile) +
               " changed after an interrupted rewrite, and may hold parts of its former and its "
               "new text; " +
               keptUntilRemoved(journalPath, formerLength));
}

Error leftAlone(const NativeString& journalPath, const std::string& why,
                const NativeString& hostsFile) {
  return Error(toUtf8(journalPath) + " " + why + "; neither it nor " + toUtf8(hostsFile) +
               " was touched");
}

// Whether `file` is what a rewrite from `former` to `newText` in place, from
// offset 0, or the way back, can leave when it stops (the way back may
// itself be stopped): each byte the former or the new byte at its offset.
// Past the shorter text's end a byte may also be zero: a file whose growth,
// by either way, reached the disk before the bytes that filled it.
bool isMixOf(std::string_view file, std::string_view former, std::string_view newText) {
  const std::size_t shorter = std::min(former.size(), newText.size());
  if (file.size() < shorter || file.size() > std::max(former.size(), newText.size())) {
    return false;
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    const bool fromFormer = i < former.size() && file[i] == former[i];
    const bool fromNew = i < newText.size() && file[i] == newText[i];
    const bool unfilled = i >= shorter && file[i] == '\0';
    if (!fromFormer && !fromNew && !unfilled) {
      return false;
    }
  }
  return true;
}

// Puts `former` back over a torn file or, given none, flushes the file as
// it was found: a killed run may have left its bytes in the cache alone.
// [3] Either way the file is on disk before its journal goes.
Error settleOnDisk(FileSystem& fileSystem, const NativeString& hostsFile, const ReadResult& file,
                   const Journal& journal, bool putBack, const NativeString& journalPath) {
  const auto interruptsHeld = fileSystem.holdInterrupts();  // [7]
  const std::uint64_t formerLength = journal.former.size();
  SameFile opened = openSameFile(fileSystem, hostsFile, file.identity, file.content.view(),
                                 file.racy, OpenFor::putBack);
  if (opened.changed) {
    return changedAfterInterruptedRewrite(hostsFile, journalPath, formerLength);
  }
  Error err = opened.error;
  bool changed = false;
  if (!err && putBack) {
    // [5] The same checks as the rewrite's own.
    GuardedOutcome put = writeGuarded(*opened.file, opened.identity,
                                      {.bytes = file.content.view(), .racy = file.racy},
                                      writingOf(*opened.file, journal.former, {}));
    err = std::move(put.error);
    changed = put.changed;
  } else if (!err) {
    err = opened.file->flush();
  }
  if (opened.file) {
    err = firstError(std::move(err), opened.file->close());
  }
  if (changed) {
    return changedUnderTheWrite(
        toUtf8(hostsFile) +
            " changed while the former text of an interrupted rewrite was being put back",
        journalPath, formerLength);
  }
  if (err) {
    return Error(std::string(putBack ? "putting back" : "flushing") +
                 " the text of an interrupted rewrite: " + err.message() + "; " +
                 keptIn(journalPath));
  }
  return {};
}

// Brings the file, on disk, to its former or its new text, or says why it
// must not.
Error settleFile(FileSystem& fileSystem, const NativeString& hostsFile, const JournalTarget& target,
                 const Journal& journal, const NativeString& journalPath,
                 std::string_view substring) {
  const std::uint64_t formerLength = journal.former.size();
  const ReadResult file = fileSystem.readFile(hostsFile);
  if (file.missing || (!file.error && !isSameFile(file.identity, target.identity))) {
    return changedAfterInterruptedRewrite(hostsFile, journalPath, formerLength);
  }
  if (file.error) {
    return Error(file.error.message() + "; the former text of an interrupted rewrite is kept in " +
                 toUtf8(journalPath));
  }
  if (file.content.view() == journal.former) {
    return settleOnDisk(fileSystem, hostsFile, file, journal, false, journalPath);
  }
  // [8] The new text is the former one filtered with the substring its run
  // used, which a journal of version 2 does not record.
  StringSink newText;
  filterLines(journal.former, journal.header.filter.value_or(std::string(substring)), newText);
  if (file.content.view() == newText.text) {
    return settleOnDisk(fileSystem, hostsFile, file, journal, false, journalPath);
  }
  if (!isMixOf(file.content.view(), journal.former, newText.text)) {
    return changedAfterInterruptedRewrite(hostsFile, journalPath, formerLength);
  }
  return settleOnDisk(fileSystem, hostsFile, file, journal, true, journalPath);
}

// [12] A stop over a journal the file points to names the pointer too, and
// how to take it off: a pointer any writer of the file may have set.
Error pointedStop(const std::string& stop, const NativeString& hostsFile) {
  return Error(stop + "; " + toUtf8(hostsFile) + " points to it (its attribute " +
               std::string(journalPointerAttribute) + "), and " + pointerRemoval(hostsFile) +
               " takes the pointer off");
}

// [9] A journal whose run is alive on this host, left to it.
struct LiveRun {
  RunIdentity run;
  NativeString journalPath;
};

struct NameSettled {
  Error error = {};
  std::optional<LiveRun> live = std::nullopt;
  bool pointed = false;  // [12] at a journal the file points to
};

// Why the journal is not this file's: another file's, or an earlier file's
// at the same path; empty when it is.
std::string otherFileOf(const JournalHeader& header, const JournalTarget& target) {
  if (!isSamePath(header.filePath, target.resolvedPath)) {
    return "is the journal of another file, " + header.filePath;
  }
  if (header.index != target.identity.index ||
      (target.volume != 0 && header.device != target.volume)) {
    return "is the journal of an earlier file at this path, which has been replaced since; its "
           "former text is its last " +
           std::to_string(header.formerLength) + " bytes; remove it to keep the file as it is now";
  }
  return {};
}

// Settles the journal under one name of a place, the final or the partial
// one; nothing there, or a name that holds no journal (a folder, a FIFO, a
// device, a name too long), is no error.
NameSettled settleName(FileSystem& fileSystem, const NativeString& hostsFile,
                       const JournalTarget& target, const JournalPlace& place,
                       const NativeString& journalPath, std::string_view substring) {
  const GuardedRead found = fileSystem.readUnfollowed(journalPath);
  using Kind = NameStanding::Kind;
  if (found.standing.kind == Kind::missing || found.standing.kind == Kind::other) {
    return {};
  }
  // Trust is judged on what could be read: of a name that could not be
  // opened, and whose owner nothing told (another program held it), the
  // error is the reason.
  const std::string distrust =
      found.error && found.standing.owner.empty() ? "" : distrustOf(found.standing, place, target);
  const std::string_view bytes = found.content.view();
  const std::optional<JournalHeader> head = found.error ? std::nullopt : parseJournalHead(bytes);
  // [9] Only a trusted journal is asked whether its run lives [4].
  if (distrust.empty() && head && head->run) {
    const RunVerdict verdict = judgedRun(fileSystem, *head->run, target);
    if (verdict.state == RunState::alive) {
      return {.live = LiveRun{.run = *head->run, .journalPath = journalPath}};
    }
    if (verdict.state != RunState::ended) {
      return {.error =
                  undecidedRun(journalPath, *head->run, verdict, head->formerLength, hostsFile)};
    }
  }
  // [11] Its run ended with the file on disk, and the removal did not land.
  // Should it stay again, it is still no journal that any run needs.
  if (distrust.empty() && !found.error && isCommittedJournal(bytes)) {
    fileSystem.removeFile(journalPath);
    return {};
  }
  const std::optional<Journal> journal = head ? parseJournal(bytes) : std::nullopt;
  if (journalPath == place.partialPath && !journal) {
    // [2] Stopped before it was whole, so before the file was touched.
    // Bytes of anyone else's are passed over.
    if (!found.error && distrust.empty() && startsAJournal(bytes)) {
      // [9] A start without a whole head names no run yet: it may be
      // another run's first moment, which only a lock rules out.
      if (!head && !target.locked) {
        return {.error = startNamingNoRun(journalPath, hostsFile)};
      }
      fileSystem.removeFile(journalPath);
    }
    return {};
  }
  // [4]
  if (!distrust.empty()) {
    return {.error = leftAlone(journalPath, "was not played back: " + distrust, hostsFile)};
  }
  if (found.error) {
    return {.error = Error(found.error.message() +
                           "; an interrupted rewrite may have left its former text in " +
                           toUtf8(journalPath))};
  }
  if (!journal) {
    return {.error = leftAlone(
                journalPath,
                "is damaged: it is not a whole journal; remove it to keep the file as it is now",
                hostsFile)};
  }
  if (const std::string other = otherFileOf(journal->header, target); !other.empty()) {
    if (target.identity == FileIdentity{}) {
      return {.error = changedAfterInterruptedRewrite(hostsFile, journalPath,
                                                      journal->header.formerLength)};
    }
    return {.error = leftAlone(journalPath, other, hostsFile)};
  }
  // [11] Open from here to its removal, so that it can be marked committed
  // whoever holds it later; only the file that was read and judged is cut.
  // One that cannot be opened so (another program keeps writers out) is
  // settled all the same: a torn file gets its former text back first.
  const OpenResult held = fileSystem.openUnfollowed(journalPath);
  const bool sameFile = held.file && held.identity.device == found.identity.device &&
                        held.identity.index == found.identity.index;
  if (Error err = settleFile(fileSystem, hostsFile, target, *journal, journalPath, substring)) {
    return {.error = err};
  }
  return {.error = commitJournal(fileSystem, journalPath, bytes.size() - journal->former.size(),
                                 sameFile ? held.file.get() : nullptr)};
}

// One pass over every name of every place, up to a journal whose run is
// alive.
NameSettled settleEachName(FileSystem& fileSystem, const NativeString& hostsFile,
                           const JournalTarget& target, std::string_view substring) {
  for (const JournalPlace& place : target.places) {
    for (const NativeString& name : {place.path, place.partialPath}) {
      // Nothing more is settled while another run is writing: an older
      // journal elsewhere would judge that run's text as a change.
      NameSettled settled = settleName(fileSystem, hostsFile, target, place, name, substring);
      if (settled.error || settled.live) {
        settled.pointed = place.pointedTo;
        return settled;
      }
    }
  }
  return {};
}

// Whether the journal's head at its name still names the live run: its
// head alone is read, however long the journal.
bool stillLive(FileSystem& fileSystem, const JournalTarget& target, const LiveRun& live) {
  const GuardedRead found = fileSystem.readHeadUnfollowed(live.journalPath);
  const std::optional<JournalHeader> head =
      found.error ? std::nullopt : parseJournalHead(found.content.view());
  return head && head->run == live.run &&
         judgedRun(fileSystem, live.run, target).state == RunState::alive;
}

}  // namespace

Error settleJournals(FileSystem& fileSystem, const NativeString& hostsFile,
                     const JournalTarget& target, std::string_view substring,
                     std::chrono::milliseconds patience) {
  const auto since = fileSystem.now();
  for (;;) {
    const NameSettled settled = settleEachName(fileSystem, hostsFile, target, substring);
    if (settled.error) {
      return settled.pointed ? pointedStop(settled.error.message(), hostsFile) : settled.error;
    }
    if (!settled.live) {
      return {};
    }
    // [9] Another run is rewriting the file: it is waited for, as a lock
    // is, by the clock.
    do {
      if (fileSystem.now() - since >= patience) {
        const std::string live =
            anotherRunIsRewriting(settled.live->run.pid, hostsFile, settled.live->journalPath);
        return settled.pointed ? pointedStop(live, hostsFile) : Error(live);
      }
      fileSystem.pause(livePause);
    } while (stillLive(fileSystem, target, *settled.live));
  }
}

}  // namespace hostsclean
