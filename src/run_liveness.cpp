// What became of the run a journal names: one decision over what the
// platform gathered (run_identity_*.cpp gather, and decide nothing).

#include <cerrno>
#include <string>

#include "run_identity.h"

namespace hostsclean {
namespace {

constexpr std::string_view restart =
    "if no hostsclean run is running, restart the computer and run hostsclean again";

// Windows' answers to OpenProcess, as winerror.h numbers them.
constexpr std::uint32_t errorInvalidParameter = 87;  // no process has the id

RunVerdict ended(std::string reason) {
  return {.state = RunState::ended, .reason = std::move(reason), .wayOut = {}, .host = {}};
}

RunVerdict cannotTell(std::string reason) {
  return {.state = RunState::cannotTell,
          .reason = std::move(reason),
          .wayOut = std::string(restart),
          .host = {}};
}

// A run whose processes this one cannot see would hold the lock this run
// holds, if it were still writing.
RunVerdict unseen(bool locked, std::string reason, std::string wayOut, std::string host = {}) {
  if (locked) {
    return ended(reason + "; the lock this run holds would be that run's");
  }
  return {.state = RunState::elsewhere,
          .reason = std::move(reason) + ", and the file system takes no lock",
          .wayOut = std::move(wayOut),
          .host = std::move(host)};
}

// The process that has the recorded pid, once it is known to exist: the
// run's own while its start is the recorded one.
RunVerdict byStart(const RunIdentity& recorded, std::optional<std::uint64_t> start, bool locked) {
  if (recorded.start == 0) {
    // [9] A run that cannot read its own start rewrites only under a lock.
    if (locked) {
      return ended("it recorded no start, and rewrote only under the lock this run holds");
    }
    return cannotTell("it recorded no start, so the process that has its pid now may be it");
  }
  if (!start) {
    return cannotTell("the start of the process that has its pid cannot be read");
  }
  if (*start != recorded.start) {
    return ended("its pid has been given to another process");
  }
  return {.state = RunState::alive, .reason = "its process is running", .wayOut = {}, .host = {}};
}

RunVerdict posixProcess(const RunIdentity& recorded, const PosixProcessFacts& process,
                        bool locked) {
  if (process.killError == ESRCH) {
    return ended("no process has its pid");
  }
  // EPERM: a process of another user's, which refuses the signal.
  if (process.killError != 0 && process.killError != EPERM) {
    return cannotTell("the system would not say whether its process exists (errno " +
                      std::to_string(process.killError) + ")");
  }
  return byStart(recorded, process.start, locked);
}

RunVerdict windowsProcess(const RunIdentity& recorded, const RunFacts& now,
                          const WindowsProcessFacts& process, bool locked) {
  using Listed = WindowsProcessFacts::Listed;
  if (process.openError == errorInvalidParameter ||
      (process.openError != 0 && process.listed == Listed::absent)) {
    return ended("no process has its pid");
  }
  if (process.openError == 0 && process.exited) {
    return ended("its process has exited");
  }
  if (process.openError != 0 && process.listed == Listed::unread) {
    return cannotTell("its process refuses to be opened (error " +
                      std::to_string(process.openError) +
                      "), and the system's process list could not be read");
  }
  // A creation time before this boot's start is a process of an earlier
  // boot, unless the process now there has that very start.
  if (recorded.start != 0 && recorded.start < now.bootStart && process.start != recorded.start) {
    return ended("it started before the computer last started");
  }
  return byStart(recorded, process.start, locked);
}

}  // namespace

bool isPossiblePid(std::uint64_t pid, std::uint64_t maxPid) {
  return pid != 0 && pid <= maxPid;
}

// [9] The rule's order: a pid no process can have; the machine (the boot
// id tells it whatever its host name says; without one, the host name);
// the pid namespace; then the process that has the pid now.
RunVerdict judgeRun(const RunIdentity& recorded, const RunFacts& now, bool thisRunLocked) {
  // Both runs took the lock: the one that holds it now is the only one.
  const bool locked = thisRunLocked && recorded.locked;
  const RunVerdict damaged{.state = RunState::damaged,
                           .reason = "its header names process id " + std::to_string(recorded.pid) +
                                     ", which no process can have",
                           .wayOut = {},
                           .host = {}};
  if (recorded.pid == 0) {
    return damaged;
  }
  const bool bootsKnown = !recorded.boot.empty() && !now.boot.empty();
  if (!bootsKnown || recorded.boot != now.boot) {
    if (recorded.host != now.host) {
      return unseen(locked, "this host cannot tell",
                    "run hostsclean on " + recorded.host + " to settle it", recorded.host);
    }
    if (bootsKnown) {
      return ended("the computer has restarted since");
    }
  }
  if (recorded.pidNamespace != 0 && recorded.pidNamespace != now.pidNamespace) {
    if (now.pidNamespace == 0) {
      return cannotTell("this run cannot read its own pid namespace");
    }
    return unseen(locked, "it ran in another pid namespace, whose processes this run cannot see",
                  std::string(restart));
  }
  if (!isPossiblePid(recorded.pid, now.maxPid)) {
    return damaged;
  }
  if (recorded.pid == now.ownPid) {
    return ended("its pid is this run's own");
  }
  if (const auto* posix = std::get_if<PosixProcessFacts>(&now.process)) {
    return posixProcess(recorded, *posix, locked);
  }
  return windowsProcess(recorded, now, std::get<WindowsProcessFacts>(now.process), locked);
}

}  // namespace hostsclean
