#include "byte_scan.h"

namespace hostsclean {

ScanMasks scanBytes(const char* block, std::size_t count, std::size_t available,
                    const ScanPattern& pattern) {
  ScanMasks masks{0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (block[i] == '\n') {
      masks.lineFeeds |= bit;
    }
    if (i + pattern.lastOffset < available && block[i] == pattern.first &&
        block[i + pattern.secondOffset] == pattern.second &&
        block[i + pattern.lastOffset] == pattern.last) {
      masks.candidates |= bit;
    }
  }
  return masks;
}

}  // namespace hostsclean
