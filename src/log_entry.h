#pragma once

#include <string>
#include <string_view>

#include "local_time.h"

namespace hostsclean {

// "YYYY/MM/DD hh:mm:ss " and the message, with a line feed added unless the
// message already ends with one.
std::string formatLogEntry(const LocalTime& time, std::string_view message);

}  // namespace hostsclean
