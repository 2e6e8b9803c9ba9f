/*
 * Stamps a message with the current time and writes it out.
 */
#include "logger.h"

#include "log_entry.h"
#include "platform.h"

namespace hostsclean {

void logMessage(std::string_view message) {
  writeStandardError(formatLogEntry(currentLocalTime(), message));
}

}  // namespace hostsclean
