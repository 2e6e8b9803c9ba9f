#include <algorithm>
#include <filesystem>

#include "file_facts_win32.h"
#include "interrupt_hold.h"
#include "paths_win32.h"
#include "platform.h"
#include "read_whole.h"
#include "removal_win32.h"
#include "retry_win32.h"
#include "rewrite_file_win32.h"
#include "text_win32.h"
#include "trust.h"
#include "trust_win32.h"

namespace hostsclean {
namespace {

using win32::identityOf;
using win32::isMissing;
using win32::maxTransfer;
using win32::systemPath;

// The lock covers one byte far past any end of file, so that it never stands
// in the way of a read or a write of the file's data.
OVERLAPPED lockedByte() {
  OVERLAPPED position{};
  position.OffsetHigh = 0x7FFFFFFF;
  return position;
}

// Whether access denied or a name taken, once the retries are over, was a
// deletion still pending, which the error then says.
bool pendingAfter(win32::Holds holds, DWORD code, const NativeString& path) {
  return holds == win32::Holds::sharingAndPendingDelete && win32::mayBeDeletePending(code) &&
         win32::isDeletePending(path);
}

// What a handle opened without following a link reaches, as a name's
// standing tells it; `information` is filled for a regular file.
NameStanding::Kind kindOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION& information) {
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return NameStanding::Kind::other;
  }
  return (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
             ? NameStanding::Kind::link
             : NameStanding::Kind::regular;
}

class Win32FileLock final : public FileLock {
 public:
  explicit Win32FileLock(HANDLE handle) : handle_(handle) {}
  Win32FileLock(const Win32FileLock&) = delete;
  Win32FileLock& operator=(const Win32FileLock&) = delete;
  // The system frees the locks of a closed handle only in its own time, so
  // LockFileEx asks for them to be given back first: the next run need not
  // wait for it.
  ~Win32FileLock() override {
    if (taken_) {
      OVERLAPPED position = lockedByte();
      UnlockFileEx(handle_, 0, 1, 0, &position);
    }
    CloseHandle(handle_);
  }

  void taken() { taken_ = true; }

 private:
  HANDLE handle_;
  bool taken_ = false;
};

// Shared for reading only: no one else writes, renames or removes the file
// while it is written. The open waits out what `holds` names;
// `patientWrites`: so does each write through the handle.
// `access`: more than reading and writing.
OpenResult openForWriting(const NativeString& filePath, DWORD disposition,
                          std::string_view operation, win32::Holds holds, bool patientWrites,
                          SECURITY_ATTRIBUTES* security = nullptr, DWORD access = 0) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  const DWORD code = win32::retryPassingHolds(holds, {filePath}, [&]() -> DWORD {
    handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ | GENERIC_WRITE | access,
                         FILE_SHARE_READ, security, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
  });
  if (code != ERROR_SUCCESS) {
    return {
        .error = win32::stepError(operation, filePath, code, pendingAfter(holds, code, filePath)),
        .missing = isMissing(code),
        .exists = code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS};
  }
  const FileIdentity identity = identityOf(handle);
  return {.file = win32::rewriteFileOn(handle, filePath, patientWrites), .identity = identity};
}

// The file from its offset to its end, or its first `limit` bytes.
ReadResult readAll(HANDLE handle, const NativeString& filePath, std::uint64_t size,
                   std::uint64_t limit = ~0ull) {
  std::uint64_t left = limit;
  return readWhole(
      filePath, static_cast<std::size_t>(std::min(size, limit)),
      [&](char* into, std::size_t room) -> ChunkRead {
        const auto wanted = std::min<std::uint64_t>({room, maxTransfer, left});
        DWORD got = 0;
        if (wanted != 0 && !ReadFile(handle, into, static_cast<DWORD>(wanted), &got, nullptr)) {
          return {.error = win32::systemError("read", filePath, GetLastError())};
        }
        left -= got;
        return {.count = got};
      });
}

// Enough for a journal's header with the longest path, host and boot id.
constexpr std::uint64_t journalHeadRoom = 128 * 1024;

class Win32FileSystem final : public FileSystem {
 public:
  // Backup semantics open a folder too, so that it is told apart as one.
  // Any program that may write a file's attributes can set each of its four
  // times, the change time among them, so no time tells the file unchanged:
  // every read is racy, and its bytes decide (ReadResult::racy).
  ReadResult readFile(const NativeString& filePath) override {
    const HANDLE handle =
        CreateFileW(systemPath(filePath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      return {.error = win32::systemError("open", filePath, code), .missing = isMissing(code)};
    }
    const FileIdentity identity = identityOf(handle);
    if (identity == FileIdentity{}) {
      CloseHandle(handle);
      return {.error = Error("read " + toUtf8(filePath) + ": not a regular file")};
    }
    ReadResult result = readAll(handle, filePath, identity.size);
    result.identity = identity;
    result.racy = true;
    CloseHandle(handle);
    return result;
  }

  // OPEN_EXISTING keeps the attributes (hidden and system included) and
  // never makes a new file. Another program's share mode is waited out; an
  // access error is no administrator rights, and says so at once.
  OpenResult openForRewrite(const NativeString& filePath) override {
    return openForWriting(filePath, OPEN_EXISTING, "open", win32::Holds::sharing, false);
  }

  OpenResult openForPutBack(const NativeString& filePath) override {
    return openForWriting(filePath, OPEN_EXISTING, "open", win32::Holds::sharing, true);
  }

  // Shares everything, so that it waits only for a holder that keeps
  // writers out.
  OpenResult openUnfollowed(const NativeString& filePath) override {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD code = win32::retryPassingHolds(win32::Holds::sharing, {filePath}, [&]() -> DWORD {
      handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    });
    if (code != ERROR_SUCCESS) {
      return {.error = win32::stepError("open", filePath, code), .missing = isMissing(code)};
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (kindOf(handle, information) != NameStanding::Kind::regular) {
      CloseHandle(handle);
      return {.error = Error("open " + toUtf8(filePath) + ": not a regular file")};
    }
    const FileIdentity identity = identityOf(handle);
    return {.file = win32::rewriteFileOn(handle, filePath, false), .identity = identity};
  }

  // A reparse point is opened itself, never its target. Another program's
  // hold on the name is waited out; one that outlasts the retries is the
  // error, with nothing read.
  GuardedRead readUnfollowed(const NativeString& filePath) override {
    return readUnfollowedUpTo(filePath, ~0ull);
  }

  GuardedRead readHeadUnfollowed(const NativeString& filePath) override {
    return readUnfollowedUpTo(filePath, journalHeadRoom);
  }

  // As readUnfollowed, reading at most `limit` bytes.
  static GuardedRead readUnfollowedUpTo(const NativeString& filePath, std::uint64_t limit) {
    GuardedRead result;
    constexpr win32::Holds holds = win32::Holds::sharingAndPendingDelete;
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD code = win32::retryPassingHolds(holds, {filePath}, [&]() -> DWORD {
      handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                           nullptr);
      return handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    });
    if (code != ERROR_SUCCESS) {
      result.standing.kind =
          win32::kindAfterFailedOpen(code, [&] { return win32::isDeletePending(filePath); });
      if (result.standing.kind == NameStanding::Kind::regular) {
        result.error = win32::stepError("open", filePath, code);
      }
      return result;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    result.standing.kind = kindOf(handle, information);
    if (result.standing.kind == NameStanding::Kind::regular) {
      win32::Security security = win32::securityOf(handle);
      result.standing = {.kind = NameStanding::Kind::regular,
                         .links = information.nNumberOfLinks,
                         .owner = std::move(security.owner),
                         .writers = std::move(security.writers),
                         .highLabel = security.highLabel};
      result.identity = identityOf(handle);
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

  OpenResult createNew(const NativeString& filePath) override {
    win32::PrivateAccess access;
    if (access.error() != ERROR_SUCCESS) {
      return {.error = win32::systemError("create", filePath, access.error())};
    }
    // DELETE, held from the creation on, shuts out every later open that
    // does not share deletion, so no program can stand in the way of the
    // handle's own rename and removal (RewriteFile::renameTo, remove).
    return openForWriting(filePath, CREATE_NEW, "create", win32::Holds::sharingAndPendingDelete,
                          true, access.attributes(), DELETE);
  }

  // Through a handle of its own, never following a link, so that the
  // removal waits out what the journal's own removal does (a view another
  // program mapped, which DeleteFile meets only as access denied) and tells
  // a read-only file apart from one (win32::removeThrough()).
  Error removeFile(const NativeString& filePath) override {
    constexpr win32::Holds holds = win32::Holds::sharingAndPendingDelete;
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD opened = win32::retryPassingHolds(holds, {filePath}, [&]() -> DWORD {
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
      return win32::stepError("remove", filePath, opened, pendingAfter(holds, opened, filePath));
    }
    const DWORD code = win32::removeThrough(handle);
    CloseHandle(handle);
    if (code != ERROR_SUCCESS && !isMissing(code)) {
      return win32::stepError("remove", filePath, code, code == ERROR_ACCESS_DENIED);
    }
    return {};
  }

  // NTFS logs every change of a name in order, and FlushFileBuffers on a
  // file commits that log up to the flush: the file's name, and the names
  // of folders made before it, are on disk with it. A folder has nothing
  // more to flush.
  Error flushFolder(const NativeString&) override { return {}; }

  FoldersMade createFolders(const NativeString& folderPath) override {
    FoldersMade result;
    win32::PrivateAccess access;
    if (access.error() != ERROR_SUCCESS) {
      result.error = win32::systemError("create", folderPath, access.error());
      return result;
    }
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : std::filesystem::path(folderPath)) {
      prefix /= part;
      const NativeString path = systemPath(prefix.native());
      if (!prefix.has_relative_path()) {
        continue;
      }
      if (CreateDirectoryW(path.c_str(), access.attributes())) {
        result.made.push_back(prefix.native());
        continue;
      }
      const DWORD code = GetLastError();
      const DWORD attributes = GetFileAttributesW(path.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        result.error = win32::systemError("create", prefix.native(), code);
        return result;
      }
      if (std::string why = win32::foreignFolder(path); !why.empty()) {
        result.error = Error("create " + toUtf8(folderPath) + ": " + toUtf8(prefix.native()) +
                             " is not this user's alone: " + why);
        return result;
      }
    }
    return result;
  }

  StateFolder userStateFolder() override { return trustedStateFolder(); }

  Accounts accounts() override { return runAccounts(); }

  LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) override {
    using Outcome = LockResult::Outcome;
    const HANDLE handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      if (const DWORD code = GetLastError(); !isMissing(code)) {
        return {.outcome = Outcome::unopened, .error = win32::systemError("open", filePath, code)};
      }
      MissingPlace place = missingPlace(filePath);
      return {.outcome = place.path.empty() ? Outcome::folderMissing : Outcome::missing,
              .resolvedPath = std::move(place.path),
              .writers = std::move(place.writers)};
    }
    auto lock = std::make_unique<Win32FileLock>(handle);
    const FileIdentity identity = identityOf(handle);
    if (identity == FileIdentity{}) {
      return {.outcome = Outcome::notRegular};
    }
    win32::Security security = win32::securityOf(handle);
    LockResult result{.outcome = Outcome::failed,
                      .identity = identity,
                      .owner = std::move(security.owner),
                      .writers = std::move(security.writers),
                      .volume = identity.device};
    win32::ResolvedPath resolved = win32::resolvedPathOf(handle, filePath);
    if (resolved.path.empty()) {
      result.error = resolved.error != ERROR_SUCCESS
                         ? win32::systemError("resolve", filePath, resolved.error)
                         : Error("resolve " + toUtf8(filePath) +
                                 ": the system's own path for the file reaches another file or "
                                 "none, so its journal would have no sure place");
      return result;
    }
    result.resolvedPath = std::move(resolved.path);
    const ULONGLONG giveUp = GetTickCount64() + static_cast<ULONGLONG>(patience.count());
    for (;;) {
      OVERLAPPED position = lockedByte();
      if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                     &position)) {
        lock->taken();
        result.outcome = Outcome::locked;
        result.lock = std::move(lock);
        return result;
      }
      const DWORD code = GetLastError();
      if (code == ERROR_NOT_SUPPORTED || code == ERROR_INVALID_FUNCTION) {
        // A file system that takes no byte-range locks: on without one.
        result.outcome = Outcome::unlocked;
        return result;
      }
      if (code != ERROR_LOCK_VIOLATION) {
        result.error = win32::systemError("lock", filePath, code);
        return result;
      }
      if (GetTickCount64() >= giveUp) {
        result.outcome = Outcome::busy;
        return result;
      }
      Sleep(5);
    }
  }

  std::unique_ptr<InterruptHold> holdInterrupts() override { return holdInterruptsFromOutside(); }

  RunIdentity thisRun() override { return currentRun(); }

  RunFacts factsOf(const RunIdentity& run) override { return hostsclean::factsOf(run); }

  void pause(std::chrono::milliseconds time) override { Sleep(static_cast<DWORD>(time.count())); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool removalIsFinal() const override { return false; }

 private:
  struct MissingPlace {
    NativeString path;  // its folder resolved, and its name; empty: no folder
    // Who could have made the file: whom its folder lets add to it.
    std::vector<Owner> writers;
  };

  static MissingPlace missingPlace(const NativeString& filePath) {
    const std::filesystem::path path(filePath);
    const HANDLE folder = CreateFileW(systemPath(folderOf(filePath)).c_str(), READ_CONTROL,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) {
      return {};
    }
    const NativeString resolved = win32::resolvedPathOf(folder, folderOf(filePath)).path;
    MissingPlace place{.path = {}, .writers = win32::securityOf(folder, true).writers};
    CloseHandle(folder);
    if (!resolved.empty()) {
      place.path = (std::filesystem::path(resolved) / path.filename()).native();
    }
    return place;
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem fileSystem;
  return fileSystem;
}

bool isSamePath(std::string_view utf8, const NativeString& path) {
  return win32::isSamePath(win32::toUtf16(utf8), path);
}

}  // namespace hostsclean
