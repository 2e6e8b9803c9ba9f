/*
 * Reads from an open handle which file it is, and sorts Win32 error codes into outcomes that
 * callers can act on. An identity joins the volume serial and a file index with the size and
 * times. Where the system gives no answer, the values stay zero instead of raising an error, so
 * callers test for an all-zero result.
 */
#include "file_facts_win32.h"

#include <cstring>

#include "checksum.h"
#include "retry_win32.h"

namespace hostsclean::win32 {
namespace {

std::uint64_t changeTimeOf(HANDLE handle) {
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
    return 0;
  }
  return static_cast<std::uint64_t>(basic.ChangeTime.QuadPart);
}

// NTFS's identifier is the 64-bit index itself, which keeps its value.
std::uint64_t foldedId(const FILE_ID_INFO& id) {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  std::memcpy(&low, id.FileId.Identifier, sizeof low);
  std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
  // With the upper eight bytes zero, the lower eight hold the whole identifier. Otherwise a
  // checksum over all 16 bytes stands in for it, so equal identifiers still give equal values.
  if (high == 0) {
    return low;
  }
  return checksumOf(std::string_view(reinterpret_cast<const char*>(id.FileId.Identifier),
                                     sizeof id.FileId.Identifier));
}

// The cast must come before the shift, as a DWORD has only 32 bits: high 1 and low 5 give
// 4294967301.
std::uint64_t join(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

FileId fileIdOf(HANDLE handle, const BY_HANDLE_FILE_INFORMATION& information) {
  FILE_ID_INFO id{};
  return {.volume = information.dwVolumeSerialNumber,
          .index = GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)
                       ? foldedId(id)
                       : join(information.nFileIndexHigh, information.nFileIndexLow)};
}

}  // namespace

bool isMissing(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

NameStanding::Kind kindAfterFailedOpen(DWORD code, const std::function<bool()>& deletePending) {
  if (code == ERROR_FILENAME_EXCED_RANGE || code == ERROR_INVALID_NAME) {
    return NameStanding::Kind::other;
  }
  if (isMissing(code) || code == ERROR_DELETE_PENDING ||
      (mayBeDeletePending(code) && deletePending())) {
    return NameStanding::Kind::missing;
  }
  return NameStanding::Kind::regular;
}

// Splits the offset into the two halves OVERLAPPED takes: 0x100000002 becomes Offset 2 and
// OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
  OVERLAPPED position{};
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return position;
}

ReadAnswer readAnswerOf(BOOL succeeded, DWORD got, DWORD code) {
  if (!succeeded) {
    // A read at an OVERLAPPED offset past the end fails with ERROR_HANDLE_EOF, while a plain read
    // there succeeds with 0 bytes; both mean the end.
    return code == ERROR_HANDLE_EOF ? ReadAnswer::end : ReadAnswer::failed;
  }
  return got == 0 ? ReadAnswer::end : ReadAnswer::bytes;
}

FileId fileIdOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  if (!GetFileInformationByHandle(handle, &information)) {
    return {};
  }
  return fileIdOf(handle, information);
}

FileIdentity identityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION information{};
  // The order matters: the attributes can be tested only after GetFileInformationByHandle has
  // filled them in.
  if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return {};
  }
  const FileId id = fileIdOf(handle, information);
  // Both times are FILETIME values, 100 ns units since 1601, and so not comparable with the POSIX
  // nanoseconds since 1970.
  return {
      .device = id.volume,
      .index = id.index,
      .size = join(information.nFileSizeHigh, information.nFileSizeLow),
      .modified = join(information.ftLastWriteTime.dwHighDateTime,
                       information.ftLastWriteTime.dwLowDateTime),
      .changed = changeTimeOf(handle),
  };
}

}  // namespace hostsclean::win32
