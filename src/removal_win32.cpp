#include "removal_win32.h"

#include "retry_win32.h"

namespace hostsclean::win32 {
namespace {

// FileDispositionInfoEx and its flags (Windows 10 1607 and later; the
// ignoring of read-only from 1809), which the headers declare only for a
// build that requires those versions.
constexpr auto fileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD dispositionDelete = 0x1;
constexpr DWORD dispositionPosixSemantics = 0x2;
constexpr DWORD dispositionIgnoreReadOnly = 0x10;

struct DispositionEx {
  DWORD flags;
};

bool isUnsupported(DWORD code) {
  return code == ERROR_INVALID_PARAMETER || code == ERROR_NOT_SUPPORTED ||
         code == ERROR_INVALID_FUNCTION;
}

// Windows before 1809 knows no flag to ignore a read-only attribute, so the
// POSIX deletion is asked again without it.
DWORD disposeOf(HANDLE handle) {
  for (const DWORD flags :
       {dispositionDelete | dispositionPosixSemantics | dispositionIgnoreReadOnly,
        dispositionDelete | dispositionPosixSemantics}) {
    DispositionEx posix{.flags = flags};
    if (SetFileInformationByHandle(handle, fileDispositionInfoEx, &posix, sizeof posix)) {
      return ERROR_SUCCESS;
    }
    if (const DWORD code = GetLastError(); !isUnsupported(code)) {
      return code;
    }
  }
  FILE_DISPOSITION_INFO plain{.DeleteFile = TRUE};
  return SetFileInformationByHandle(handle, FileDispositionInfo, &plain, sizeof plain)
             ? ERROR_SUCCESS
             : GetLastError();
}

// The file's attributes, as the handle tells them; none where it does not.
DWORD attributesOf(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  return GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)
             ? basic.FileAttributes
             : 0;
}

// Times of zero are left as they are.
bool clearReadOnly(HANDLE handle, DWORD attributes) {
  FILE_BASIC_INFO basic{};
  basic.FileAttributes = attributes & ~DWORD{FILE_ATTRIBUTE_READONLY};
  if (basic.FileAttributes == 0) {
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
}

}  // namespace

DWORD removeThrough(HANDLE handle) {
  return retryPassingHolds(Holds::sharingAndMappedView, {}, [&] {
    const DWORD code = disposeOf(handle);
    if (code != ERROR_ACCESS_DENIED) {
      return code;
    }
    const DWORD attributes = attributesOf(handle);
    return isReadOnlyRefusal(code, attributes) && clearReadOnly(handle, attributes)
               ? disposeOf(handle)
               : code;
  });
}

}  // namespace hostsclean::win32
