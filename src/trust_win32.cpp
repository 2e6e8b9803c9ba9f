#include "trust_win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <array>

#include "paths_win32.h"
#include "text_win32.h"
#include "trust.h"

namespace hostsclean {
namespace win32 {
namespace {

// The SID as text ("S-1-5-18"); empty when the system cannot spell it.
Owner sidText(PSID sid) {
  LPWSTR text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) {
    return {};
  }
  Owner result = toUtf8(NativeString(text));
  LocalFree(text);
  return result;
}

constexpr std::string_view everyone = "S-1-1-0";
constexpr std::string_view ownerRights = "S-1-3-4";

// Rights that change a file's bytes, or its access list or owner, through
// which the bytes can be had.
constexpr ACCESS_MASK writeRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The integrity level of the token's label; empty when the system does not
// tell.
std::optional<DWORD> integrityLevelOf(HANDLE token) {
  // The label and the SID it points to, in room aligned for the label.
  union {
    TOKEN_MANDATORY_LABEL mandatory;
    std::array<unsigned char, sizeof(TOKEN_MANDATORY_LABEL) + SECURITY_MAX_SID_SIZE> bytes;
  } label{};
  DWORD size = 0;
  if (!GetTokenInformation(token, TokenIntegrityLevel, &label, sizeof label, &size)) {
    return std::nullopt;
  }
  const PSID sid = label.mandatory.Label.Sid;
  return *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1);
}

bool runsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return countsAsElevated(std::nullopt, std::nullopt);
  }
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  std::optional<bool> elevatedToken;
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) {
    elevatedToken = elevation.TokenIsElevated != 0;
  }
  const std::optional<DWORD> level =
      elevatedToken == false ? integrityLevelOf(token) : std::nullopt;
  CloseHandle(token);
  return countsAsElevated(elevatedToken, level);
}

}  // namespace

bool isHighLabel(const std::optional<MandatoryLabel>& label) {
  return label && !label->inheritOnly && label->level >= SECURITY_MANDATORY_HIGH_RID &&
         (label->policy & SYSTEM_MANDATORY_LABEL_NO_WRITE_UP) != 0;
}

bool countsAsElevated(std::optional<bool> elevatedToken, std::optional<DWORD> integrityLevel) {
  if (elevatedToken != false) {
    return true;
  }
  return !integrityLevel || *integrityLevel >= SECURITY_MANDATORY_HIGH_RID;
}

std::vector<Owner> writersOf(const Owner& owner,
                             const std::optional<std::vector<AccessEntry>>& entries, bool folder) {
  const ACCESS_MASK rights = folder ? writeRights | FILE_DELETE_CHILD | DELETE : writeRights;
  if (!entries) {
    return {Owner(everyone)};  // no access list at all lets everyone in
  }
  std::vector<Owner> writers;
  for (const AccessEntry& entry : *entries) {
    if (!entry.allows || entry.inheritOnly || (entry.mask & rights) == 0) {
      continue;
    }
    const Owner& writer = entry.sid == ownerRights ? owner : entry.sid;
    if (std::ranges::find(writers, writer) == writers.end()) {
      writers.push_back(writer);
    }
  }
  return writers;
}

// The user of this process's token; empty when the system does not tell.
Owner tokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return {};
  }
  alignas(TOKEN_USER) std::array<unsigned char, sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE> user{};
  DWORD size = 0;
  Owner result;
  if (GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size)) {
    result = sidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
  }
  CloseHandle(token);
  return result;
}

// The entry as the trust rule reads it; only allowed entries tell their
// mask and SID, as both kinds of them start alike: header, mask, SID.
AccessEntry entryOf(void* entry) {
  const auto* header = static_cast<const ACE_HEADER*>(entry);
  AccessEntry result{
      .allows = header->AceType == ACCESS_ALLOWED_ACE_TYPE ||
                header->AceType == ACCESS_ALLOWED_CALLBACK_ACE_TYPE,
      .inheritOnly = (header->AceFlags & INHERIT_ONLY_ACE) != 0,
  };
  if (result.allows) {
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    result.mask = allowed->Mask;
    result.sid = sidText(&allowed->SidStart);
  }
  return result;
}

std::optional<MandatoryLabel> labelIn(const ACL* list) {
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* entry = nullptr;
    if (GetAce(const_cast<ACL*>(list), i, &entry) &&
        static_cast<const ACE_HEADER*>(entry)->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      auto* mandatory = static_cast<SYSTEM_MANDATORY_LABEL_ACE*>(entry);
      const PSID sid = &mandatory->SidStart;
      return MandatoryLabel{
          .level = *GetSidSubAuthority(sid, *GetSidSubAuthorityCount(sid) - 1u),
          .policy = mandatory->Mask,
          .inheritOnly = (mandatory->Header.AceFlags & INHERIT_ONLY_ACE) != 0,
      };
    }
  }
  return std::nullopt;
}

// The label the handle's object carries; none where it has none, or the
// system does not tell (asked apart, so that a volume that keeps no labels
// still tells owner and access list).
std::optional<MandatoryLabel> labelOf(HANDLE handle) {
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT, LABEL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                      &list, &descriptor) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::optional<MandatoryLabel> label = labelIn(list);
  LocalFree(descriptor);
  return label;
}

Security securityOf(HANDLE handle, bool folder) {
  Security result;
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &list, nullptr, &descriptor) != ERROR_SUCCESS) {
    return result;
  }
  result.owner = sidText(owner);
  if (list == nullptr) {
    result.writers = writersOf(result.owner, std::nullopt, folder);
  } else {
    std::vector<AccessEntry> entries;
    bool unreadable = false;
    for (DWORD i = 0; i < list->AceCount && !unreadable; ++i) {
      void* entry = nullptr;
      unreadable = !GetAce(list, i, &entry);
      if (!unreadable) {
        entries.push_back(entryOf(entry));
      }
    }
    result.writers = writersOf(result.owner, entries, folder);
    if (unreadable) {
      result.owner.clear();  // an access list it cannot read is trusted by no one
    }
  }
  LocalFree(descriptor);
  result.highLabel = isHighLabel(labelOf(handle));
  return result;
}

std::string folderDistrust(const Security& folder, const Accounts& accounts) {
  const auto isTrusted = [&](const Owner& who) {
    return !who.empty() && (who == accounts.runUser ||
                            std::ranges::any_of(accounts.system, [&](const Account& account) {
                              return account.id == who;
                            }));
  };
  if (!isTrusted(folder.owner)) {
    return folder.owner.empty() ? "its owner is not known" : "it is owned by " + folder.owner;
  }
  for (const Owner& writer : folder.writers) {
    if (!isTrusted(writer)) {
      return "its access list lets " + writer + " change what it holds";
    }
  }
  return {};
}

std::string foreignFolder(const NativeString& path) {
  const HANDLE folder = CreateFileW(path.c_str(), READ_CONTROL,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) {
    return systemMessage(GetLastError());
  }
  const std::string why = folderDistrust(securityOf(folder, true), runAccounts());
  CloseHandle(folder);
  return why;
}

std::wstring privateAccessText(bool elevated, const Owner& user) {
  const std::wstring administratorsAndSystem = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (elevated) {
    return administratorsAndSystem + L"S:(ML;;NW;;;HI)";
  }
  return administratorsAndSystem + L"(A;;FA;;;" + toUtf16(user) + L")";
}

PrivateAccess::PrivateAccess() {
  const bool elevated = runsElevated();
  const Owner user = tokenUser();
  if (!elevated && user.empty()) {
    error_ = ERROR_INVALID_SID;
    return;
  }
  const std::wstring text = privateAccessText(elevated, user);
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text.c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    error_ = GetLastError();
  }
  attributes_.lpSecurityDescriptor = descriptor_;
}

PrivateAccess::~PrivateAccess() {
  LocalFree(descriptor_);
}

}  // namespace win32

namespace {

// Why someone else could change a folder on the way to the state folder that
// is there already, below the volume's root: the folder and why; empty when
// no one could.
std::string foreignFolderOnTheWay(const NativeString& stateFolder) {
  for (const NativeString& folder : win32::foldersBelowRoot(stateFolder)) {
    const NativeString path = win32::systemPath(folder);
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      return {};  // made, later, for this user alone
    }
    if (std::string why = win32::foreignFolder(path); !why.empty()) {
      return toUtf8(folder) + ": " + why;
    }
  }
  return {};
}

}  // namespace

// Programs of the same user without elevation can write LOCALAPPDATA, so
// an elevated run neither keeps its journal there nor plays one back. A
// folder on the way that someone else could change is no place at all:
// what it holds could be anyone's, for reading as for writing.
StateFolder trustedStateFolder() {
  std::array<wchar_t, 32768> folder{};
  const DWORD length =
      GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), static_cast<DWORD>(folder.size()));
  if (length == 0 || length >= folder.size()) {
    return {.unusable = "LOCALAPPDATA is not set"};
  }
  StateFolder state{.path = NativeString(folder.data(), length) + L"\\hostsclean"};
  if (std::string why = foreignFolderOnTheWay(state.path); !why.empty()) {
    return {.unusable = toUtf8(state.path) + " is not this user's alone: " + why};
  }
  if (win32::runsElevated()) {
    state.refusal =
        "this run is elevated, and programs without elevation can write there; run hostsclean "
        "without elevation, or remove it";
  }
  return state;
}

// An elevated run's files belong to Administrators; the system's own, to
// SYSTEM or TrustedInstaller.
Accounts runAccounts() {
  return {
      .runUser = win32::tokenUser(),
      .system = {{.id = "S-1-5-32-544", .name = "Administrators"},
                 {.id = "S-1-5-18", .name = "SYSTEM"},
                 {.id = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                  .name = "TrustedInstaller"}},
      .elevated = win32::runsElevated(),
  };
}

}  // namespace hostsclean
