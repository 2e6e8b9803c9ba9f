/*
 * Reads files without following reparse points, noting who owns and may write them along with
 * their bytes, and makes missing folders with private access. Both readers go through one routine
 * and differ only in the byte limit. A read answers in two parts: the standing says what the name
 * turned out to be, and the error is filled only where that kind is regular. Folder creation stops
 * at the first folder it cannot accept.
 */
#include "file_facts_win32.h"
#include "file_system_win32.h"
#include "paths_win32.h"
#include "retry_win32.h"
#include "text_win32.h"
#include "trust_win32.h"

namespace hostsclean::win32 {
namespace {

// Enough for a journal's header with the longest path, host and boot id.
constexpr std::uint64_t journalHeadRoom = 128 * 1024;

// A reparse point is opened itself, never its target. Another program's
// hold on the name is waited out; one that outlasts the retries is the
// error, with nothing read. At most `limit` bytes are read.
GuardedRead readUnfollowedUpTo(const NativeString& filePath, std::uint64_t limit) {
  GuardedRead result;
  constexpr Holds holds = Holds::sharingAndPendingDelete;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = retryPassingHolds(holds, {filePath}, [&]() -> DWORD {
    // Backup semantics let a folder be opened too, so its kind is told from a handle.
    handle =
        CreateFileW(systemPath(filePath).c_str(), GENERIC_READ,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  });
  if (code != ERROR_SUCCESS) {
    result.standing.kind = kindAfterFailedOpen(code, [&] { return isDeletePending(filePath); });
    if (result.standing.kind == NameStanding::Kind::regular) {
      result.error = stepError("open", filePath, code);
    }
    return result;
  }
  // Kind, owner, writers, identity and bytes all come from this one handle, so a rename in between
  // cannot mix two files.
  BY_HANDLE_FILE_INFORMATION information{};
  result.standing.kind = kindOf(handle, information);
  if (result.standing.kind == NameStanding::Kind::regular) {
    Security security = securityOf(handle);
    result.standing = {.kind = NameStanding::Kind::regular,
                       .links = information.nNumberOfLinks,
                       .owner = std::move(security.owner),
                       .writers = std::move(security.writers),
                       .highLabel = security.highLabel};
    result.identity = identityOf(handle);
    // The size is joined from two 32-bit halves: high 1 and low 5 give 4,294,967,301. The cast
    // comes first because shifting a 32-bit value by 32 is undefined.
    ReadResult read = readAll(
        handle, filePath,
        (static_cast<std::uint64_t>(information.nFileSizeHigh) << 32) | information.nFileSizeLow,
        limit);
    result.content = std::move(read.content);
    result.error = read.error;
  }
  CloseHandle(handle);
  return result;
}

}  // namespace

GuardedRead readUnfollowed(const NativeString& filePath) {
  return readUnfollowedUpTo(filePath, ~0ull);
}

GuardedRead readHeadUnfollowed(const NativeString& filePath) {
  return readUnfollowedUpTo(filePath, journalHeadRoom);
}

FoldersMade createFolders(const NativeString& folderPath) {
  FoldersMade result;
  PrivateAccess access;
  if (access.error() != ERROR_SUCCESS) {
    result.error = systemError("create", folderPath, access.error());
    return result;
  }
  // Parents come first: for C:\a\b, C:\a is tried and then C:\a\b. An error return still carries
  // the folders already made here.
  for (const NativeString& folder : foldersBelowRoot(folderPath)) {
    const NativeString path = systemPath(folder);
    if (CreateDirectoryW(path.c_str(), access.attributes())) {
      result.made.push_back(folder);
      continue;
    }
    // Read before GetFileAttributesW can overwrite it. Whatever the code, a directory that exists
    // at the path passes this step.
    const DWORD code = GetLastError();
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      result.error = systemError("create", folder, code);
      return result;
    }
    // Only a folder that was already there gets this check.
    if (std::string why = foreignFolder(path); !why.empty()) {
      result.error = Error("create " + toUtf8(folderPath) + ": " + toUtf8(folder) +
                           " is not this user's alone: " + why);
      return result;
    }
  }
  return result;
}

}  // namespace hostsclean::win32
