#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "error.h"
#include "platform.h"

namespace hostsclean {

Error firstError(Error first, Error second);

// The file at the path is no longer the one the run started on.
Error changedWhileCleaning(const NativeString& hostsFile);

// "its former text is kept in JOURNAL; remove JOURNAL to keep the file as
// it is now": the way out where someone else changed a file that a journal
// guards.
std::string keptUntilRemoved(const NativeString& journal);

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
// first open for writing.
bool isUnchanged(RewriteFile& file, const FileIdentity& now, const FileIdentity& then,
                 std::string_view bytes);

// What an open of the file is for: the rewrite, or putting the former text
// back (FileSystem::openForPutBack).
enum class OpenFor { rewrite, putBack };

// Opens `filePath` for rewriting only while it is still the file with
// `identity`, holding `bytes`; a handle on anything else is closed again at
// once.
SameFile openSameFile(FileSystem& fileSystem, const NativeString& filePath,
                      const FileIdentity& identity, std::string_view bytes, OpenFor purpose);

// Opens `filePath` again, to put its former text back, only while it names
// the file with `identity`, in whatever state.
SameFile reopenSameFile(FileSystem& fileSystem, const NativeString& filePath,
                        const FileIdentity& identity);

// Ends the file after `length` bytes written from offset 0, on disk.
Error cutAndFlush(RewriteFile& file, std::uint64_t length);

// Makes `bytes` the whole of the open file, on disk. A step that fails is no
// failure when the file, flushed and read back, is `bytes` all the same, as
// after a failed cut of a file that already had that length.
Error replaceWith(RewriteFile& file, std::string_view bytes);

}  // namespace hostsclean
