#pragma once

// The Windows trust decisions the file system and the tests need beyond
// trust.h: who owns an open file and may write it, and the access a new
// journal or state folder is made with.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace hostsclean::win32 {

// Whether a token counts as elevated: a full administrator token, or an
// integrity level of High or above. What the system could not tell (empty)
// counts as elevated, which only keeps journals out of the user's own
// folders.
bool countsAsElevated(std::optional<bool> elevatedToken, std::optional<DWORD> integrityLevel);

// One entry of an access list, as far as the trust rule reads it.
struct AccessEntry {
  bool allows = false;       // an allowed entry, plain or with a condition
  bool inheritOnly = false;  // only handed down to what a folder holds
  ACCESS_MASK mask = 0;
  Owner sid = {};
};

// Whom an access list lets change an object's bytes, or its access list or
// owner, through which the bytes can be had (for a `folder`: add to it,
// remove or rename what it holds, or remove it): each once, OWNER RIGHTS
// ("S-1-3-4") as `owner`. An entry that only a folder hands down grants
// nothing on the object itself; no access list at all (none) lets everyone
// in.
std::vector<Owner> writersOf(const Owner& owner,
                             const std::optional<std::vector<AccessEntry>>& entries,
                             bool folder = false);

// An object's mandatory label, as far as the trust rule reads it.
struct MandatoryLabel {
  DWORD level = 0;   // the label SID's last part: SECURITY_MANDATORY_*_RID
  DWORD policy = 0;  // SYSTEM_MANDATORY_LABEL_NO_WRITE_UP and the others
  bool inheritOnly = false;
};

// Whether a label keeps every program without elevation from writing the
// object: High or above, with no-write-up, on the object itself. No label
// (none) counts as Medium.
bool isHighLabel(const std::optional<MandatoryLabel>& label);

// The label among a system access list's entries; none where there is none.
std::optional<MandatoryLabel> labelIn(const ACL* list);

// The user of this process's token; empty when the system does not tell.
Owner tokenUser();

struct Security {
  Owner owner;  // empty when the system does not tell
  std::vector<Owner> writers;
  bool highLabel = false;  // isHighLabel() of its label; false where it cannot be read
};

// Who owns the object the handle is open on (READ_CONTROL), whom its
// access list lets write it (writersOf()), and what its label keeps out.
Security securityOf(HANDLE handle, bool folder = false);

// Why someone but this user and the system's accounts could change what a
// folder of the state folder holds; empty when no one could: it must be
// owned by one of them, and its access list let no one else write in it.
std::string folderDistrust(const Security& folder, const Accounts& accounts);

// Why someone else could change what the folder at `path` (as the system
// spells it), which is there already, holds (folderDistrust() for this
// run's accounts); the system's text where it cannot be opened.
std::string foreignFolder(const NativeString& path);

// The descriptor, in SDDL, of what a run makes: a protected access list, so
// that nothing is inherited, for SYSTEM and Administrators; an elevated run
// adds a High label that no program without elevation may write up to,
// and no entry for `user` (the same SID as the user's programs without
// elevation); a run without elevation gives `user` full access.
std::wstring privateAccessText(bool elevated, const Owner& user);

// Security attributes for a new file or folder made with
// privateAccessText() for this run, whatever the folder it goes in would
// hand down. A journal beside the file gives the file's owner no entry
// either: like the POSIX one (0600), it is the run's own, and what settles
// it is the next run, elevated as this one was.
class PrivateAccess {
 public:
  PrivateAccess();
  PrivateAccess(const PrivateAccess&) = delete;
  PrivateAccess& operator=(const PrivateAccess&) = delete;
  ~PrivateAccess();

  // Not ERROR_SUCCESS: nothing may be made with them.
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  DWORD error_ = ERROR_SUCCESS;
};

}  // namespace hostsclean::win32
