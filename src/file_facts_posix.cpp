/*
 * Turns stat results, clock readings and errno codes into the program's own identities, standings
 * and errors. File times and the system clock go through one conversion to nanoseconds, so that
 * the racy check can add a timestamp step to a file's latest change and compare the sum with the
 * moment a read began.
 */
#include "file_facts_posix.h"

#include <sys/vfs.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace hostsclean::posix {
namespace {

std::uint64_t nanoseconds(const struct timespec& time) {
  return static_cast<std::uint64_t>(time.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(time.tv_nsec);
}

// The file system's type at `descriptor` (statfs's f_type), if it tells.
std::optional<std::uint64_t> fileSystemTypeOf(int descriptor) {
  struct statfs system {};
  // A failed query is no error for the caller: without a type, timestampStep falls back to its
  // coarsest step.
  if (::fstatfs(descriptor, &system) != 0) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(system.f_type);
}

// Those that keep nanoseconds, where the inode has room for them, and stamp
// a file from the kernel's coarse clock, once a tick (before Linux 6.13).
bool stampsFinely(std::uint64_t type) {
  switch (type) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0x2FC12FC1:  // zfs
    case 0xF2F52010:  // f2fs
      return true;
    default:
      return false;
  }
}

}  // namespace

std::uint64_t systemTimeNow() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanoseconds(now);
}

std::uint64_t timestampStep(std::optional<std::uint64_t> type, const FileIdentity& identity) {
  constexpr std::uint64_t second = 1'000'000'000;
  constexpr std::uint64_t tick = 20'000'000;
  constexpr std::uint64_t coarsest = 2 * second;
  // A finely stamped file whose two times both happen to fall on whole seconds gets the coarse
  // step as well, which only makes more reads count as racy.
  const bool wholeSeconds = identity.modified % second == 0 && identity.changed % second == 0;
  return type && stampsFinely(*type) && !wholeSeconds ? tick : coarsest;
}

// With a 20 ms step, a file last changed at 9.99 s gives 10.01 s: a read started at 10.00 s is
// racy, one started at 10.02 s is not. An exact tie counts as racy.
bool isRacy(int descriptor, const FileIdentity& identity, std::uint64_t started) {
  return std::max(identity.modified, identity.changed) +
             timestampStep(fileSystemTypeOf(descriptor), identity) >=
         started;
}

Error systemError(std::string_view operation, const NativeString& path, int code) {
  return Error(std::string(operation) + " " + path + ": " + std::strerror(code));
}

bool isMissing(int code) {
  return code == ENOENT || code == ENOTDIR;
}

FileIdentity identityOf(const struct stat& status) {
  return {
      .device = static_cast<std::uint64_t>(status.st_dev),
      .index = static_cast<std::uint64_t>(status.st_ino),
      .size = static_cast<std::uint64_t>(status.st_size),
      .modified = nanoseconds(status.st_mtim),
      .changed = nanoseconds(status.st_ctim),
  };
}

NameStanding standingOf(const struct stat& status) {
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes
  // 0644.
  return {
      .kind = S_ISREG(status.st_mode)   ? NameStanding::Kind::regular
              : S_ISLNK(status.st_mode) ? NameStanding::Kind::link
                                        : NameStanding::Kind::other,
      .links = static_cast<std::uint64_t>(status.st_nlink),
      .owner = std::to_string(status.st_uid),
      .mode = static_cast<std::uint32_t>(status.st_mode & 07777),
  };
}

}  // namespace hostsclean::posix
