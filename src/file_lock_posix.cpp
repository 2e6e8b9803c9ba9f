#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "file_facts_posix.h"
#include "file_system_posix.h"
#include "rewrite_file_posix.h"
#include "trust_posix.h"

namespace hostsclean::posix {
namespace {

Error movedWhileLocked(const NativeString& path) {
  return Error("resolve " + path + ": the file moved while it was being locked");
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

// The path with every link resolved, when it still names the file with
// `identity`; empty otherwise, with `code` set when the system could not
// resolve it.
NativeString resolved(const NativeString& filePath, const FileIdentity& identity, int& code) {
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
NativeString resolvedMissing(const NativeString& filePath) {
  const std::filesystem::path path(filePath);
  char* folder = ::realpath(folderOf(filePath).c_str(), nullptr);
  if (folder == nullptr) {
    return {};
  }
  NativeString result = (std::filesystem::path(folder) / path.filename()).native();
  std::free(folder);
  return result;
}

// The lock once the file is known and resolved: on NFS through a second
// descriptor, open for writing, of the same file.
LockResult takeLock(const NativeString& filePath, std::unique_ptr<PosixFileLock> lock,
                    int descriptor, std::chrono::milliseconds patience, LockResult result) {
  using Outcome = LockResult::Outcome;
  int code = lockWithin(descriptor, patience);
  if (code == EBADF) {
    // NFS locks a file only through a descriptor open for writing.
    const Opened writable = openWithoutBlocking(filePath, O_RDWR);
    if (writable.descriptor >= 0) {
      lock = std::make_unique<PosixFileLock>(writable.descriptor);
      if (writable.identity.device != result.identity.device ||
          writable.identity.index != result.identity.index) {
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

}  // namespace

ReadResult readFile(const NativeString& filePath) {
  const std::uint64_t started = systemTimeNow();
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
  result.racy = isRacy(opened.descriptor, opened.identity, started);
  ::close(opened.descriptor);
  return result;
}

LockResult lockFile(const NativeString& filePath, std::chrono::milliseconds patience) {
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
  const JournalPointer pointer = journalPointerOf(opened.descriptor);
  LockResult result{.outcome = Outcome::failed,
                    .identity = opened.identity,
                    .owner = opened.standing.owner,
                    .access = accessOf(opened.descriptor, opened.group, opened.standing.mode),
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
  return takeLock(filePath, std::move(lock), opened.descriptor, patience, std::move(result));
}

}  // namespace hostsclean::posix
