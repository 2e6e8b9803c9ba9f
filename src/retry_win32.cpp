#include "retry_win32.h"

#include <algorithm>

#include "paths_win32.h"
#include "text_win32.h"

namespace hostsclean::win32 {
namespace {

// A scanner usually lets go within a few milliseconds; the pauses double
// from there, up to a limit that keeps a hold that ends late from costing
// much more than its own length.
constexpr DWORD firstPause = 5;
constexpr DWORD longestPause = 250;

}  // namespace

bool isHeldByAnother(DWORD code) {
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION ||
         code == ERROR_USER_MAPPED_FILE;
}

bool isReadOnlyRefusal(DWORD code, DWORD attributes) {
  return code == ERROR_ACCESS_DENIED && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

bool isPassingHold(DWORD code, Holds holds, const std::function<bool()>& deletePending) {
  if (isHeldByAnother(code)) {
    return true;
  }
  if (holds == Holds::sharingAndMappedView) {
    return code == ERROR_ACCESS_DENIED;
  }
  if (holds != Holds::sharingAndPendingDelete) {
    return false;
  }
  return code == ERROR_DELETE_PENDING || (mayBeDeletePending(code) && deletePending());
}

bool mayBeDeletePending(DWORD code) {
  return code == ERROR_ACCESS_DENIED || code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS;
}

bool isDeletePending(const NativeString& path) {
  const NativeString name = systemPath(path);
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(name.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) {
    return false;
  }
  FindClose(search);
  const HANDLE handle = CreateFileW(
      name.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return code == ERROR_ACCESS_DENIED || code == ERROR_DELETE_PENDING;
  }
  FILE_STANDARD_INFO standard{};
  const bool pending =
      GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending;
  CloseHandle(handle);
  return pending;
}

DWORD retryPassingHolds(Holds holds, std::initializer_list<NativeString> names,
                        const std::function<DWORD()>& attempt) {
  return retryPassingHolds(
      holds, [&] { return std::ranges::any_of(names, isDeletePending); }, attempt,
      [](DWORD milliseconds) { Sleep(milliseconds); });
}

DWORD retryPassingHolds(Holds holds, const std::function<bool()>& deletePending,
                        const std::function<DWORD()>& attempt,
                        const std::function<void(DWORD milliseconds)>& pause) {
  DWORD waited = 0;
  DWORD next = firstPause;
  for (;;) {
    const DWORD code = attempt();
    if (code == ERROR_SUCCESS || waited >= holdPatienceMilliseconds ||
        !isPassingHold(code, holds, deletePending)) {
      return code;
    }
    const DWORD step = std::min(next, holdPatienceMilliseconds - waited);
    pause(step);
    waited += step;
    next = std::min(next * 2, longestPause);
  }
}

Error stepError(std::string_view operation, const NativeString& path, DWORD code, bool held) {
  if (!isHeldByAnother(code) && code != ERROR_DELETE_PENDING && !held) {
    return systemError(operation, path, code);
  }
  return Error(std::string(operation) + " " + toUtf8(path) + ": another program holds it (" +
               systemMessage(code) + ")");
}

}  // namespace hostsclean::win32
