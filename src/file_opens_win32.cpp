#include <algorithm>

#include "file_facts_win32.h"
#include "file_system_win32.h"
#include "paths_win32.h"
#include "read_whole.h"
#include "removal_win32.h"
#include "retry_win32.h"
#include "rewrite_file_win32.h"
#include "text_win32.h"
#include "trust_win32.h"

namespace hostsclean::win32 {
namespace {

// Whether access denied or a name taken, once the retries are over, was a
// deletion still pending, which the error then says.
bool pendingAfter(Holds holds, DWORD code, const NativeString& path) {
  return holds == Holds::sharingAndPendingDelete && mayBeDeletePending(code) &&
         isDeletePending(path);
}

// Shared for reading only: no one else writes, renames or removes the file
// while it is written. The open waits out what `holds` names;
// `patientWrites`: so does each write through the handle.
// `access`: more than reading and writing.
OpenResult openForWriting(const NativeString& filePath, DWORD disposition,
                          std::string_view operation, Holds holds, bool patientWrites,
                          SECURITY_ATTRIBUTES* security = nullptr, DWORD access = 0) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = retryPassingHolds(holds, {filePath}, [&]() -> DWORD {
    handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ | GENERIC_WRITE | access,
                         FILE_SHARE_READ, security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  });
  if (code != ERROR_SUCCESS) {
    return {.error = stepError(operation, filePath, code, pendingAfter(holds, code, filePath)),
            .missing = isMissing(code),
            .exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS};
  }
  const FileIdentity identity = identityOf(handle);
  return {.file = rewriteFileOn(handle, filePath, patientWrites), .identity = identity};
}

}  // namespace

NameStanding::Kind kindOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return NameStanding::Kind::other;
  }
  return (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
             ? NameStanding::Kind::link
             : NameStanding::Kind::regular;
}

ReadResult readAll(HANDLE handle, const NativeString& filePath, std::uint64_t size,
                   std::uint64_t limit) {
  std::uint64_t left = limit;
  return readWhole(
      filePath, static_cast<std::size_t>(std::min(size, limit)),
      [&](char* into, std::size_t room) -> ChunkRead {
        const auto wanted = std::min<std::uint64_t>({room, maxTransfer, left});
        DWORD got = 0;
        if (wanted != 0 && !ReadFile(handle, into, static_cast<DWORD>(wanted), &got, nullptr)) {
          return {.error = systemError("read", filePath, GetLastError())};
        }
        left -= got;
        return {.count = got};
      });
}

// OPEN_EXISTING keeps the attributes (hidden and system included) and
// never makes a new file. Another program's share mode is waited out; an
// access error is no administrator rights, and says so at once.
OpenResult openForRewrite(const NativeString& filePath) {
  return openForWriting(filePath, OPEN_EXISTING, "open", Holds::sharing, false);
}

OpenResult openForPutBack(const NativeString& filePath) {
  return openForWriting(filePath, OPEN_EXISTING, "open", Holds::sharing, true);
}

// Shares everything, so that it waits only for a holder that keeps
// writers out.
OpenResult openUnfollowed(const NativeString& filePath) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = retryPassingHolds(Holds::sharing, {filePath}, [&]() -> DWORD {
    handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  });
  if (code != ERROR_SUCCESS) {
    return {.error = stepError("open", filePath, code), .missing = isMissing(code)};
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (kindOf(handle, information) != NameStanding::Kind::regular) {
    CloseHandle(handle);
    return {.error = Error("open " + toUtf8(filePath) + ": not a regular file")};
  }
  const FileIdentity identity = identityOf(handle);
  return {.file = rewriteFileOn(handle, filePath, false), .identity = identity};
}

OpenResult createNew(const NativeString& filePath) {
  PrivateAccess access;
  if (access.error() != ERROR_SUCCESS) {
    return {.error = systemError("create", filePath, access.error())};
  }
  // DELETE, held from the creation on, shuts out every later open that
  // does not share deletion, so no program can stand in the way of the
  // handle's own rename and removal (RewriteFile::renameTo, remove).
  return openForWriting(filePath, CREATE_NEW, "create", Holds::sharingAndPendingDelete, true,
                        access.attributes(), DELETE);
}

// Through a handle of its own, never following a link, so that the
// removal waits out what the journal's own removal does (a view another
// program mapped, which DeleteFile meets only as access denied) and tells
// a read-only file apart from one (removeThrough()).
Error removeFile(const NativeString& filePath) {
  constexpr Holds holds = Holds::sharingAndPendingDelete;
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD opened = retryPassingHolds(holds, {filePath}, [&]() -> DWORD {
    handle = CreateFileW(systemPath(filePath).c_str(),
                         DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  });
  if (isMissing(opened)) {
    return {};
  }
  if (opened != ERROR_SUCCESS) {
    return stepError("remove", filePath, opened, pendingAfter(holds, opened, filePath));
  }
  const DWORD code = removeThrough(handle);
  CloseHandle(handle);
  if (code != ERROR_SUCCESS && !isMissing(code)) {
    return stepError("remove", filePath, code, code == ERROR_ACCESS_DENIED);
  }
  return {};
}

}  // namespace hostsclean::win32
