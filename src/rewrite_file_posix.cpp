#include "rewrite_file_posix.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "file_facts_posix.h"
#include "read_back.h"

namespace hostsclean::posix {
namespace {

// A literal's, so ended by a NUL.
const char* const journalPointerName = journalPointerAttribute.data();

class PosixRewriteFile final : public RewriteFile {
 public:
  PosixRewriteFile(int descriptor, NativeString path)
      : descriptor_(descriptor), path_(std::move(path)) {}
  PosixRewriteFile(const PosixRewriteFile&) = delete;
  PosixRewriteFile& operator=(const PosixRewriteFile&) = delete;
  ~PosixRewriteFile() override {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }

  Error writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t written =
          ::pwrite(descriptor_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written < 0) {
        return failure("write", errno);
      }
      if (written == 0) {
        return failure("write", ENOSPC);
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
      offset += static_cast<std::uint64_t>(written);
    }
    return {};
  }

  Error truncate(std::uint64_t length) override {
    while (::ftruncate(descriptor_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) {
        return failure("truncate", errno);
      }
    }
    return {};
  }

  Error flush() override {
    if (::fsync(descriptor_) != 0) {
      return failure("flush", errno);
    }
    return {};
  }

  Error close() override {
    const int descriptor = descriptor_;
    descriptor_ = -1;  // released even when close fails; never retried
    if (::close(descriptor) != 0) {
      return failure("close", errno);
    }
    return {};
  }

  Error renameTo(const NativeString& toPath) override {
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, toPath.c_str(), RENAME_NOREPLACE) != 0) {
      return failure("rename", errno);
    }
    path_ = toPath;
    return {};
  }

  // By its name: POSIX removes no file through a descriptor.
  Error remove() override {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
      return failure("remove", errno);
    }
    return {};
  }

  BytesCompared holds(std::string_view bytes, std::span<char> room) override {
    const auto same = readsBackAs(
        room, [this](auto piece, auto take) { return readInto(piece, take); }, bytes);
    if (!same) {
      return {.error = failure("read", errno)};
    }
    return {.same = *same};
  }

  ChecksumRead checksumBack(std::span<char> room) override {
    const auto checksum =
        checksumReadBack(room, [this](auto piece, auto take) { return readInto(piece, take); });
    if (!checksum) {
      return {.error = failure("read", errno)};
    }
    return {.checksum = *checksum};
  }

  PointerSet pointToJournal(const NativeString& journalPath) override {
    if (::fsetxattr(descriptor_, journalPointerName, journalPath.data(), journalPath.size(), 0) ==
        0) {
      return {};
    }
    const int code = errno;
    return {.error = failure("point", code), .unsupported = code == ENOTSUP};
  }

  void dropJournalPointer() override { ::fremovexattr(descriptor_, journalPointerName); }

  HandleState state() override {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0) {
      return {.error = failure("query", errno)};
    }
    return {.identity = identityOf(status), .names = static_cast<std::uint64_t>(status.st_nlink)};
  }

 private:
  // Hands `take` the file's bytes from offset 0 to its end, each piece read
  // into `room`, while it asks for more; false when a read fails or `take`
  // stops it.
  template <typename Take>
  bool readInto(std::span<char> room, Take take) {
    for (off_t offset = 0;;) {
      const ssize_t got = ::pread(descriptor_, room.data(), room.size(), offset);
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return false;
      }
      if (got == 0) {
        return true;
      }
      if (!take(std::string_view(room.data(), static_cast<std::size_t>(got)))) {
        return false;
      }
      offset += got;
    }
  }

  Error failure(std::string_view operation, int code) const {
    return systemError(operation, path_, code);
  }

  int descriptor_;
  NativeString path_;
};

}  // namespace

std::unique_ptr<RewriteFile> rewriteFileOn(int descriptor, NativeString path) {
  return std::make_unique<PosixRewriteFile>(descriptor, std::move(path));
}

JournalPointer journalPointerOf(int descriptor) {
  // Of any length, asked first, so that no pointer is too long to read;
  // asked again where it grew in between.
  for (;;) {
    const ssize_t size = ::fgetxattr(descriptor, journalPointerName, nullptr, 0);
    if (size < 0) {
      // None there, or a file system that keeps none.
      return {.error = errno == ENODATA || errno == ENOTSUP ? 0 : errno};
    }
    NativeString path(static_cast<std::size_t>(size), '\0');
    const ssize_t length = ::fgetxattr(descriptor, journalPointerName, path.data(), path.size());
    if (length >= 0) {
      path.resize(static_cast<std::size_t>(length));
      return {.path = std::move(path)};
    }
    if (errno != ERANGE) {
      return {.error = errno == ENODATA ? 0 : errno};
    }
  }
}

}  // namespace hostsclean::posix
