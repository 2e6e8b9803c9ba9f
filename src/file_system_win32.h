#pragma once

// The system calls behind the Win32 FileSystem, by what they are for: the
// hosts file's lock and read (file_lock_win32.cpp); the opens a rewrite, a
// put-back or a journal is written through, and a removal
// (file_opens_win32.cpp); a journal where it may be found, and a state
// folder's making (journal_places_win32.cpp).

#include <windows.h>

#include <chrono>
#include <cstdint>

#include "platform.h"

namespace hostsclean::win32 {

// What a handle opened without following a link reaches, as a name's
// standing tells it; `information` is filled for a regular file.
NameStanding::Kind kindOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information);

// The file from its offset to its end, or its first `limit` bytes.
ReadResult readAll(HANDLE handle, const NativeString& filePath, std::uint64_t size,
                   std::uint64_t limit = ~0ull);

ReadResult readFile(const NativeString& filePath);
LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience);

OpenResult openForRewrite(const NativeString& filePath);
OpenResult openForPutBack(const NativeString& filePath);
OpenResult openUnfollowed(const NativeString& filePath);
OpenResult createNew(const NativeString& filePath);
Error removeFile(const NativeString& filePath);

GuardedRead readUnfollowed(const NativeString& filePath);
GuardedRead readHeadUnfollowed(const NativeString& filePath);
FoldersMade createFolders(const NativeString& folderPath);

}  // namespace hostsclean::win32
