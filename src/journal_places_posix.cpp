#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "file_facts_posix.h"
#include "file_system_posix.h"
#include "trust_posix.h"

namespace hostsclean::posix {
namespace {

// Enough for a journal's header with the longest path, host and boot id.
constexpr std::uint64_t journalHeadRoom = 8192;

// [4] What the trust rule asks of a journal found beyond its own stat:
// its owner's groups, where the rule may need them (for no one it trusts
// by name: this user and root), and the folders it is in.
void gatherTrustFacts(const NativeString& filePath, uid_t owner, NameStanding& standing) {
  if (owner != ::geteuid() && owner != 0) {
    standing.ownerGroups = groupsOf(owner);
  }
  standing.folders = foldersHolding(filePath);
}

// A found journal's name, never followed, and its bytes: at most `limit`
// where one is given.
GuardedRead readUnfollowedUpTo(const NativeString& filePath, std::optional<std::uint64_t> limit) {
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

}  // namespace

GuardedRead readUnfollowed(const NativeString& filePath) {
  return readUnfollowedUpTo(filePath, std::nullopt);
}

GuardedRead readHeadUnfollowed(const NativeString& filePath) {
  return readUnfollowedUpTo(filePath, journalHeadRoom);
}

Error flushFolder(const NativeString& folderPath) {
  const int descriptor = ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) {
    return systemError("open", folderPath, errno);
  }
  const int flushed = ::fsync(descriptor);
  const int code = errno;
  ::close(descriptor);
  return flushed == 0 ? Error() : systemError("flush", folderPath, code);
}

FoldersMade createFolders(const NativeString& folderPath) {
  FoldersMade result;
  const std::vector<std::string> folders = foldersDownTo(folderPath);
  for (std::size_t i = 1; i < folders.size(); ++i) {
    if (::mkdir(folders[i].c_str(), 0700) == 0) {
      result.made.push_back(folders[i]);
    } else if (errno != EEXIST) {
      result.error = systemError("create", folders[i], errno);
      return result;
    }
    if (std::string why = foreignFolder(folders[i], true); !why.empty()) {
      result.error = Error("create " + folderPath + ": " + why);
      return result;
    }
  }
  return result;
}

}  // namespace hostsclean::posix
