#include "recovery.h"

#include <algorithm>
#include <optional>
#include <string>

#include "file_steps.h"
#include "journal.h"
#include "journal_store.h"
#include "line_filter.h"

namespace hostsclean {
namespace {

std::string keptIn(const NativeString& journalPath) {
  return "its former text is kept in " + toUtf8(journalPath);
}

Error changedAfterInterruptedRewrite(const NativeString& hostsFile,
                                     const NativeString& journalPath) {
  return Error(toUtf8(hostsFile) + " changed after an interrupted rewrite; " + keptIn(journalPath));
}

// Whether `file` is what a rewrite from `former` to `newText` in place, from
// offset 0, or the way back, can leave when it stops: each byte the former or
// the new byte at its offset. Past the former's end a byte may also be zero:
// a file whose growth reached the disk before the bytes that filled it.
bool isMixOf(std::string_view file, std::string_view former, std::string_view newText) {
  if (file.size() < std::min(former.size(), newText.size()) ||
      file.size() > std::max(former.size(), newText.size())) {
    return false;
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    const bool fromFormer = i < former.size() && file[i] == former[i];
    const bool fromNew = i < newText.size() && file[i] == newText[i];
    const bool unfilled = i >= former.size() && file[i] == '\0';
    if (!fromFormer && !fromNew && !unfilled) {
      return false;
    }
  }
  return true;
}

Error putBack(FileSystem& fileSystem, const NativeString& hostsFile, const ReadResult& file,
              std::string_view former, const NativeString& journalPath) {
  const auto interruptsHeld = fileSystem.holdInterrupts();
  SameFile opened = openSameFile(fileSystem, hostsFile, file.identity);
  if (opened.changed) {
    return changedAfterInterruptedRewrite(hostsFile, journalPath);
  }
  Error err = opened.error;
  if (!err) {
    err = replaceWith(*opened.file, former);
    err = firstError(std::move(err), opened.file->close());
  }
  if (err) {
    return Error("putting back the text of an interrupted rewrite: " + err.message() + "; " +
                 keptIn(journalPath));
  }
  return {};
}

Error settle(FileSystem& fileSystem, const NativeString& hostsFile, const Journal& journal,
             const NativeString& journalPath, std::string_view substring) {
  const ReadResult file = fileSystem.readFile(hostsFile);
  if (file.missing) {
    return changedAfterInterruptedRewrite(hostsFile, journalPath);
  }
  if (file.error) {
    return Error(file.error.message() + "; an interrupted rewrite left " + keptIn(journalPath));
  }
  if (file.content.view() == journal.former) {
    return {};
  }
  StringSink newText;
  filterLines(journal.former, substring, newText);
  if (file.content.view() == newText.text) {
    return {};
  }
  if (!isMixOf(file.content.view(), journal.former, newText.text)) {
    return changedAfterInterruptedRewrite(hostsFile, journalPath);
  }
  return putBack(fileSystem, hostsFile, file, journal.former, journalPath);
}

}  // namespace

Error settleInterruptedRewrite(FileSystem& fileSystem, const NativeString& hostsFile,
                               std::string_view substring) {
  for (const JournalPlace& place : journalPlaces(fileSystem, hostsFile)) {
    const ReadResult journalFile = fileSystem.readFile(place.path);
    if (journalFile.missing) {
      continue;
    }
    if (journalFile.error) {
      return journalFile.error;
    }
    // A journal that is not whole was cut before the file was touched.
    if (const std::optional<Journal> journal = parseJournal(journalFile.content.view())) {
      if (Error err = settle(fileSystem, hostsFile, *journal, place.path, substring)) {
        return err;
      }
    }
    if (Error err = fileSystem.removeFile(place.path)) {
      return err;
    }
  }
  return {};
}

}  // namespace hostsclean
