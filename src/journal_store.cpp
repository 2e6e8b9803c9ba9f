/*
 * Chooses where a journal may go and writes it to the first place that works. journalPlaces builds
 * the candidates in order, and writeJournal walks them, stopping at the first success. A journal
 * is the header followed directly by the former text, and it counts as written only once the file
 * is flushed and closed and its folder flushed.
 */
#include "journal_store.h"

#include <filesystem>
#include <string>

#include "checksum.h"
#include "file_steps.h"

namespace hostsclean {
namespace {

constexpr std::string_view journalSuffix = ".hostsclean-journal";

Error writeJournalAt(FileSystem& fileSystem, const JournalPlace& place, std::string_view header,
                     std::string_view former) {
  const NativeString folder = folderOf(place.path);
  if (place.inStateFolder) {
    if (Error err = fileSystem.createFolders(folder)) {
      return err;
    }
  }
  // A failure here returns before the removal below, so a file this call did not create is left
  // alone.
  OpenResult created = fileSystem.createNew(place.path);
  if (created.error) {
    return created.error;
  }
  RewriteFile& journal = *created.file;
  Error err = journal.writeAt(0, header);
  if (!err) {
    // The former text starts where the header ends: after a 200-byte header, at offset 200.
    err = journal.writeAt(header.size(), former);
  }
  if (!err) {
    err = journal.flush();
  }
  // The close runs even after a failed write or flush, and comes before any removal.
  err = firstError(std::move(err), journal.close());
  if (!err) {
    err = fileSystem.flushFolder(folder);
  }
  if (err) {
    // Should this fail too, the next run finds a journal that is not whole,
    // which it removes.
    fileSystem.removeFile(place.path);
  }
  return err;
}

}  // namespace

NativeString folderOf(const NativeString& path) {
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  return folder.empty() ? nativeFromAscii(".") : folder.native();
}

NativeString absolutePath(const NativeString& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.native();
}

std::vector<JournalPlace> journalPlaces(FileSystem& fileSystem, const NativeString& hostsFile) {
  std::vector<JournalPlace> places{{hostsFile + nativeFromAscii(journalSuffix), false}};
  const NativeString stateFolder = fileSystem.userStateFolder();
  if (!stateFolder.empty()) {
    // The checksum covers the full path, so hosts files of the same name in different folders get
    // different journal names, and a relative path gives the same name as its absolute form.
    const NativeString fullPath = absolutePath(hostsFile);
    NativeString name = std::filesystem::path(fullPath).filename().native();
    name += nativeFromAscii("-");
    name += nativeFromAscii(toHex(checksumOf(toUtf8(fullPath))));
    name += nativeFromAscii(journalSuffix);
    places.push_back({(std::filesystem::path(stateFolder) / name).native(), true});
  }
  return places;
}

JournalWrite writeJournal(FileSystem& fileSystem, const std::vector<JournalPlace>& places,
                          const JournalHeader& header, std::string_view former) {
  const std::string headerText = journalHeaderText(header);
  std::string failures;
  for (const JournalPlace& place : places) {
    const Error err = writeJournalAt(fileSystem, place, headerText, former);
    if (!err) {
      return {place.path, {}};
    }
    failures.append(failures.empty() ? "" : "; ").append(err.message());
  }
  // Reached when each place has failed, and also when the list is empty; then no reasons follow
  // the colon.
  return {{}, Error("no place would keep the former text for the rewrite: " + failures)};
}

}  // namespace hostsclean
