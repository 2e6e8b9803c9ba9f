// The liveness rule as a table: what became of a recorded run, from what
// each platform tells now.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "run_identity.h"

namespace hostsclean {
namespace {

// This test includes no Windows header, so the two codes are written out as plain 32-bit numbers,
// the type that onWindows takes for its open error.
constexpr std::uint32_t accessDenied = 5;       // ERROR_ACCESS_DENIED
constexpr std::uint32_t invalidParameter = 87;  // ERROR_INVALID_PARAMETER

// The run that the POSIX rows start from. It agrees with here(running) on host, boot, pid
// namespace and start, so unchanged it is judged alive, and a row that alters one of these fields
// shows what that field alone decides. Its pid 4242 is neither the 77 of the judging run nor above
// the pid limit, which have rows of their own.
const RunIdentity recorded{
    .host = "vm", .boot = "b1", .pid = 4242, .start = 900, .pidNamespace = 11, .locked = true};

// What a POSIX machine tells the judging run, with only the process facts left to the row. A
// restart shows here as a different boot id, "b1" against a recorded "b0". The limit 4'194'303 is
// itself still a possible pid, so the row with 4'194'304 is the first value past it.
RunFacts here(PosixProcessFacts process) {
  return {.host = "vm",
          .boot = "b1",
          .pidNamespace = 11,
          .ownPid = 77,
          .maxPid = 4'194'303,
          .bootStart = 0,
          .process = process};
}

// The Windows counterpart of here. There is no boot id, so a restart is told by time: a run
// recorded with start 400 began before bootStart 500 and has ended even when the process's start
// is unread, while one with 900 stays undecided. An openError of 0 means the process could be
// opened; after a refusal, start holds what the process list gave, if listed is present.
RunFacts onWindows(std::uint32_t openError, bool exited, std::optional<std::uint64_t> start,
                   WindowsProcessFacts::Listed listed = WindowsProcessFacts::Listed::unread) {
  const WindowsProcessFacts process{
      .openError = openError, .exited = exited, .start = start, .listed = listed};
  return {.host = "vm",
          .boot = {},
          .pidNamespace = 0,
          .ownPid = 77,
          .maxPid = 0xFFFFFFFF,
          .bootStart = 500,
          .process = process};
}

// Leaves boot empty and the namespace 0, as onWindows does, so neither can tell the two apart. The
// default start of 900 lies after that function's bootStart of 500; pass a smaller one for a run
// from before the restart.
RunIdentity windowsRun(std::uint64_t start = 900) {
  return {.host = "vm", .boot = {}, .pid = 32, .start = start, .pidNamespace = 0, .locked = true};
}

// The signal was accepted and the start equals the recorded 900. Both are needed for a verdict of
// alive: with a start of 901 the same pid belongs to another process.
const PosixProcessFacts running{.killError = 0, .start = 900};
using Listed = WindowsProcessFacts::Listed;

// One case: the first four members after the name are judgeRun's input and its expected state, and
// the name is what a failed check prints.
struct Row {
  const char* name;
  RunIdentity recorded;
  RunFacts now;
  // Whether the judging run holds the lock now. This settles a doubtful case only if the recorded
  // run was locked too, since that run, if alive, would still be holding it.
  bool locked;
  RunState state;
  // Looked up as a substring, so the wording around it may change; an empty string would match any
  // reason and check nothing.
  const char* reason;  // a part of the reason
};

// Takes the run by value, so the shared constant stays as it is for the other rows. The change is
// a plain function pointer, which a lambda converts to only if it captures nothing.
RunIdentity with(RunIdentity run, void (*change)(RunIdentity&)) {
  change(run);
  return run;
}

// The same for the facts, used where here offers no parameter for the field, such as a namespace
// that could not be read (0).
RunFacts withFacts(RunFacts facts, void (*change)(RunFacts&)) {
  change(facts);
  return facts;
}

// The rows are built from recorded and running, so those must stay defined above: objects at
// namespace scope are initialized in the order they appear in the file.
const Row rows[] = {
    {"its process runs", recorded, here(running), false, RunState::alive, "running"},
    {"its pid is another process's now", recorded, here({.killError = 0, .start = 901}), false,
     RunState::ended, "another process"},
    {"no process has its pid", recorded, here({.killError = ESRCH, .start = std::nullopt}), false,
     RunState::ended, "no process"},
    // Another user's process refuses the signal: it is a process.
    {"kill refused (EPERM)", recorded, here({.killError = EPERM, .start = 900}), false,
     RunState::alive, "running"},
    {"kill refused, start unread", recorded, here({.killError = EPERM, .start = std::nullopt}),
     false, RunState::cannotTell, "cannot be read"},
    {"kill failed otherwise", recorded, here({.killError = EINVAL, .start = 900}), false,
     RunState::cannotTell, "would not say"},
    {"recorded no start, pid taken", with(recorded, [](RunIdentity& r) { r.start = 0; }),
     here({.killError = 0, .start = 0}), false, RunState::cannotTell, "recorded no start"},
    {"recorded no start, pid gone", with(recorded, [](RunIdentity& r) { r.start = 0; }),
     here({.killError = ESRCH, .start = std::nullopt}), false, RunState::ended, "no process"},
    {"recorded no start, both locked", with(recorded, [](RunIdentity& r) { r.start = 0; }),
     here(running), true, RunState::ended, "only under the lock"},
    {"recorded no start, it held no lock",
     with(recorded,
          [](RunIdentity& r) {
            // A start of 0 means none was recorded, so a process with this pid cannot be told from
            // a later one that reused it.
            r.start = 0;
            // The only difference from the row before: without a lock on the recorded side,
            // holding it now proves nothing, and the verdict falls from ended to cannotTell.
            r.locked = false;
          }),
     here(running), true, RunState::cannotTell, "recorded no start"},
    {"the computer restarted", with(recorded, [](RunIdentity& r) { r.boot = "b0"; }), here(running),
     false, RunState::ended, "restarted"},
    // A renamed host in the same boot is this machine.
    {"the host renamed, same boot", with(recorded, [](RunIdentity& r) { r.host = "old-name"; }),
     here(running), false, RunState::alive, "running"},
    {"the host renamed, pid gone", with(recorded, [](RunIdentity& r) { r.host = "old-name"; }),
     here({.killError = ESRCH, .start = std::nullopt}), false, RunState::ended, "no process"},
    {"another host",
     with(recorded,
          [](RunIdentity& r) {
            // Host and boot must both differ to mean another machine; with the boot still "b1", a
            // changed host is just a rename.
            r.host = "far";
            r.boot = "b9";
          }),
     here(running), false, RunState::elsewhere, "this host cannot tell"},
    {"another host, both locked",
     with(recorded,
          [](RunIdentity& r) {
            r.host = "far";
            r.boot = "b9";
          }),
     here(running), true, RunState::ended, "would be that run's"},
    {"another host, it held no lock",
     with(recorded,
          [](RunIdentity& r) {
            r.host = "far";
            r.boot = "b9";
            // Takes away the proof that the row before rests on, so the verdict goes back to
            // elsewhere.
            r.locked = false;
          }),
     here(running), true, RunState::elsewhere, "this host cannot tell"},
    {"another pid namespace", with(recorded, [](RunIdentity& r) { r.pidNamespace = 12; }),
     here(running), false, RunState::elsewhere, "another pid namespace"},
    {"another pid namespace, both locked",
     with(recorded, [](RunIdentity& r) { r.pidNamespace = 12; }), here(running), true,
     RunState::ended, "another pid namespace"},
    {"this run's namespace unread", recorded,
     withFacts(here(running), [](RunFacts& f) { f.pidNamespace = 0; }), false, RunState::cannotTell,
     "its own pid namespace"},
    // An older build's journal names no namespace: taken for this one's.
    {"no namespace recorded", with(recorded, [](RunIdentity& r) { r.pidNamespace = 0; }),
     here(running), false, RunState::alive, "running"},
    {"pid 0", with(recorded, [](RunIdentity& r) { r.pid = 0; }), here(running), false,
     RunState::damaged, "process id 0"},
    {"pid 2^64-1", with(recorded, [](RunIdentity& r) { r.pid = UINT64_MAX; }), here(running), false,
     RunState::damaged, "no process can have"},
    {"pid 2^32+1", with(recorded, [](RunIdentity& r) { r.pid = (1ull << 32) + 1; }), here(running),
     false, RunState::damaged, "no process can have"},
    {"pid above pid_max", with(recorded, [](RunIdentity& r) { r.pid = 4'194'304; }), here(running),
     false, RunState::damaged, "no process can have"},
    {"its pid is this run's", with(recorded, [](RunIdentity& r) { r.pid = 77; }), here(running),
     false, RunState::ended, "this run's own"},
    // Windows.
    {"Windows: running", windowsRun(), onWindows(0, false, 900, Listed::unread), false,
     RunState::alive, "running"},
    {"Windows: exited, its handle held (exit code 259)", windowsRun(),
     onWindows(0, true, 900, Listed::unread), false, RunState::ended, "exited"},
    {"Windows: pid another process's", windowsRun(), onWindows(0, false, 901, Listed::unread),
     false, RunState::ended, "another process"},
    {"Windows: no such process", windowsRun(),
     onWindows(invalidParameter, false, std::nullopt, Listed::unread), false, RunState::ended,
     "no process"},
    {"Windows: open refused, listed with another start", windowsRun(),
     onWindows(accessDenied, false, 901, Listed::present), false, RunState::ended,
     "another process"},
    {"Windows: open refused, listed with its start", windowsRun(),
     onWindows(accessDenied, false, 900, Listed::present), false, RunState::alive, "running"},
    {"Windows: open refused, not listed", windowsRun(),
     onWindows(accessDenied, false, std::nullopt, Listed::absent), false, RunState::ended,
     "no process"},
    {"Windows: open refused, no list", windowsRun(),
     onWindows(accessDenied, false, std::nullopt, Listed::unread), false, RunState::cannotTell,
     "process list"},
    {"Windows: started before this boot, start unread", windowsRun(400),
     onWindows(0, false, std::nullopt, Listed::unread), false, RunState::ended,
     "before the computer last started"},
    {"Windows: start unread", windowsRun(), onWindows(0, false, std::nullopt, Listed::unread),
     false, RunState::cannotTell, "cannot be read"},
    {"Windows: its pid is this run's", with(windowsRun(), [](RunIdentity& r) { r.pid = 77; }),
     onWindows(0, false, 900, Listed::unread), false, RunState::ended, "this run's own"},
    {"Windows: pid 0", with(windowsRun(), [](RunIdentity& r) { r.pid = 0; }),
     onWindows(invalidParameter, false, std::nullopt, Listed::unread), false, RunState::damaged,
     "process id 0"},
    {"Windows: another host", with(windowsRun(), [](RunIdentity& r) { r.host = "far"; }),
     onWindows(0, false, 900, Listed::unread), false, RunState::elsewhere, "this host cannot tell"},
};

TEST(RunLiveness, IsOneRuleOverWhatEachPlatformTells) {
  for (const Row& row : rows) {
    // The facts come ready-made from the row, so the rule is tested without asking the system
    // about a real process.
    const RunVerdict verdict = judgeRun(row.recorded, row.now, row.locked);
    EXPECT_EQ(verdict.state, row.state) << row.name << ": " << verdict.reason;
    EXPECT_NE(verdict.reason.find(row.reason), std::string::npos)
        << row.name << ": " << verdict.reason;
    // These two states leave the question open, so the verdict must offer a way out; alive, ended
    // and damaged must leave it empty.
    const bool stops = row.state == RunState::elsewhere || row.state == RunState::cannotTell;
    EXPECT_EQ(!verdict.wayOut.empty(), stops) << row.name << ": " << verdict.wayOut;
  }
}

// Every pid a damaged header can give is refused before any process is
// asked about it: kill(0) and kill(-1) signal groups, and a wrapped pid is
// another process.
TEST(RunLiveness, NoImpossiblePidIsAskedAbout) {
  EXPECT_FALSE(isPossiblePid(0, 32767));
  EXPECT_FALSE(isPossiblePid(32768, 32767));
  // Narrowed to a signed 32-bit pid this value would become -1, so it has to be compared at its
  // full 64 bits.
  EXPECT_FALSE(isPossiblePid(UINT64_MAX, 0x7FFFFFFF));
  EXPECT_TRUE(isPossiblePid(1, 32767));
  // The limit is inclusive: 32767 passes where 32768 above is refused.
  EXPECT_TRUE(isPossiblePid(32767, 32767));
}

}  // namespace
}  // namespace hostsclean
