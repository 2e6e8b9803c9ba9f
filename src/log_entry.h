#pragma once

#include <string>
#include <string_view>

namespace hostsclean {

struct LocalTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

// "YYYY/MM/DD hh:mm:ss " and the message, with a line feed added unless the
// message already ends with one.
std::string formatLogEntry(const LocalTime& time, std::string_view message);

}  // namespace hostsclean
