#include "byte_scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "filter_kernels.h"

namespace hostsclean {
namespace {

void expectSameMasks(const ScanMasks& fast, const ScanMasks& plain) {
  EXPECT_EQ(fast.lineFeeds, plain.lineFeeds);
  EXPECT_EQ(fast.lineEndReturns, plain.lineEndReturns);
  EXPECT_EQ(fast.candidates, plain.candidates);
}

// Each block scan the processor has must give what the byte-at-a-time
// definition gives.
TEST(ScanBlock, MatchesTheByteAtATimeScan) {
  std::mt19937 random(3);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = std::string("co") + std::string(random() % 4, 'x') + "m";
    const ScanPattern pattern(std::string_view(text).substr(0, 1 + random() % text.size()));
    std::string bytes(pattern.reach(), ' ');
    for (char& byte : bytes) {
      byte = "com\n\r\x80x"[random() % 7];
    }
    const ScanMasks plain = scanBytes(bytes.data(), scanBlockSize, bytes.size(), pattern);
    for (const ByteScan scan : byteScans) {
      if (processorHas(scan)) {
        expectSameMasks(filterKernels(scan).scan(bytes.data(), pattern), plain);
      }
    }
  }
}

TEST(ScanBytes, NeedsTheLastByteWithinReach) {
  EXPECT_EQ(scanBytes("comco", 5, 5, ScanPattern("com")).candidates, 0b1u);
  EXPECT_EQ(scanBytes("cxmcxm", 6, 6, ScanPattern("com")).candidates, 0u);
  EXPECT_EQ(scanBytes("\nx\n", 3, 3, ScanPattern("x")).lineFeeds, 0b101u);
  EXPECT_EQ(scanBytes("\r\nx\r\r", 5, 5, ScanPattern("x")).lineEndReturns, 0b1u);
}

}  // namespace
}  // namespace hostsclean
