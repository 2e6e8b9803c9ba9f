// Plays a process that a run may not open, as the System process, CSRSS
// or a service refuse an unelevated one: it sets an access list on itself
// that denies everyone the query and the wait a run opens a process for,
// then says who it is and lives on for a while.
//
//   deny_open.exe READY MILLISECONDS
//
// READY is written once the list is set: "PID START HOST", START its
// creation time (100 ns units since 1601), HOST the computer's name.
// Exits 0 after MILLISECONDS, 1 when the list could not be set, 2 on a
// wrong call.

#include <aclapi.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>

namespace {

bool denyOpens() {
  BYTE world[SECURITY_MAX_SID_SIZE];
  DWORD worldSize = sizeof(world);
  if (!CreateWellKnownSid(WinWorldSid, nullptr, world, &worldSize)) {
    return false;
  }
  // Room for two ACEs, each a SID after its header.
  BYTE list[sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  auto* acl = reinterpret_cast<ACL*>(list);
  const DWORD denied = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_QUERY_INFORMATION | SYNCHRONIZE;
  return InitializeAcl(acl, sizeof(list), ACL_REVISION) &&
         AddAccessDeniedAce(acl, ACL_REVISION, denied, world) &&
         AddAccessAllowedAce(acl, ACL_REVISION, PROCESS_TERMINATE | READ_CONTROL, world) &&
         SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                         nullptr, acl, nullptr) == ERROR_SUCCESS;
}

bool told(const wchar_t* path) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  wchar_t host[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD hostLength = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetProcessTimes(GetCurrentProcess(), &creation, &exit, &kernel, &user) ||
      !GetComputerNameW(host, &hostLength)) {
    return false;
  }
  const unsigned long long start =
      (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
  FILE* ready = _wfopen(path, L"w");
  if (ready == nullptr) {
    return false;
  }
  const bool written =
      std::fwprintf(ready, L"%lu %llu %ls\n", GetCurrentProcessId(), start, host) > 0;
  return std::fclose(ready) == 0 && written;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) {
    return 2;
  }
  if (!denyOpens()) {
    return 1;
  }
  if (!told(argv[1])) {
    return 2;
  }
  Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
  return 0;
}
