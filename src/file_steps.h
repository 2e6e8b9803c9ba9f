#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "error.h"
#include "platform.h"

namespace hostsclean {

Error firstError(Error first, Error second);

// The file at the path is no longer the one the run started on.
Error changedWhileCleaning(const NativeString& hostsFile);

// "its former text is the last N bytes of JOURNAL; remove JOURNAL to keep
// the file as it is now": the way out where someone else changed a file
// that a journal of a former text of N bytes guards.
std::string keptUntilRemoved(const NativeString& journal, std::uint64_t formerLength);

// What another writer did while the run wrote the file (`whatChanged`),
// that the file may now hold parts of both texts, and the way out.
Error changedUnderTheWrite(const std::string& whatChanged, const NativeString& journal,
                           std::uint64_t formerLength);

// Whether two identities are of one file, in whatever state.
bool isSameFile(const FileIdentity& a, const FileIdentity& b);

struct SameFile {
  std::unique_ptr<RewriteFile> file = {};
  Error error = {};            // the open failed
  bool changed = false;        // the path is gone or names another state of the file
  FileIdentity identity = {};  // the open file's, as the open found it
};

// Whether the file behind `file`, whose identity is `now`, is still in the
// state `then` in which it held `bytes`. A change time that moved alone is
// no change while the bytes are the same: overlayfs copies a file up on its
// first open for writing. Where `then` was taken from a racy read, times
// cannot tell, and the bytes are compared whatever they say; a read of them
// that fails is the error. The bytes are read into `room`
// (RewriteFile::holds), where the caller has memory it does not need yet.
BytesCompared isUnchanged(RewriteFile& file, const FileIdentity& now, const FileIdentity& then,
                          std::string_view bytes, bool racy, std::span<char> room = {});

// What an open of the file is for: the rewrite, or putting the former text
// back (FileSystem::openForPutBack).
enum class OpenFor { rewrite, putBack };

// Opens `filePath` for rewriting only while it is still the file with
// `identity`, holding `bytes`; a handle on anything else is closed again at
// once.
SameFile openSameFile(FileSystem& fileSystem, const NativeString& filePath,
                      const FileIdentity& identity, std::string_view bytes, bool racy,
                      OpenFor purpose);

// Opens `filePath` again, to put its former text back, only while it names
// the file with `identity`, in whatever state.
SameFile reopenSameFile(FileSystem& fileSystem, const NativeString& filePath,
                        const FileIdentity& identity);

// What a guarded write puts over the file from offset 0: the first error of
// its writes, and the length and checksum (PassingChecksum) of the bytes it
// wrote; the memory it wrote from, which it has done with, for the read back.
struct WrittenText {
  Error error = {};
  std::uint64_t length = 0;
  std::uint64_t checksum = 0;
  std::span<char> room = {};
};

// What the file held before a guarded write, as far as the run knows it:
// its bytes (nothing, after a failed write of the run's own), and whether
// its times could tell a change; `room`: memory the compare may read the
// file into, unused until the write.
struct Holding {
  std::optional<std::string_view> bytes = std::nullopt;
  bool racy = false;
  std::span<char> room = {};
};

struct GuardedOutcome {
  Error error = {};      // a step failed, and the file may hold anything written so far
  bool changed = false;  // another program changed the file
  bool touched = false;  // the writes began: the file may no longer hold what it held
};

// [5] Makes the text that `write` writes the whole of the open file, on
// disk, with every check against another writer that a write in place can
// make: before the first byte, the file is still the one opened (with a
// name, and holding `holding`'s bytes); before the cut, its size is what the
// writes made it; after the flush, its size is the text's length and its
// bytes, read back through the handle, have the text's checksum. A step
// that fails is no failure when the file, flushed and read back, is the
// text all the same: a cut of a file that already had that length, a
// write of bytes that were already there.
GuardedOutcome writeGuarded(RewriteFile& file, const FileIdentity& opened, const Holding& holding,
                            const std::function<WrittenText()>& write);

// The write of a whole text that is in memory, for writeGuarded(), read back
// into `room` (see WrittenText).
std::function<WrittenText()> writingOf(RewriteFile& file, std::string_view bytes,
                                       std::span<char> room);

}  // namespace hostsclean
