#include <windows.h>
#include <winternl.h>

#include <string>
#include <vector>

#include "native_string.h"
#include "run_identity.h"

namespace hostsclean {
namespace {

std::string hostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  if (!::GetComputerNameW(name, &length)) {
    return {};
  }
  return toUtf8(NativeString(name, length));
}

std::uint64_t asNumber(const FILETIME& time) {
  return (std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime;
}

std::optional<std::uint64_t> creationOf(HANDLE process) {
  FILETIME creation{}, exit{}, kernel{}, user{};
  if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    return std::nullopt;
  }
  return asNumber(creation);
}

// When this boot began, as a creation time: the system time less the time
// since the boot.
std::uint64_t bootStart() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  constexpr std::uint64_t unitsPerMillisecond = 10'000;
  return asNumber(now) - ::GetTickCount64() * unitsPerMillisecond;
}

// The system's process list, which gives every process's creation time
// without opening it (the System process and CSRSS refuse any open).
void listed(DWORD pid, WindowsProcessFacts& process) {
  constexpr NTSTATUS lengthMismatch = static_cast<NTSTATUS>(0xC0000004);
  std::vector<std::byte> list(256 * 1024);
  NTSTATUS status = 0;
  for (int tries = 0; tries < 4; ++tries) {
    ULONG needed = 0;
    status = ::NtQuerySystemInformation(SystemProcessInformation, list.data(),
                                        static_cast<ULONG>(list.size()), &needed);
    if (status != lengthMismatch) {
      break;
    }
    list.resize(std::max<std::size_t>(needed, list.size()) * 2);
  }
  if (!NT_SUCCESS(status)) {
    return;
  }
  process.listed = WindowsProcessFacts::Listed::absent;
  for (std::size_t at = 0;;) {
    const auto* entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(list.data() + at);
    if (reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId) == pid) {
      process.listed = WindowsProcessFacts::Listed::present;
      process.start = static_cast<std::uint64_t>(entry->CreateTime.QuadPart);
      return;
    }
    if (entry->NextEntryOffset == 0) {
      return;
    }
    at += entry->NextEntryOffset;
  }
}

}  // namespace

RunIdentity currentRun() {
  return {.host = hostName(),
          .boot = {},
          .pid = ::GetCurrentProcessId(),
          .start = creationOf(::GetCurrentProcess()).value_or(0),
          .pidNamespace = 0};
}

RunFacts factsOf(const RunIdentity& recorded) {
  RunFacts facts{.host = hostName(),
                 .boot = {},
                 .pidNamespace = 0,
                 .ownPid = ::GetCurrentProcessId(),
                 .maxPid = MAXDWORD,
                 .bootStart = bootStart()};
  if (!isPossiblePid(recorded.pid, facts.maxPid)) {
    return facts;
  }
  WindowsProcessFacts process;
  const auto pid = static_cast<DWORD>(recorded.pid);
  HANDLE opened = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (opened == nullptr) {
    process.openError = ::GetLastError();
    listed(pid, process);
  } else {
    // The handle is signaled once the process has exited, whatever its
    // exit code (STILL_ACTIVE's 259 is one a process may exit with).
    process.exited = ::WaitForSingleObject(opened, 0) == WAIT_OBJECT_0;
    process.start = creationOf(opened);
    ::CloseHandle(opened);
  }
  facts.process = process;
  return facts;
}

}  // namespace hostsclean
