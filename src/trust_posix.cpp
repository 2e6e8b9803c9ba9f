/*
 * Gathers from lstat, an extended attribute and the user database who owns or may write files and
 * folders, with user and group ids as decimal text so that they compare as strings. The state
 * folder is picked from the environment, then the folders on its path are judged from the root
 * down by the rule in trust.h, and the first reason found makes it unusable. A file's access
 * starts from its mode and is refined by an access list, which changes what the group bits mean.
 * Nothing is cached, so each call reads the system afresh.
 */
#include "trust_posix.h"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "trust.h"

namespace hostsclean {
namespace posix {

// "/a/b" gives "/", "/a" and "/a/b". Root comes first, and foreignStateFolder() relies on that
// order to stop at the first folder that is absent.
std::vector<std::string> foldersDownTo(const std::string& folder) {
  std::vector<std::string> folders{"/"};
  std::filesystem::path prefix("/");
  for (const std::filesystem::path& part : std::filesystem::path(folder).relative_path()) {
    prefix /= part;
    folders.push_back(prefix.native());
  }
  return folders;
}

// The rule a journal's folders are judged by, with root as the one system
// account where `rootToo`.
std::string folderDistrust(const std::string& folder, const FolderStatus& status, uid_t runUser,
                           bool rootToo) {
  const Accounts accounts = runAccounts();
  // The qualified name is needed: inside this namespace the plain one finds the function being
  // defined, which hides the rule in trust.h.
  return hostsclean::folderDistrust({.path = folder,
                                     .isFolder = status.isFolder,
                                     .owner = std::to_string(status.owner),
                                     .mode = status.mode},
                                    std::to_string(runUser),
                                    {.runUser = {},
                                     .system = rootToo ? accounts.system : std::vector<Account>{},
                                     .ownerLabel = accounts.ownerLabel});
}

std::string foreignFolder(const std::string& folder, bool rootToo) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link in a folder's place is judged as no folder. A
  // failed lookup is itself a reason for distrust, never an empty answer.
  if (::lstat(folder.c_str(), &status) != 0) {
    return folder + ": " + std::strerror(errno);
  }
  return folderDistrust(folder,
                        {.isFolder = S_ISDIR(status.st_mode),
                         .owner = status.st_uid,
                         .mode = static_cast<std::uint32_t>(status.st_mode & 07777)},
                        ::geteuid(), rootToo);
}

// An empty variable counts as set but not absolute, since its first character is the terminator.
// With stateHome "state" and home "/home/u", the first test fails and the folder becomes
// "/home/u/.local/state/hostsclean".
StatePlace statePlaceOf(const char* stateHome, const char* home) {
  if (stateHome != nullptr && stateHome[0] == '/') {
    return {.base = stateHome, .folder = std::string(stateHome) + "/hostsclean"};
  }
  if (home != nullptr && home[0] == '/') {
    return {.base = home, .folder = std::string(home) + "/.local/state/hostsclean"};
  }
  std::string why = stateHome == nullptr ? "" : "XDG_STATE_HOME is not an absolute path, and ";
  why += home == nullptr ? "HOME is not set" : "HOME is not an absolute path";
  return {.unusable = why};
}

namespace {

// The attribute's form: a version, then entries of a tag, permissions and an
// id, little-endian.
constexpr std::uint32_t accessListVersion = 2;
constexpr std::size_t accessListHead = 4;
constexpr std::size_t accessEntrySize = 8;
constexpr std::uint16_t namedUserTag = 0x02;
constexpr std::uint16_t fileGroupTag = 0x04;
constexpr std::uint16_t namedGroupTag = 0x08;
constexpr std::uint16_t writePermission = 0x02;

// Goes from the last byte to the first, so 0x34 0x12 gives 0x1234. The caller must make sure that
// the range lies within `bytes` and that `count` is at most 4. Without the unsigned cast, a byte
// from 0x80 up could be sign-extended and overwrite the higher bits.
std::uint32_t littleEndian(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

// Empty parts are kept, so that field positions hold: "a::b" gives three parts, and an empty text
// gives one empty part. The parts are views into `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find(separator, at);
    parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) {
      return parts;
    }
    at = end + 1;
  }
}

// The colon-separated records of the user database's text, its NIS lines
// ("+", "-") left out.
std::vector<std::vector<std::string_view>> recordsOf(std::string_view text) {
  std::vector<std::vector<std::string_view>> records;
  for (const std::string_view line : split(text, '\n')) {
    if (!line.empty() && line[0] != '+' && line[0] != '-' && line[0] != '#') {
      records.push_back(split(line, ':'));
    }
  }
  return records;
}

// A file that cannot be opened reads as empty text, from which groupsIn() finds no user and so no
// groups.
std::string wholeFile(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

PosixAccess withAccessList(PosixAccess access, std::string_view list) {
  // With an access list present, the mode's group bits hold the list's mask, not the file group's
  // own right. That right is therefore cleared here and set again only by the group's own entry.
  access.groupWrites = false;
  // The length is tested first, so that the subtraction cannot wrap and the version is there to
  // read. Valid sizes are 4 plus a multiple of 8: 28 bytes hold three entries, 30 are refused.
  if (list.size() < accessListHead || (list.size() - accessListHead) % accessEntrySize != 0 ||
      littleEndian(list, 0, 4) != accessListVersion) {
    return access;
  }
  for (std::size_t at = accessListHead; at < list.size(); at += accessEntrySize) {
    const auto tag = littleEndian(list, at, 2);
    // The mask is not applied here; accessOf() asks for a list only when the mask allows writing.
    const bool writes = (littleEndian(list, at + 2, 2) & writePermission) != 0;
    const std::string id = std::to_string(littleEndian(list, at + 4, 4));
    if (tag == namedUserTag) {
      access.users.push_back({.id = id, .writes = writes});
    } else if (tag == namedGroupTag) {
      access.groups.push_back({.id = id, .writes = writes});
    } else if (tag == fileGroupTag) {
      access.groupWrites = writes;
    }
  }
  return access;
}

PosixAccess accessOf(int descriptor, gid_t group, std::uint32_t mode) {
  const PosixAccess access{.group = std::to_string(group), .mode = mode};
  // Where the group's bits (a list's mask) keep writers out, no entry of a
  // list lets anyone write: it is not asked for.
  if ((mode & S_IWGRP) == 0) {
    return access;
  }
  constexpr const char* name = "system.posix_acl_access";
  // Asked for its size first, and again where it grew in between. One that
  // cannot be read is taken for a list that lets no group write.
  for (;;) {
    const ssize_t size = ::fgetxattr(descriptor, name, nullptr, 0);
    if (size < 0) {
      // These two errors mean there is no list, so the mode alone decides. For any other error,
      // the empty list fails the length test and leaves the group without write access.
      return errno == ENODATA || errno == ENOTSUP ? access : withAccessList(access, {});
    }
    std::string list(static_cast<std::size_t>(size), '\0');
    const ssize_t length = ::fgetxattr(descriptor, name, list.data(), list.size());
    if (length >= 0) {
      // The list may have shrunk since its size was asked, and leftover zero bytes would be read
      // as entries.
      list.resize(static_cast<std::size_t>(length));
      return withAccessList(access, list);
    }
    if (errno != ERANGE) {
      return withAccessList(access, {});
    }
  }
}

std::vector<std::string> groupsIn(std::string_view passwd, std::string_view group, uid_t user) {
  const std::string id = std::to_string(user);
  std::string name;
  std::string primary;
  for (const std::vector<std::string_view>& fields : recordsOf(passwd)) {
    // The fields are name, password, user id and primary group id. For user 1000, "ann:x:1000:100"
    // with the group line "disk:x:6:ann" gives "100", then "6".
    if (fields.size() >= 4 && fields[2] == id) {
      name = fields[0];
      primary = fields[3];
      break;
    }
  }
  if (name.empty()) {
    return {};
  }
  std::vector<std::string> groups{primary};
  for (const std::vector<std::string_view>& fields : recordsOf(group)) {
    // The primary group is already in the result, so a line that also lists the user there must
    // not add it twice.
    if (fields.size() < 4 || fields[2] == primary) {
      continue;
    }
    for (const std::string_view member : split(fields[3], ',')) {
      if (member == name) {
        groups.emplace_back(fields[2]);
        break;
      }
    }
  }
  return groups;
}

std::vector<std::string> groupsOf(uid_t user) {
  return groupsIn(wholeFile("/etc/passwd"), wholeFile("/etc/group"), user);
}

// A folder that cannot be looked at stays in the result, with no owner and mode 0, so the caller
// can still refuse it.
std::vector<FolderStanding> foldersHolding(const std::string& path) {
  std::vector<FolderStanding> folders;
  for (std::string& folder : foldersDownTo(std::filesystem::path(path).parent_path().native())) {
    struct stat status {};
    const bool seen = ::lstat(folder.c_str(), &status) == 0;
    folders.push_back({.path = std::move(folder),
                       .isFolder = seen && S_ISDIR(status.st_mode),
                       .owner = seen ? std::to_string(status.st_uid) : std::string(),
                       .mode = static_cast<std::uint32_t>(status.st_mode & 07777)});
  }
  return folders;
}

}  // namespace posix

namespace {

bool exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Why the state folder `folder`, made under `base`, may hold what someone
// else wrote: the folders above `base` must be this user's or root's, the
// ones from `base` down this user's alone, where they exist.
std::string foreignStateFolder(const std::string& base, const std::string& folder) {
  // For base "/home/u" the depth is 3: "/" and "/home" (i = 0 and 1) may also be root's, while
  // "/home/u" and what follows must be this user's.
  const std::size_t baseDepth = posix::foldersDownTo(base).size();
  const std::vector<std::string> folders = posix::foldersDownTo(folder);
  // Stops at the first folder that is not found, as nothing below it can be looked up either.
  for (std::size_t i = 0; i < folders.size() && exists(folders[i]); ++i) {
    if (std::string why = posix::foreignFolder(folders[i], i + 1 < baseDepth); !why.empty()) {
      return why;
    }
  }
  return {};
}

}  // namespace

StateFolder trustedStateFolder() {
  const posix::StatePlace place =
      posix::statePlaceOf(std::getenv("XDG_STATE_HOME"), std::getenv("HOME"));
  if (!place.unusable.empty()) {
    return {.unusable = place.unusable};
  }
  if (std::string why = foreignStateFolder(place.base, place.folder); !why.empty()) {
    return {.unusable = place.folder + " is not this user's alone: " + why};
  }
  return {.path = place.folder};
}

// The effective user is the one foreignFolder() judges by too, so both must keep using the same
// id.
Accounts runAccounts() {
  return {.runUser = std::to_string(::geteuid()),
          .system = {{.id = "0", .name = "root"}},
          .ownerLabel = "user "};
}

}  // namespace hostsclean
