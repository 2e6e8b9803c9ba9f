#include "trust.h"

#include <algorithm>
#include <charconv>

namespace hostsclean {
namespace {

bool isAmong(const std::vector<Owner>& owners, const Owner& who) {
  return std::ranges::find(owners, who) != owners.end();
}

bool isSystem(const Accounts& accounts, const Owner& who) {
  return std::ranges::any_of(accounts.system,
                             [&](const Account& account) { return account.id == who; });
}

constexpr std::uint32_t groupMayWrite = 020;
constexpr std::uint32_t othersMayWrite = 002;
constexpr std::uint32_t sticky = 01000;

// Whom an owner the rule refuses is weighed against, for the message.
std::string trustedOwners(const Accounts& accounts, bool inStateFolder, bool byAccess) {
  std::string trusted = "this user";
  if (!inStateFolder) {
    trusted += ", the file's owner";
    if (byAccess) {
      trusted += ", a user who may write the file";
    }
    for (std::size_t i = 0; i < accounts.system.size(); ++i) {
      trusted += (i + 1 == accounts.system.size() ? " or " : ", ") + accounts.system[i].name;
    }
  }
  return trusted;
}

// [4] Why the folders a journal the file points to is in could hold what
// someone but its owner put there: that run's state folder is its own.
std::string foreignPlace(const NameStanding& standing, const Accounts& accounts) {
  if (standing.folders.empty()) {
    return "the folders it is in are not known";
  }
  for (const FolderStanding& folder : standing.folders) {
    if (std::string why = folderDistrust(folder, standing.owner, accounts); !why.empty()) {
      return "the folders it is in are not its owner's alone: " + why;
    }
  }
  return {};
}

}  // namespace

std::string journalDistrust(const NameStanding& standing, const TrustGround& ground) {
  if (!ground.placeRefusal.empty()) {
    return ground.placeRefusal;
  }
  if (standing.kind == NameStanding::Kind::link) {
    return "it is a symbolic link";
  }
  if (standing.links > 1) {
    return "it has " + std::to_string(standing.links) + " names (hard links)";
  }
  const Accounts& accounts = ground.accounts;
  const auto isSystemAccount = [&](const Owner& who) { return isSystem(accounts, who); };
  const bool byAccess = ground.fileAccess.has_value();
  const bool ownerWrites =
      byAccess && writesFile(standing.owner, standing.ownerGroups, *ground.fileAccess);
  // Whatever this user's programs without elevation could have written,
  // they could have written into the file too.
  const bool runUserCounts = !accounts.elevated || standing.highLabel ||
                             accounts.runUser == ground.fileOwner ||
                             isAmong(ground.fileWriters, accounts.runUser);
  // Beside the file, whoever could have written the file could have written
  // its journal; in the state folder, only this user would.
  const auto mayOwn = [&](const Owner& who) {
    return !who.empty() &&
           ((who == accounts.runUser && runUserCounts) ||
            (!ground.inStateFolder && (who == ground.fileOwner || isSystemAccount(who) ||
                                       (who == standing.owner && ownerWrites))));
  };
  const std::string unelevated = " (this user, whose programs without elevation could write it)";
  if (standing.owner.empty()) {
    return "its owner is not known";
  }
  if (!mayOwn(standing.owner)) {
    if (standing.owner == accounts.runUser) {
      return "it is owned by " + standing.owner + unelevated + ", and this run is elevated";
    }
    const std::string owner = accounts.ownerLabel + standing.owner;
    std::string why = "it is owned by " + owner + ", not by " +
                      trustedOwners(accounts, ground.inStateFolder, byAccess);
    // Where a group may write the file, that user may be a member the user
    // database does not show (through a directory service, or a session's
    // own groups); its own run finds it beside the file or in its state
    // folder, and can tell.
    if (byAccess && !ground.inStateFolder && (ground.fileAccess->mode & groupMayWrite) != 0) {
      why += "; run hostsclean as " + owner + " to settle it, or remove it";
    }
    return why;
  }
  if ((standing.mode & 022) != 0) {
    char mode[8];
    const auto end = std::to_chars(mode, mode + sizeof mode, standing.mode & 07777, 8).ptr;
    return "group or others may write it (mode 0" + std::string(mode, end) + ")";
  }
  // The system's accounts could take any file over anyway.
  for (const Owner& writer : standing.writers) {
    if (!mayOwn(writer) && !isSystemAccount(writer)) {
      return "its access list lets " + writer + (writer == accounts.runUser ? unelevated : "") +
             " write it";
    }
  }
  return ground.pointedTo ? foreignPlace(standing, accounts) : std::string();
}

std::string folderDistrust(const FolderStanding& folder, const Owner& owner,
                           const Accounts& accounts) {
  const std::string path = toUtf8(folder.path);
  if (!folder.isFolder) {
    return path + " is not a folder";
  }
  const bool bySystem = isSystem(accounts, folder.owner);
  if (folder.owner != owner && !bySystem) {
    return path + " is owned by " + accounts.ownerLabel + folder.owner;
  }
  if ((folder.mode & (groupMayWrite | othersMayWrite)) != 0 &&
      !(bySystem && (folder.mode & sticky) != 0)) {
    return path + " may be written by group or others";
  }
  return {};
}

bool writesFile(const Owner& who, const std::vector<Owner>& groups, const PosixAccess& access) {
  // With an access list, the group's bits are its mask, which bounds every
  // entry but the owner's and the others'.
  const bool maskWrites = (access.mode & groupMayWrite) != 0;
  const auto user = std::ranges::find(access.users, who, &PosixAccess::Entry::id);
  if (user != access.users.end()) {
    return user->writes && maskWrites;
  }
  bool named = false;
  if (isAmong(groups, access.group)) {
    if (access.groupWrites.value_or(true) && maskWrites) {
      return true;
    }
    named = true;
  }
  for (const PosixAccess::Entry& group : access.groups) {
    if (isAmong(groups, group.id)) {
      if (group.writes && maskWrites) {
        return true;
      }
      named = true;
    }
  }
  return !named && (access.mode & othersMayWrite) != 0;
}

}  // namespace hostsclean
