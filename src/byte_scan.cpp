#include "byte_scan.h"

namespace hostsclean {

ScanMasks scanBytes(const char* block, std::size_t count, std::size_t available,
                    const ScanPattern& pattern) {
  ScanMasks masks{0, 0, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (block[i] == '\n') {
      masks.lineFeeds |= bit;
    }
    if (block[i] == '\r' && i + 1 < available && block[i + 1] == '\n') {
      masks.lineEndReturns |= bit;
    }
    if (i + pattern.lastOffset < available && block[i] == pattern.first &&
        block[i + pattern.secondOffset] == pattern.second &&
        block[i + pattern.lastOffset] == pattern.last) {
      masks.candidates |= bit;
    }
  }
  return masks;
}

bool processorHas(ByteScan scan) {
  if (scan == ByteScan::sse2) {
    return true;
  }
#if defined(__x86_64__)
  // Every processor with AVX2 has the others too; a virtual machine may
  // still hide one of them.
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                    __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
  if (scan == ByteScan::avx512) {
    // The compiler's check reports AVX-512 only where the system has
    // enabled saving its registers (XCR0), as it does AVX2's.
    return avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi2");
  }
  return avx2 && (scan == ByteScan::avx2 || !__builtin_cpu_is("amdfam17h"));
#else
  return false;
#endif
}

ByteScan widestScan() {
  static const ByteScan widest = [] {
    ByteScan found = ByteScan::sse2;
    for (const ByteScan scan : byteScans) {
      found = processorHas(scan) ? scan : found;
    }
    return found;
  }();
  return widest;
}

}  // namespace hostsclean
