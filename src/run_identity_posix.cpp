#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <optional>
#include <string>

#include "run_identity.h"

namespace hostsclean {
namespace {

// The start of a small file of the system's, or nothing where it cannot
// be read.
std::string contentOf(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return {};
  }
  std::array<char, 1024> bytes;
  ssize_t got = 0;
  do {
    got = ::read(descriptor, bytes.data(), bytes.size());
  } while (got < 0 && errno == EINTR);
  ::close(descriptor);
  return got > 0 ? std::string(bytes.data(), static_cast<std::size_t>(got)) : std::string();
}

std::string firstLineOf(const std::string& path) {
  const std::string content = contentOf(path);
  return content.substr(0, content.find('\n'));
}

std::optional<std::uint64_t> numberIn(std::string_view text) {
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end != text.data() ? std::optional(number) : std::nullopt;
}

std::string hostName() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

// Field 22 of a process's stat, the start in clock ticks since boot:
// counted from the last ')', since the command's name before it may hold
// spaces and parentheses. Nothing where the process or the field is not
// there.
std::optional<std::uint64_t> startIn(const std::string& stat) {
  const std::size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) {
    return std::nullopt;
  }
  // After the name: the state is field 3, so the start is the 20th field on.
  std::size_t at = nameEnd + 1;
  for (int field = 3; field <= 22; ++field) {
    at = stat.find_first_not_of(' ', at);
    if (at == std::string::npos) {
      return std::nullopt;
    }
    if (field == 22) {
      return numberIn(std::string_view(stat).substr(at));
    }
    at = stat.find(' ', at);
  }
  return std::nullopt;
}

// Whether /proc numbers processes as this process's pid namespace does: a
// namespace entered without a /proc of its own sees its parent's, where
// its own stat's first field, the pid, is another number than getpid()'s.
bool isThisNamespaces(const std::string& ownStat) {
  return numberIn(ownStat) == static_cast<std::uint64_t>(::getpid());
}

std::uint64_t pidNamespace() {
  struct stat link {};
  return ::stat("/proc/self/ns/pid", &link) == 0 ? static_cast<std::uint64_t>(link.st_ino) : 0;
}

std::uint64_t maxPid() {
  constexpr auto fits = static_cast<std::uint64_t>(std::numeric_limits<pid_t>::max());
  const std::optional<std::uint64_t> max = numberIn(firstLineOf("/proc/sys/kernel/pid_max"));
  // pid_max is one past the largest pid given.
  return max && *max > 0 && *max - 1 < fits ? *max - 1 : fits;
}

std::string bootId() {
  return firstLineOf("/proc/sys/kernel/random/boot_id");
}

}  // namespace

// The pid and the start both of /proc/self, one process by construction,
// where /proc is this namespace's; else the start is unknown (0).
RunIdentity currentRun() {
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const std::string stat = contentOf("/proc/self/stat");
  const std::optional<std::uint64_t> start = isThisNamespaces(stat) ? startIn(stat) : std::nullopt;
  return {.host = hostName(),
          .boot = bootId(),
          .pid = pid,
          .start = start.value_or(0),
          .pidNamespace = pidNamespace()};
}

RunFacts factsOf(const RunIdentity& recorded) {
  RunFacts facts{.host = hostName(),
                 .boot = bootId(),
                 .pidNamespace = pidNamespace(),
                 .ownPid = static_cast<std::uint64_t>(::getpid()),
                 .maxPid = maxPid()};
  if (!isPossiblePid(recorded.pid, facts.maxPid)) {
    return facts;
  }
  PosixProcessFacts process;
  const auto pid = static_cast<pid_t>(recorded.pid);
  process.killError = ::kill(pid, 0) == 0 ? 0 : errno;
  if (isThisNamespaces(contentOf("/proc/self/stat"))) {
    process.start = startIn(contentOf("/proc/" + std::to_string(pid) + "/stat"));
  }
  facts.process = process;
  return facts;
}

}  // namespace hostsclean
