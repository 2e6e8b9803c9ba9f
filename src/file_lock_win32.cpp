#include <filesystem>

#include "file_facts_win32.h"
#include "file_system_win32.h"
#include "paths_win32.h"
#include "text_win32.h"
#include "trust_win32.h"

namespace hostsclean::win32 {
namespace {

// The lock covers one byte far past any end of file, so that it never stands
// in the way of a read or a write of the file's data.
OVERLAPPED lockedByte() {
  OVERLAPPED position{};
  position.OffsetHigh = 0x7FFFFFFF;
  return position;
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

struct MissingPlace {
  NativeString path;  // its folder resolved, and its name; empty: no folder
  // Who could have made the file: whom its folder lets add to it.
  std::vector<Owner> writers;
};

MissingPlace missingPlace(const NativeString& filePath) {
  const std::filesystem::path path(filePath);
  const HANDLE folder = CreateFileW(systemPath(folderOf(filePath)).c_str(), READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return {};
  }
  const NativeString resolved = resolvedPathOf(folder, folderOf(filePath)).path;
  MissingPlace place{.path = {}, .writers = securityOf(folder, true).writers};
  CloseHandle(folder);
  if (!resolved.empty()) {
    place.path = (std::filesystem::path(resolved) / path.filename()).native();
  }
  return place;
}

// The lock once the file is known and resolved, tried again for `patience`
// while another run holds it.
LockResult takeLock(const NativeString& filePath, std::unique_ptr<Win32FileLock> lock,
                    HANDLE handle, std::chrono::milliseconds patience, LockResult result) {
  using Outcome = LockResult::Outcome;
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
      result.error = systemError("lock", filePath, code);
      return result;
    }
    if (GetTickCount64() >= giveUp) {
      result.outcome = Outcome::busy;
      return result;
    }
    Sleep(5);
  }
}

}  // namespace

// Backup semantics open a folder too, so that it is told apart as one.
// Any program that may write a file's attributes can set each of its four
// times, the change time among them, so no time tells the file unchanged:
// every read is racy, and its bytes decide (ReadResult::racy).
ReadResult readFile(const NativeString& filePath) {
  const HANDLE handle =
      CreateFileW(systemPath(filePath).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return {.error = systemError("open", filePath, code), .missing = isMissing(code)};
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

LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) {
  using Outcome = LockResult::Outcome;
  const HANDLE handle = CreateFileW(systemPath(filePath).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    if (const DWORD code = GetLastError(); !isMissing(code)) {
      return {.outcome = Outcome::unopened, .error = systemError("open", filePath, code)};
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
  Security security = securityOf(handle);
  LockResult result{.outcome = Outcome::failed,
                    .identity = identity,
                    .owner = std::move(security.owner),
                    .writers = std::move(security.writers),
                    .volume = identity.device};
  ResolvedPath resolved = resolvedPathOf(handle, filePath);
  if (resolved.path.empty()) {
    result.error = resolved.error != ERROR_SUCCESS
                       ? systemError("resolve", filePath, resolved.error)
                       : Error("resolve " + toUtf8(filePath) +
                               ": the system's own path for the file reaches another file or "
                               "none, so its journal would have no sure place");
    return result;
  }
  result.resolvedPath = std::move(resolved.path);
  return takeLock(filePath, std::move(lock), handle, patience, std::move(result));
}

}  // namespace hostsclean::win32
