#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform.h"
#include "read_whole.h"

namespace hostsclean {
namespace {

Error systemError(std::string_view operation, const NativeString& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code));
}

// Nothing at the path, or a folder on the way that is not a folder.
bool isMissing(int code) {
  return code == ENOENT || code == ENOTDIR;
}

Error notARegularFile(const NativeString& path) {
  return Error("read " + path + ": not a regular file");
}

FileIdentity identityOf(const struct stat& status) {
  return {
      .device = static_cast<std::uint64_t>(status.st_dev),
      .index = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::uint64_t>(status.st_size),
      .modified = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                  static_cast<std::uint64_t>(status.st_mtim.tv_nsec),
  };
}

// An open that cannot block on a FIFO or a device; the flag is cleared again
// once the descriptor is known to be a regular file.
struct Opened {
  int descriptor = -1;
  int error = 0;
  bool regular = false;
  FileIdentity identity;
};

Opened openWithoutBlocking(const NativeString& path, int flags) {
  Opened opened;
  opened.descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
  if (opened.descriptor < 0) {
    opened.error = errno;
    return opened;
  }
  struct stat status {};
  if (::fstat(opened.descriptor, &status) != 0) {
    opened.error = errno;
    ::close(opened.descriptor);
    opened.descriptor = -1;
    return opened;
  }
  opened.regular = S_ISREG(status.st_mode);
  opened.identity = identityOf(status);
  if (opened.regular) {
    ::fcntl(opened.descriptor, F_SETFL, ::fcntl(opened.descriptor, F_GETFL) & ~O_NONBLOCK);
  }
  return opened;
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

  bool holds(std::string_view bytes) override {
    struct stat status {};
    if (::fstat(descriptor_, &status) != 0 ||
        static_cast<std::uint64_t>(status.st_size) != bytes.size()) {
      return false;
    }
    std::array<char, 65536> chunk;
    for (std::size_t offset = 0; offset < bytes.size();) {
      const ssize_t got =
          ::pread(descriptor_, chunk.data(), std::min(chunk.size(), bytes.size() - offset),
                  static_cast<off_t>(offset));
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got <= 0 ||
          std::memcmp(chunk.data(), bytes.data() + offset, static_cast<std::size_t>(got)) != 0) {
        return false;
      }
      offset += static_cast<std::size_t>(got);
    }
    return true;
  }

 private:
  Error failure(std::string_view operation, int code) const {
    return systemError(operation, path_, code);
  }

  int descriptor_;
  NativeString path_;
};

// flock locks belong to the open file description, so the program's other
// descriptors of the file neither conflict with the lock nor drop it.
class PosixFileLock final : public FileLock {
 public:
  explicit PosixFileLock(int descriptor) : descriptor_(descriptor) {}
  PosixFileLock(const PosixFileLock&) = delete;
  PosixFileLock& operator=(const PosixFileLock&) = delete;
  ~PosixFileLock() override { ::close(descriptor_); }

 private:
  int descriptor_;
};

class PosixInterruptHold final : public InterruptHold {
 public:
  PosixInterruptHold() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < signals.size(); ++i) {
      ::sigaction(signals[i], &ignore, &previous_[i]);
    }
  }
  PosixInterruptHold(const PosixInterruptHold&) = delete;
  PosixInterruptHold& operator=(const PosixInterruptHold&) = delete;
  ~PosixInterruptHold() override {
    for (std::size_t i = 0; i < signals.size(); ++i) {
      ::sigaction(signals[i], &previous_[i], nullptr);
    }
  }

 private:
  static constexpr std::array<int, 3> signals{SIGINT, SIGTERM, SIGHUP};
  std::array<struct sigaction, 3> previous_{};
};

class PosixFileSystem final : public FileSystem {
 public:
  ReadResult readFile(const NativeString& filePath) override {
    const Opened opened = openWithoutBlocking(filePath, O_RDONLY);
    if (opened.descriptor < 0) {
      return {{}, systemError("open", filePath, opened.error), isMissing(opened.error), {}};
    }
    if (!opened.regular) {
      ::close(opened.descriptor);
      return {{}, notARegularFile(filePath), false, {}};
    }
    ReadResult result = readAll(opened.descriptor, filePath, opened.identity.size);
    result.identity = opened.identity;
    ::close(opened.descriptor);
    return result;
  }

  OpenResult openForRewrite(const NativeString& filePath) override {
    const Opened opened = openWithoutBlocking(filePath, O_RDWR);
    if (opened.descriptor < 0) {
      return {nullptr, systemError("open", filePath, opened.error), isMissing(opened.error), {}};
    }
    return {std::make_unique<PosixRewriteFile>(opened.descriptor, filePath),
            {},
            false,
            opened.identity};
  }

  OpenResult createNew(const NativeString& filePath) override {
    const int descriptor = ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      const int code = errno;
      return {nullptr, systemError("create", filePath, code), isMissing(code), {}};
    }
    return {std::make_unique<PosixRewriteFile>(descriptor, filePath), {}, false, {}};
  }

  Error removeFile(const NativeString& filePath) override {
    if (::unlink(filePath.c_str()) != 0 && !isMissing(errno)) {
      return systemError("remove", filePath, errno);
    }
    return {};
  }

  Error flushFolder(const NativeString& folderPath) override {
    const int descriptor = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) {
      return systemError("open", folderPath, errno);
    }
    const int flushed = ::fsync(descriptor);
    const int code = errno;
    ::close(descriptor);
    return flushed == 0 ? Error() : systemError("flush", folderPath, code);
  }

  Error createFolders(const NativeString& folderPath) override {
    std::filesystem::path prefix;
    for (const std::filesystem::path& part : std::filesystem::path(folderPath)) {
      prefix /= part;
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return systemError("create", prefix.native(), errno);
      }
    }
    return {};
  }

  NativeString userStateFolder() override {
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
      return NativeString(state) + "/hostsclean";
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
      return NativeString(home) + "/.local/state/hostsclean";
    }
    return {};
  }

  LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) override {
    const Opened opened = openWithoutBlocking(filePath, O_RDONLY);
    if (opened.descriptor < 0) {
      return {nullptr, false, isMissing(opened.error)};
    }
    auto lock = std::make_unique<PosixFileLock>(opened.descriptor);
    if (!opened.regular) {
      return {};
    }
    const auto giveUp = std::chrono::steady_clock::now() + patience;
    while (::flock(opened.descriptor, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        return {};
      }
      if (std::chrono::steady_clock::now() >= giveUp) {
        return {nullptr, true, false};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {std::move(lock), false, false};
  }

  std::unique_ptr<InterruptHold> holdInterrupts() override {
    return std::make_unique<PosixInterruptHold>();
  }

 private:
  static ReadResult readAll(int descriptor, const NativeString& filePath, std::uint64_t size) {
    return readWhole(filePath, static_cast<std::size_t>(size),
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
