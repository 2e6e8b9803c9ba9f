#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace hostsclean {

// What a journal is judged against, besides its own standing: the run's
// accounts, the file it is the journal of, and its place.
struct TrustGround {
  Accounts accounts = {};
  Owner fileOwner = {};
  std::vector<Owner> fileWriters = {};  // whom the file's access list lets write it (Windows)
  std::optional<PosixAccess> fileAccess = std::nullopt;  // who else may write it (POSIX)
  bool inStateFolder = false;
  // Known only from the file's pointer to it: the journal is in another
  // run's state folder, which must be the journal owner's.
  bool pointedTo = false;
  std::string placeRefusal = {};  // not empty: the place itself is not trusted
};

// [4] Why a journal must not be played back; empty when it may be: a
// regular file with one name, owned by this user, the file's owner, one
// of the system's accounts, or (POSIX) a user the file's mode or access
// list lets write it (only by this user, in the state folder), that no one
// else but the system's accounts may write. Whoever could have written it
// must have been able to write the file. A journal the file points to must
// also be in folders that only its owner or the system's accounts could
// change. In an elevated run this user stands for the same user's programs
// without elevation too, so it counts as an owner or a writer only where a
// label keeps those out or where the file's own access list lets this user
// write it anyway. Where another user's run would settle it, the reason
// says so.
std::string journalDistrust(const NameStanding& standing, const TrustGround& ground);

// Why someone but `owner` or one of the system's accounts could change what
// the folder holds (POSIX); empty when no one could. One that others may
// write counts where it is a system account's and sticky (as /tmp): no one
// else can then rename or remove what is in it.
std::string folderDistrust(const FolderStanding& folder, const Owner& owner,
                           const Accounts& accounts);

// Whether `who`, a member of `groups`, may write a file that is not its own,
// as POSIX checks it: a named user's entry first, then any of its groups'
// entries, the others' bits only where none of them names it.
bool writesFile(const Owner& who, const std::vector<Owner>& groups, const PosixAccess& access);

// Which state folder counts, and why not when none does: what
// FileSystem::userStateFolder() gives.
StateFolder trustedStateFolder();

// The user the run acts as and the system's own accounts, as the trust rule
// (journalDistrust()) names them: what FileSystem::accounts() gives.
Accounts runAccounts();

}  // namespace hostsclean
