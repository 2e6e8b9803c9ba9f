#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace hostsclean {

// One process instance, as a journal records the run that wrote it: its
// host, the boot it runs in (Linux's boot id; empty where the system has
// none, as on Windows, whose creation times already tell boots apart), on
// Linux its pid namespace, its process id there and its start (clock ticks
// since boot on Linux; the creation time, in 100 ns units since 1601, on
// Windows). A process id alone is reused; with its start, boot and
// namespace it names one process.
struct RunIdentity {
  std::string host;  // UTF-8
  std::string boot;
  std::uint64_t pid = 0;
  std::uint64_t start = 0;  // 0: the run could not read its own
  // The inode of /proc/self/ns/pid; 0 where none was recorded (Windows, a
  // run that could not read it, a journal of an older build).
  std::uint64_t pidNamespace = 0;
  // Whether it held a lock its file system took on the file: a run of
  // another host or namespace, or one that recorded no start, would still
  // hold it while it writes. Journals before version 4 are taken as held,
  // as their builds took them.
  bool locked = true;

  bool operator==(const RunIdentity&) const = default;
};

// What asking for the recorded pid found, on POSIX: kill(pid, 0) and
// field 22 of /proc/PID/stat.
struct PosixProcessFacts {
  int killError = 0;                   // 0, or kill's errno
  std::optional<std::uint64_t> start;  // none where the stat could not be read
};

// What asking for the recorded pid found, on Windows.
struct WindowsProcessFacts {
  // OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION)'s error;
  // 0 where it opened.
  std::uint32_t openError = 0;
  // Where it opened: whether the handle is signaled (the process has
  // exited, whatever its exit code says).
  bool exited = false;
  // Its creation time, through the handle, else from the system's process
  // list; none where neither told it.
  std::optional<std::uint64_t> start;
  enum class Listed { unread, absent, present };
  // Where the open was refused: whether the system's process list has it.
  Listed listed = Listed::unread;
};

// What the platform gathered, now, of this host, of this run, and of the
// process that has the recorded pid.
struct RunFacts {
  std::string host;
  std::string boot;                // empty where it cannot be read, or none
  std::uint64_t pidNamespace = 0;  // 0 where it cannot be read, or none
  std::uint64_t ownPid = 0;
  // The largest pid the system gives (Linux's pid_max, within pid_t;
  // DWORD's largest on Windows).
  std::uint64_t maxPid = 0;
  // Windows: when this boot began, as a creation time; 0 where unknown.
  std::uint64_t bootStart = 0;
  std::variant<PosixProcessFacts, WindowsProcessFacts> process = PosixProcessFacts{};
};

enum class RunState {
  alive,       // the process that wrote it is still running on this host
  ended,       // it is not, or it would hold the lock this run holds
  elsewhere,   // another host's, or another pid namespace's, with no lock to tell
  cannotTell,  // it may be the process that has its pid now
  damaged,     // the header names no process that can be
};

struct RunVerdict {
  RunState state = RunState::ended;
  std::string reason;  // why, as a message says it
  std::string wayOut;  // for a stop: what the user can do that loses nothing
  std::string host;    // for another host's run: its name
};

// [9] What became of the run `recorded` names, from what this host tells
// now; `locked`: this run holds a lock its file system took on the file,
// which a live run of another host or namespace, or one that could not
// name itself, that took one too would hold instead.
RunVerdict judgeRun(const RunIdentity& recorded, const RunFacts& now, bool locked);

// Whether a process may have the id: none has 0, and none one past the
// system's largest; a pid outside is a damaged header, never asked about
// (kill(0) and kill(-1) signal groups).
bool isPossiblePid(std::uint64_t pid, std::uint64_t maxPid);

// This process.
RunIdentity currentRun();

// What this host tells now of `recorded`'s process.
RunFacts factsOf(const RunIdentity& recorded);

}  // namespace hostsclean
