#pragma once

// What the filter kernels share: plain integer work on one block's masks,
// inlined into each kernel. It has no target attribute, so that a copy
// that is not inlined is built for the baseline processor like the rest
// of the program, whatever the unit that includes it.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "filter_kernels.h"

namespace hostsclean::filter_block {

inline constexpr std::uint64_t everyByte = ~std::uint64_t{0};

// Candidates have the right first, second and last byte; for a longer text
// the bytes between decide.
inline std::uint64_t matchStarts(const char* block, std::uint64_t candidates,
                                 const ScanPattern& pattern) {
  const std::string_view middle = pattern.text.substr(2, pattern.text.size() - 3);
  std::uint64_t starts = 0;
  for (; candidates != 0; candidates &= candidates - 1) {
    const char* at = block + std::countr_zero(candidates) + 2;
    if (std::memcmp(at, middle.data(), middle.size()) == 0) {
      starts |= candidates & (~candidates + 1);
    }
  }
  return starts;
}

// A match's line is dropped from the match up to its line feed by the
// carry of one addition, which runs through the bytes that are no line feed
// and on into the next block while the line goes on; from its line feed
// down to its start by a fill (each kernel's own).
struct MatchedLines {
  std::uint64_t upToLineFeeds;  // from each match, and from the block's start if carried in
  std::uint64_t ends;           // the line feeds of dropped lines
};

[[gnu::always_inline]] inline MatchedLines matchedLines(const ScanMasks& masks,
                                                        std::uint64_t matches,
                                                        std::uint64_t& lineHasMatch) {
  const std::uint64_t others = ~masks.lineFeeds;
#if defined(__x86_64__)
  unsigned long long sum = 0;
  lineHasMatch = _addcarry_u64(static_cast<unsigned char>(lineHasMatch), others, matches, &sum);
#else
  std::uint64_t sum = 0;
  const bool carried = __builtin_add_overflow(others, matches, &sum);
  const bool carriedOn = __builtin_add_overflow(sum, lineHasMatch, &sum);
  lineHasMatch = static_cast<std::uint64_t>(carried | carriedOn);
#endif
  const std::uint64_t upToLineFeeds = (sum ^ others) | matches;
  return {upToLineFeeds, upToLineFeeds & masks.lineFeeds};
}

// For each line feed in `ends`, the bytes of its line down to its start or
// the block's first byte: the reach doubled at each step.
[[gnu::always_inline]] inline std::uint64_t fillByShifts(std::uint64_t ends,
                                                         std::uint64_t lineFeeds) {
  std::uint64_t filled = ends;
  std::uint64_t open = ~lineFeeds;  // bit i: the fill goes on from byte i + 1 to byte i
#pragma GCC unroll 8
  for (unsigned step = 1; step < scanBlockSize; step *= 2) {
    filled |= (filled >> step) & open;
    open &= open >> step;
  }
  return filled;
}

// Where one block's packing starts: a line that ends first in the block and
// is dropped takes back what earlier blocks staged of it.
[[gnu::always_inline]] inline char* packFrom(std::uint64_t dropped, const FilterState& state) {
  return (dropped & 1) != 0 ? state.lineOut : state.out;
}

[[gnu::always_inline]] inline std::uint64_t keptBytes(const ScanMasks& masks,
                                                      const MatchedLines& matched,
                                                      std::uint64_t dropped) {
  return ~(dropped | matched.upToLineFeeds | masks.lineEndReturns);
}

[[gnu::always_inline]] inline void endBlock(std::uint64_t lineFeeds, std::uint64_t keep, char* from,
                                            char* end, FilterState& state) {
  const std::uint64_t throughLastLineFeed = everyByte >> std::countl_zero(lineFeeds | 1);
  const auto lineBytes = static_cast<std::size_t>(std::popcount(keep & throughLastLineFeed));
  state.lineOut = lineFeeds != 0 ? from + lineBytes : state.lineOut;
  state.out = end;
}

#if defined(__x86_64__)
// The wider kernels, each in a unit of its own: only their internal
// functions that say so are built for the instructions they take, and they
// run only where processorHas() found them.
const FilterKernels& avx2Kernels(bool bitDeposit);
const FilterKernels& avx512Kernels();
#endif

}  // namespace hostsclean::filter_block
