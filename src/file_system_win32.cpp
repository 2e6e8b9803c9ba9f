#include <algorithm>

#include "platform.h"
#include "read_whole.h"
#include "text_win32.h"

namespace hostsclean {
namespace {

// Largest single ReadFile or WriteFile; DWORD counts limit each call.
constexpr std::size_t maxTransfer = std::size_t{1} << 30;

class Win32RewriteFile final : public RewriteFile {
 public:
  Win32RewriteFile(HANDLE handle, NativeString path) : handle_(handle), path_(std::move(path)) {}
  Win32RewriteFile(const Win32RewriteFile&) = delete;
  Win32RewriteFile& operator=(const Win32RewriteFile&) = delete;
  ~Win32RewriteFile() override {
    if (handle_ != INVALID_HANDLE_VALUE) {
      CloseHandle(handle_);
    }
  }

  Error writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED position{};
      position.Offset = static_cast<DWORD>(offset);
      position.OffsetHigh = static_cast<DWORD>(offset >> 32);
      const auto chunk = static_cast<DWORD>(std::min(bytes.size(), maxTransfer));
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), chunk, &written, &position)) {
        return failure("write");
      }
      if (written == 0) {
        return win32::systemError("write", path_, ERROR_DISK_FULL);
      }
      bytes.remove_prefix(written);
      offset += written;
    }
    return {};
  }

  Error truncate(std::uint64_t length) override {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    if (!SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle_)) {
      return failure("truncate");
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

 private:
  Error failure(std::string_view operation) const {
    return win32::systemError(operation, path_, GetLastError());
  }

  HANDLE handle_;
  NativeString path_;
};

ReadResult readAll(HANDLE handle, const NativeString& filePath) {
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(handle, &size) && size.QuadPart > 0;
  return readWhole(filePath, sized ? static_cast<std::size_t>(size.QuadPart) : 0,
                   [&](char* into, std::size_t room) -> ChunkRead {
                     DWORD got = 0;
                     if (!ReadFile(handle, into, static_cast<DWORD>(std::min(room, maxTransfer)),
                                   &got, nullptr)) {
                       return {0, win32::systemError("read", filePath, GetLastError())};
                     }
                     return {got, {}};
                   });
}

class Win32FileSystem final : public FileSystem {
 public:
  ReadResult readFile(const NativeString& filePath) override {
    const HANDLE handle =
        CreateFileW(filePath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return {{}, win32::systemError("open", filePath, GetLastError())};
    }
    ReadResult result = readAll(handle, filePath);
    CloseHandle(handle);
    return result;
  }

  // OPEN_ALWAYS, never CREATE_ALWAYS: that fails on a hidden or system file,
  // as the hosts file may be, and would drop its attributes. A new file gets
  // no read-only attribute.
  OpenResult openForRewrite(const NativeString& filePath) override {
    const HANDLE handle =
        CreateFileW(filePath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
      return {nullptr, win32::systemError("open", filePath, GetLastError())};
    }
    return {std::make_unique<Win32RewriteFile>(handle, filePath), {}};
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static Win32FileSystem fileSystem;
  return fileSystem;
}

}  // namespace hostsclean
