/*
 * Writes UTF-8 text to the standard streams and reads the local clock through POSIX calls. Both
 * stream writers share one loop, which goes on after a partial or interrupted write and gives up
 * silently on an error.
 */
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "platform.h"

namespace hostsclean {
namespace {

void writeAll(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    // A write may take 4 of 10 bytes; the next turn sends the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

std::string toUtf8(const NativeString& text) {
  return text;
}

void writeStandardError(std::string_view utf8) {
  writeAll(STDERR_FILENO, utf8);
}

void writeStandardOutput(std::string_view utf8) {
  writeAll(STDOUT_FILENO, utf8);
}

LocalTime currentLocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, so 125 and 0 become 2025 and 1.
  return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
}

}  // namespace hostsclean
