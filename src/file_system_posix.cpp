#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "file_facts_posix.h"
#include "interrupt_hold.h"
#include "platform.h"
#include "read_whole.h"
#include "rewrite_file_posix.h"
#include "trust.h"
#include "trust_posix.h"

namespace hostsclean {
namespace {

using posix::identityOf;
using posix::isMissing;
using posix::standingOf;
using posix::systemError;

// Enough for a journal's header with the longest path, host and boot id.
constexpr std::uint64_t journalHeadRoom = 8192;

Error movedWhileLocked(const NativeString& path) {
  return Error("resolve " + path + ": the file moved while it was being locked");
}

Error notARegularFile(const NativeString& path) {
  return Error("read " + path + ": not a regular file");
}

// Takes an exclusive flock, trying again for `patience` while another
// process holds one: 0, EWOULDBLOCK when that process kept it, or the error.
int lockWithin(int descriptor, std::chrono::milliseconds patience) {
  const auto giveUp = std::chrono::steady_clock::now() + patience;
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return errno;
    }
    if (std::chrono::steady_clock::now() >= giveUp) {
      return EWOULDBLOCK;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return 0;
}

// A file system that takes no flock at all: NFS gives EBADF for a
// descriptor open for reading only.
bool locksUnsupported(int code) {
  return code == ENOLCK || code == EOPNOTSUPP || code == EBADF;
}

// An open that cannot block on a FIFO or a device; the flag is cleared again
// once the descriptor is known to be a regular file.
struct Opened {
  int descriptor = -1;
  int error = 0;
  bool regular = false;
  FileIdentity identity;
  NameStanding standing;
  gid_t group = 0;
  uid_t owner = 0;
};

Opened openWithoutBlocking(const NativeString& path, int flags) {
  Opened opened;
  opened.descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  opened.standing = standingOf(status);
  opened.group = status.st_gid;
  opened.owner = status.st_uid;
  // A failed F_GETFL gives -1, whose bits (O_DIRECT, O_APPEND) must never be set.
  const int statusFlags = opened.regular ? ::fcntl(opened.descriptor, F_GETFL) : 0;
  if (statusFlags < 0 ||
      (opened.regular && ::fcntl(opened.descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) != 0)) {
    opened.error = errno;
    ::close(opened.descriptor);
    opened.descriptor = -1;
  }
  return opened;
}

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

class PosixFileSystem final : public FileSystem {
 public:
  ReadResult readFile(const NativeString& filePath) override {
    const std::uint64_t started = posix::systemTimeNow();
    const Opened opened = openWithoutBlocking(filePath, O_RDONLY);
    if (opened.descriptor < 0) {
      return {.error = systemError("open", filePath, opened.error),
              .missing = isMissing(opened.error)};
    }
    if (!opened.regular) {
      ::close(opened.descriptor);
      return {.error = notARegularFile(filePath)};
    }
    ReadResult result = readAll(opened.descriptor, filePath, opened.identity.size);
    result.identity = opened.identity;
    result.racy = posix::isRacy(opened.descriptor, opened.identity, started);
    ::close(opened.descriptor);
    return result;
  }

  OpenResult openForRewrite(const NativeString& filePath) override {
    const Opened opened = openWithoutBlocking(filePath, O_RDWR);
    if (opened.descriptor < 0) {
      return {.error = systemError("open", filePath, opened.error),
              .missing = isMissing(opened.error)};
    }
    return {.file = posix::rewriteFileOn(opened.descriptor, filePath), .identity = opened.identity};
  }

  OpenResult openUnfollowed(const NativeString& filePath) override {
    const Opened opened = openWithoutBlocking(filePath, O_WRONLY | O_NOFOLLOW);
    if (opened.descriptor < 0) {
      return {.error = systemError("open", filePath, opened.error),
              .missing = isMissing(opened.error)};
    }
    if (!opened.regular) {
      ::close(opened.descriptor);
      return {.error = notARegularFile(filePath)};
    }
    return {.file = posix::rewriteFileOn(opened.descriptor, filePath), .identity = opened.identity};
  }

  GuardedRead readUnfollowed(const NativeString& filePath) override {
    return readUnfollowedUpTo(filePath, std::nullopt);
  }

  GuardedRead readHeadUnfollowed(const NativeString& filePath) override {
    return readUnfollowedUpTo(filePath, journalHeadRoom);
  }

  OpenResult createNew(const NativeString& filePath) override {
    const int descriptor =
        ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
      const int code = errno;
      return {.error = systemError("create", filePath, code),
              .missing = isMissing(code),
              .exists = code == EEXIST};
    }
    return {.file = posix::rewriteFileOn(descriptor, filePath)};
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

  FoldersMade createFolders(const NativeString& folderPath) override {
    FoldersMade result;
    const std::vector<std::string> folders = posix::foldersDownTo(folderPath);
    for (std::size_t i = 1; i < folders.size(); ++i) {
      if (::mkdir(folders[i].c_str(), 0700) == 0) {
        result.made.push_back(folders[i]);
      } else if (errno != EEXIST) {
        result.error = systemError("create", folders[i], errno);
        return result;
      }
      if (std::string why = posix::foreignFolder(folders[i], true); !why.empty()) {
        result.error = Error("create " + folderPath + ": " + why);
        return result;
      }
    }
    return result;
  }

  StateFolder userStateFolder() override { return trustedStateFolder(); }

  Accounts accounts() override { return runAccounts(); }

  LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) override {
    using Outcome = LockResult::Outcome;
    const Opened opened = openWithoutBlocking(filePath, O_RDONLY);
    if (opened.descriptor < 0) {
      if (!isMissing(opened.error)) {
        return {.outcome = Outcome::unopened, .error = systemError("open", filePath, opened.error)};
      }
      NativeString place = resolvedMissing(filePath);
      return {.outcome = place.empty() ? Outcome::folderMissing : Outcome::missing,
              .resolvedPath = std::move(place)};
    }
    auto lock = std::make_unique<PosixFileLock>(opened.descriptor);
    if (!opened.regular) {
      return {.outcome = Outcome::notRegular};
    }
    const posix::JournalPointer pointer = posix::journalPointerOf(opened.descriptor);
    LockResult result{
        .outcome = Outcome::failed,
        .identity = opened.identity,
        .owner = opened.standing.owner,
        .access = posix::accessOf(opened.descriptor, opened.group, opened.standing.mode),
        .journalPointer = pointer.path};
    // A pointer that cannot be read may name a journal this run would miss.
    if (pointer.error != 0) {
      result.error =
          Error(systemError("read", filePath, pointer.error).message() +
                "; it is the file's journal pointer (" + std::string(journalPointerAttribute) +
                "), which " + pointerRemoval(filePath) + " removes");
      return result;
    }
    int resolveError = 0;
    result.resolvedPath = resolved(filePath, opened.identity, resolveError);
    if (result.resolvedPath.empty()) {
      result.error = resolveError != 0 ? systemError("resolve", filePath, resolveError)
                                       : movedWhileLocked(filePath);
      return result;
    }
    int code = lockWithin(opened.descriptor, patience);
    if (code == EBADF) {
      // NFS locks a file only through a descriptor open for writing.
      const Opened writable = openWithoutBlocking(filePath, O_RDWR);
      if (writable.descriptor >= 0) {
        lock = std::make_unique<PosixFileLock>(writable.descriptor);
        if (writable.identity.device != opened.identity.device ||
            writable.identity.index != opened.identity.index) {
          result.error = movedWhileLocked(filePath);
          return result;
        }
        code = lockWithin(writable.descriptor, patience);
      }
    }
    if (code == 0) {
      result.outcome = Outcome::locked;
      result.lock = std::move(lock);
    } else if (code == EWOULDBLOCK) {
      result.outcome = Outcome::busy;
    } else if (locksUnsupported(code)) {
      result.outcome = Outcome::unlocked;
    } else {
      result.error = systemError("lock", filePath, code);
    }
    return result;
  }

  std::unique_ptr<InterruptHold> holdInterrupts() override { return holdInterruptsFromOutside(); }

  RunIdentity thisRun() override { return currentRun(); }

  RunFacts factsOf(const RunIdentity& run) override { return hostsclean::factsOf(run); }

  void pause(std::chrono::milliseconds time) override { std::this_thread::sleep_for(time); }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool removalIsFinal() const override { return true; }

 private:
  // As readUnfollowed, reading at most `limit` bytes where one is given.
  static GuardedRead readUnfollowedUpTo(const NativeString& filePath,
                                        std::optional<std::uint64_t> limit) {
    const Opened opened = openWithoutBlocking(filePath, O_RDONLY | O_NOFOLLOW);
    GuardedRead result;
    if (opened.descriptor < 0) {
      struct stat status {};
      if (opened.error == ENAMETOOLONG) {
        result.standing.kind = NameStanding::Kind::other;
      } else if (isMissing(opened.error)) {
        result.standing.kind = NameStanding::Kind::missing;
      } else {
        // A link (ELOOP), or a file this user may not read.
        if (::lstat(filePath.c_str(), &status) == 0) {
          result.standing = standingOf(status);
        }
        result.error = systemError("open", filePath, opened.error);
      }
      return result;
    }
    result.standing = opened.standing;
    if (opened.regular && !limit) {
      gatherTrustFacts(filePath, opened.owner, result.standing);
    }
    if (opened.regular) {
      result.identity = opened.identity;
      const std::uint64_t wanted = std::min(opened.identity.size, limit.value_or(~0ull));
      ReadResult read = readAll(opened.descriptor, filePath, wanted, limit.value_or(~0ull));
      result.content = std::move(read.content);
      result.error = read.error;
    }
    ::close(opened.descriptor);
    return result;
  }

  // [4] What the trust rule asks of a journal found beyond its own stat:
  // its owner's groups, where the rule may need them (for no one it trusts
  // by name: this user and root), and the folders it is in.
  static void gatherTrustFacts(const NativeString& filePath, uid_t owner, NameStanding& standing) {
    if (owner != ::geteuid() && owner != 0) {
      standing.ownerGroups = posix::groupsOf(owner);
    }
    standing.folders = posix::foldersHolding(filePath);
  }

  // The path with every link resolved, when it still names the file with
  // `identity`; empty otherwise, with `code` set when the system could not
  // resolve it.
  static NativeString resolved(const NativeString& filePath, const FileIdentity& identity,
                               int& code) {
    char* path = ::realpath(filePath.c_str(), nullptr);
    if (path == nullptr) {
      code = isMissing(errno) ? 0 : errno;
      return {};
    }
    NativeString result(path);
    std::free(path);
    struct stat status {};
    if (::stat(result.c_str(), &status) != 0) {
      code = isMissing(errno) ? 0 : errno;
      return {};
    }
    if (static_cast<std::uint64_t>(status.st_dev) != identity.device ||
        static_cast<std::uint64_t>(status.st_ino) != identity.index) {
      return {};
    }
    return result;
  }

  // Its folder resolved, and its name; empty when the folder is not there.
  static NativeString resolvedMissing(const NativeString& filePath) {
    const std::filesystem::path path(filePath);
    char* folder = ::realpath(folderOf(filePath).c_str(), nullptr);
    if (folder == nullptr) {
      return {};
    }
    NativeString result = (std::filesystem::path(folder) / path.filename()).native();
    std::free(folder);
    return result;
  }

  // The file from its offset to its end, or its first `limit` bytes.
  static ReadResult readAll(int descriptor, const NativeString& filePath, std::uint64_t size,
                            std::uint64_t limit = ~0ull) {
    std::uint64_t left = limit;
    return readWhole(filePath, static_cast<std::size_t>(size),
                     [&](char* into, std::size_t room) -> ChunkRead {
                       room = static_cast<std::size_t>(std::min<std::uint64_t>(room, left));
                       for (;;) {
                         const ssize_t got = room == 0 ? 0 : ::read(descriptor, into, room);
                         if (got >= 0) {
                           left -= static_cast<std::uint64_t>(got);
                           return {.count = static_cast<std::size_t>(got)};
                         }
                         if (errno != EINTR) {
                           return {.error = systemError("read", filePath, errno)};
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

bool isSamePath(std::string_view utf8, const NativeString& path) {
  return utf8 == path;
}

}  // namespace hostsclean
