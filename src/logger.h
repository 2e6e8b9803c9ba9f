#pragma once

#include <string_view>

namespace hostsclean {

// The process-wide logger: one entry, stamped with the local date and time,
// in one write to standard error.
void logMessage(std::string_view message);

}  // namespace hostsclean
