#include "rewrite_file_win32.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "file_facts_win32.h"
#include "paths_win32.h"
#include "read_back.h"
#include "removal_win32.h"
#include "retry_win32.h"
#include "text_win32.h"

namespace hostsclean::win32 {
namespace {

class Win32RewriteFile final : public RewriteFile {
 public:
  Win32RewriteFile(HANDLE handle, NativeString path, bool patientWrites)
      : handle_(handle), path_(std::move(path)), patientWrites_(patientWrites) {}
  Win32RewriteFile(const Win32RewriteFile&) = delete;
  Win32RewriteFile& operator=(const Win32RewriteFile&) = delete;
  ~Win32RewriteFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }

  Error writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED position = at(offset);
      const auto chunk = static_cast<DWORD>(std::min(bytes.size(), maxTransfer));
      DWORD written = 0;
      const auto write = [&]() -> DWORD {
        return WriteFile(handle_, bytes.data(), chunk, &written, &position) ? ERROR_SUCCESS
                                                                            : GetLastError();
      };
      if (const DWORD code =
              patientWrites_ ? retryPassingHolds(Holds::sharing, {}, write) : write()) {
        return stepError("write", path_, code);
      }
      if (written == 0) {
        return systemError("write", path_, ERROR_DISK_FULL);
      }
      bytes.remove_prefix(written);
      offset += written;
    }
    return {};
  }

  // A view another program mapped of the file refuses the cut until it goes
  // (ERROR_USER_MAPPED_FILE), whatever the handle's share mode: waited out
  // on every file, the hosts file's cut as a journal's.
  Error truncate(std::uint64_t length) override {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (const DWORD code = retryPassingHolds(Holds::sharing, {}, [&]() -> DWORD {
          return SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle_)
                     ? ERROR_SUCCESS
                     : GetLastError();
        })) {
      return stepError("truncate", path_, code);
    }
    return {};
  }

  Error flush() override {
    if (!FlushFileBuffers(handle_)) {
      return failure("flush");
    }
    return {};
  }

  Error close() override {
    const HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;  // released even when closing fails; never retried
    if (!CloseHandle(handle)) {
      return failure("close");
    }
    return {};
  }

  // The name goes in full: a relative one would be taken from the
  // process's current folder. Needs the handle's DELETE access.
  Error renameTo(const NativeString& toPath) override {
    const NativeString name = systemPath(toPath);
    const DWORD nameBytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + nameBytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = nameBytes;
    std::memcpy(info->FileName, name.c_str(), nameBytes + sizeof(wchar_t));
    const DWORD code = retryPassingHolds(Holds::sharingAndPendingDelete, {toPath}, [&]() -> DWORD {
      return SetFileInformationByHandle(handle_, FileRenameInfo, info,
                                        static_cast<DWORD>(buffer.size()))
                 ? ERROR_SUCCESS
                 : GetLastError();
    });
    if (code != ERROR_SUCCESS) {
      // A name held by a deletion still pending is named as the one held.
      const bool pending = mayBeDeletePending(code) && isDeletePending(toPath);
      return stepError("rename", pending ? toPath : path_, code, pending);
    }
    path_ = toPath;
    return {};
  }

  // A volume without POSIX semantics (FAT, older Windows, Wine) leaves the
  // name pending until the last handle on it closes, and every open of it
  // is refused until then. Access denied that outlasts the retries, the
  // read-only attribute cleared, is a view another program mapped.
  Error remove() override {
    const DWORD code = removeThrough(handle_);
    return code == ERROR_SUCCESS ? Error()
                                 : stepError("remove", path_, code, code == ERROR_ACCESS_DENIED);
  }

  BytesCompared holds(std::string_view bytes, std::span<char> room) override {
    const auto same = readsBackAs(
        room, [this](auto piece, auto take) { return readInto(piece, take); }, bytes);
    if (!same) {
      return {.error = failure("read")};
    }
    return {.same = *same};
  }

  ChecksumRead checksumBack(std::span<char> room) override {
    const auto checksum =
        checksumReadBack(room, [this](auto piece, auto take) { return readInto(piece, take); });
    if (!checksum) {
      return {.error = failure("read")};
    }
    return {.checksum = *checksum};
  }

  // Windows keeps no pointer: a journal in %LOCALAPPDATA% is found by its
  // own user's runs alone, and an elevated run never keeps one there.
  PointerSet pointToJournal(const NativeString&) override { return {.unsupported = true}; }

  void dropJournalPointer() override {}

  // A file whose deletion is pending has no name left to reach it by.
  HandleState state() override {
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandleEx(handle_, FileStandardInfo, &standard, sizeof standard)) {
      return {.error = failure("query")};
    }
    const FileIdentity identity = identityOf(handle_);
    if (identity == FileIdentity{}) {
      return {.error = failure("query")};
    }
    return {.identity = identity,
            .names = standard.DeletePending ? 0 : std::uint64_t{standard.NumberOfLinks}};
  }

 private:
  // Hands `take` the file's bytes from offset 0 to its end, each piece read
  // into `room`, while it asks for more; false when a read fails or `take`
  // stops it.
  template <typename Take>
  bool readInto(std::span<char> room, Take take) {
    for (std::uint64_t offset = 0;;) {
      OVERLAPPED position = at(offset);
      DWORD got = 0;
      const BOOL read =
          ReadFile(handle_, room.data(), static_cast<DWORD>(room.size()), &got, &position);
      if (const ReadAnswer answer = readAnswerOf(read, got, read ? ERROR_SUCCESS : GetLastError());
          answer != ReadAnswer::bytes) {
        return answer == ReadAnswer::end;
      }
      if (!take(std::string_view(room.data(), got))) {
        return false;
      }
      offset += got;
    }
  }

  Error failure(std::string_view operation) const {
    return systemError(operation, path_, GetLastError());
  }

  HANDLE handle_;
  NativeString path_;
  bool patientWrites_;
};

}  // namespace

std::unique_ptr<RewriteFile> rewriteFileOn(HANDLE handle, NativeString path, bool patientWrites) {
  return std::make_unique<Win32RewriteFile>(handle, std::move(path), patientWrites);
}

}  // namespace hostsclean::win32
