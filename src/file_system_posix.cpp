#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform.h"
#include "read_whole.h"

namespace hostsclean {
namespace {

Error systemError(std::string_view operation, const NativeString& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code));
}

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

 private:
  Error failure(std::string_view operation, int code) const {
    return systemError(operation, path_, code);
  }

  int descriptor_;
  NativeString path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  ReadResult readFile(const NativeString& filePath) override {
    const int descriptor = ::open(filePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
      return {{}, systemError("open", filePath, errno)};
    }
    ReadResult result = readAll(descriptor, filePath);
    ::close(descriptor);
    return result;
  }

  OpenResult openForRewrite(const NativeString& filePath) override {
    const int descriptor = ::open(filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (descriptor < 0) {
      return {nullptr, systemError("open", filePath, errno)};
    }
    return {std::make_unique<PosixRewriteFile>(descriptor, filePath), {}};
  }

 private:
  static ReadResult readAll(int descriptor, const NativeString& filePath) {
    struct stat status {};
    const bool sized = ::fstat(descriptor, &status) == 0 && status.st_size > 0;
    return readWhole(filePath, sized ? static_cast<std::size_t>(status.st_size) : 0,
                     [&](char* into, std::size_t room) -> ChunkRead {
                       for (;;) {
                         const ssize_t got = ::read(descriptor, into, room);
                         if (got >= 0) {
                           return {static_cast<std::size_t>(got), {}};
                         }
                         if (errno != EINTR) {
                           return {0, systemError("read", filePath, errno)};
                         }
                       }
                     });
  }
};

}  // namespace

FileSystem& systemFileSystem() {
  static PosixFileSystem fileSystem;
  return fileSystem;
}

}  // namespace hostsclean
