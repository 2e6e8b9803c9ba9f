/*
 * Opens, reads, creates and removes files through POSIX descriptors. Opens of existing names go
 * through openWithoutBlocking, which also gathers the file's identity and standing from the
 * descriptor itself, so that these facts belong to the file actually opened. On success the caller
 * must close the descriptor or hand it on to a RewriteFile; on failure it is -1 and the error
 * holds the errno code.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "file_facts_posix.h"
#include "file_system_posix.h"
#include "read_whole.h"
#include "rewrite_file_posix.h"

namespace hostsclean::posix {

Opened openWithoutBlocking(const NativeString& path, int flags) {
  Opened opened;
  // Without O_NONBLOCK, opening a FIFO that has no peer would hang before fstat could tell what it
  // is. O_NOCTTY keeps a terminal from becoming the controlling one.
  opened.descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (opened.descriptor < 0) {
    opened.error = errno;
    return opened;
  }
  struct stat status {};
  if (::fstat(opened.descriptor, &status) != 0) {
    // errno is saved first, because close may overwrite it.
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
  // O_NONBLOCK served only the open, so a regular file gets its other status flags back without
  // it.
  if (statusFlags < 0 ||
      (opened.regular && ::fcntl(opened.descriptor, F_SETFL, statusFlags & ~O_NONBLOCK) != 0)) {
    opened.error = errno;
    ::close(opened.descriptor);
    opened.descriptor = -1;
  }
  return opened;
}

Error notARegularFile(const NativeString& path) {
  return Error("read " + path + ": not a regular file");
}

ReadResult readAll(int descriptor, const NativeString& filePath, std::uint64_t size,
                   std::uint64_t limit) {
  std::uint64_t left = limit;
  return readWhole(filePath, static_cast<std::size_t>(size),
                   [&](char* into, std::size_t room) -> ChunkRead {
                     // Caps each read at what is left of the limit: with a limit of 10 and 8 bytes
                     // read, the next call asks for at most 2. Once nothing is left, a count of 0
                     // is reported without calling read, just as at the end of the file.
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

OpenResult openForRewrite(const NativeString& filePath) {
  const Opened opened = openWithoutBlocking(filePath, O_RDWR);
  if (opened.descriptor < 0) {
    return {.error = systemError("open", filePath, opened.error),
            .missing = isMissing(opened.error)};
  }
  return {.file = rewriteFileOn(opened.descriptor, filePath), .identity = opened.identity};
}

OpenResult openUnfollowed(const NativeString& filePath) {
  // O_NOFOLLOW refuses a link only as the last part of the path; links among its folders are still
  // followed.
  const Opened opened = openWithoutBlocking(filePath, O_WRONLY | O_NOFOLLOW);
  if (opened.descriptor < 0) {
    return {.error = systemError("open", filePath, opened.error),
            .missing = isMissing(opened.error)};
  }
  if (!opened.regular) {
    ::close(opened.descriptor);
    return {.error = notARegularFile(filePath)};
  }
  return {.file = rewriteFileOn(opened.descriptor, filePath), .identity = opened.identity};
}

OpenResult createNew(const NativeString& filePath) {
  // O_EXCL makes the call fail with EEXIST if the name is taken, even by a dangling link, so no
  // existing file is opened. Mode 0600 limits access to the owner from the start.
  const int descriptor =
      ::open(filePath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    const int code = errno;
    return {.error = systemError("create", filePath, code),
            .missing = isMissing(code),
            .exists = code == EEXIST};
  }
  return {.file = rewriteFileOn(descriptor, filePath)};
}

Error removeFile(const NativeString& filePath) {
  // A name that is already gone counts as removed.
  if (::unlink(filePath.c_str()) != 0 && !isMissing(errno)) {
    return systemError("remove", filePath, errno);
  }
  return {};
}

}  // namespace hostsclean::posix
