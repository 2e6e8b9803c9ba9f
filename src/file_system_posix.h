#pragma once

// The system calls behind the POSIX FileSystem, by what they are for: the
// hosts file's lock and read (file_lock_posix.cpp); the opens a rewrite, a
// put-back or a journal is written through, and a removal
// (file_opens_posix.cpp); a journal where it may be found, a state folder's
// making and a folder's flush (journal_places_posix.cpp).

#include <sys/types.h>

#include <chrono>
#include <cstdint>

#include "platform.h"

namespace hostsclean::posix {

// An open that cannot block on a FIFO or a device; the flag is cleared again
// once the descriptor is known to be a regular file. `descriptor` is -1 and
// `error` set where the open, its fstat or the flag's clearing failed.
struct Opened {
  int descriptor = -1;
  int error = 0;
  bool regular = false;
  FileIdentity identity;
  NameStanding standing;
  gid_t group = 0;
  uid_t owner = 0;
};

Opened openWithoutBlocking(const NativeString& path, int flags);

Error notARegularFile(const NativeString& path);

// The file from its offset to its end, or its first `limit` bytes.
ReadResult readAll(int descriptor, const NativeString& filePath, std::uint64_t size,
                   std::uint64_t limit = ~0ull);

ReadResult readFile(const NativeString& filePath);
LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience);

OpenResult openForRewrite(const NativeString& filePath);
OpenResult openUnfollowed(const NativeString& filePath);
OpenResult createNew(const NativeString& filePath);
Error removeFile(const NativeString& filePath);

GuardedRead readUnfollowed(const NativeString& filePath);
GuardedRead readHeadUnfollowed(const NativeString& filePath);
Error flushFolder(const NativeString& folderPath);
FoldersMade createFolders(const NativeString& folderPath);

}  // namespace hostsclean::posix
