#include "log_entry.h"

#include <gtest/gtest.h>

namespace hostsclean {
namespace {

constexpr LocalTime morning{2026, 3, 7, 9, 5, 1};

TEST(FormatLogEntry, PrefixesZeroPaddedLocalTimeAndAddsLineFeed) {
  EXPECT_EQ(formatLogEntry(morning, "done"), "2026/03/07 09:05:01 done\n");
  EXPECT_EQ(formatLogEntry({2026, 12, 31, 23, 59, 58}, "x"), "2026/12/31 23:59:58 x\n");
}

TEST(FormatLogEntry, KeepsASingleTrailingLineFeed) {
  EXPECT_EQ(formatLogEntry(morning, "failed\n"), "2026/03/07 09:05:01 failed\n");
  EXPECT_EQ(formatLogEntry(morning, "\n\n"), "2026/03/07 09:05:01 \n\n");
  EXPECT_EQ(formatLogEntry(morning, ""), "2026/03/07 09:05:01 \n");
}

}  // namespace
}  // namespace hostsclean
