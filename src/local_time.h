#pragma once

namespace hostsclean {

// The time of day as the system's clock and zone give it.
struct LocalTime {
  int year;
  int month;
  int day;
  int hour;
  int minute;
  int second;
};

}  // namespace hostsclean
