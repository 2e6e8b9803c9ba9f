/*
 * Builds one log line from a time and a message.
 */
#include "log_entry.h"

#include <cstdio>

namespace hostsclean {

std::string formatLogEntry(const LocalTime& time, std::string_view message) {
  // Six ints of at most 11 characters, six separators and the terminating null take 73.
  char prefix[80];  // room for any six ints
  const int length =
      std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", time.year, time.month,
                    time.day, time.hour, time.minute, time.second);
  std::string entry(prefix, static_cast<std::size_t>(length));
  entry += message;
  if (message.empty() || message.back() != '\n') {
    entry += '\n';
  }
  return entry;
}

}  // namespace hostsclean
