#pragma once

// The POSIX trust decisions the file system and the tests need beyond
// trust.h.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace hostsclean::posix {

// Each folder from the root down to `folder`, the root included.
std::vector<std::string> foldersDownTo(const std::string& folder);

// What lstat tells of a folder that the trust in it rests on.
struct FolderStatus {
  bool isFolder = false;
  uid_t owner = 0;
  std::uint32_t mode = 0;  // permission bits, the sticky one included
};

// Why someone but `runUser` (or root, where `rootToo`) could change what the
// folder holds; empty when no one could. A folder others may write counts
// when it is root's and sticky (as /tmp): no one else can then rename or
// remove what is in it.
std::string folderDistrust(const std::string& folder, const FolderStatus& status, uid_t runUser,
                           bool rootToo);

// The same for the folder on disk, as this process's effective user.
std::string foreignFolder(const std::string& folder, bool rootToo);

// Where the state folder goes, from XDG_STATE_HOME and HOME (null when not
// set): under `base`, or nowhere, for the reason in `unusable`.
struct StatePlace {
  std::string base = {};
  std::string folder = {};
  std::string unusable = {};

  bool operator==(const StatePlace&) const = default;
};

StatePlace statePlaceOf(const char* stateHome, const char* home);

// `access` with what an access list adds, in the binary form the system
// keeps it in (the attribute system.posix_acl_access). A list in any other
// form lets no group of the file's write it, and names no one.
PosixAccess withAccessList(PosixAccess access, std::string_view list);

// Who may write the file open at `descriptor`, of `group` with permission
// bits `mode`, besides its owner.
PosixAccess accessOf(int descriptor, gid_t group, std::uint32_t mode);

// The groups `user` is a member of, its own first, as the user database's
// files tell (the texts of /etc/passwd and /etc/group); none where they do
// not know the user. A user known only to another source (a directory
// service) is a member of none: a static program has no way to ask one.
std::vector<std::string> groupsIn(std::string_view passwd, std::string_view group, uid_t user);
std::vector<std::string> groupsOf(uid_t user);

// Each folder from the root down to the one that holds `path`, as lstat
// tells it; one that cannot be looked at is no folder.
std::vector<FolderStanding> foldersHolding(const std::string& path);

}  // namespace hostsclean::posix
