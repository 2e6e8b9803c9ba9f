#include "filter_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filter_block.h"

namespace hostsclean {
namespace {

using namespace filter_block;

// The baseline: SSE2, and a byte at a time where there is none.

#if defined(__SSE2__)
inline std::uint64_t equalMask16(const char* bytes, char value) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, _mm_set1_epi8(value))));
}

ScanMasks scanSse2(const char* block, const ScanPattern& pattern) {
  ScanMasks masks{0, 0, 0};
#pragma GCC unroll 4
  for (std::size_t at = 0; at < scanBlockSize; at += 16) {
    const char* bytes = block + at;
    masks.lineFeeds |= equalMask16(bytes, '\n') << at;
    masks.lineEndReturns |= (equalMask16(bytes, '\r') & equalMask16(bytes + 1, '\n')) << at;
    masks.candidates |= (equalMask16(bytes, pattern.first) &
                         equalMask16(bytes + pattern.secondOffset, pattern.second) &
                         equalMask16(bytes + pattern.lastOffset, pattern.last))
                        << at;
  }
  return masks;
}

inline void copy16(char* to, const char* from) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to),
                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
}
#else
ScanMasks scanSse2(const char* block, const ScanPattern& pattern) {
  return scanBytes(block, scanBlockSize, pattern.reach(), pattern);
}

inline void copy16(char* to, const char* from) {
  std::memcpy(to, from, 16);
}
#endif

// Run by run of kept bytes, sixteen bytes at a time.
char* packRuns(const char* block, std::uint64_t keep, char* out) {
  while (keep != 0) {
    const int start = std::countr_zero(keep);
    const int length = std::countr_one(keep >> start);
    for (int at = 0; at < length; at += 16) {
      copy16(out + at, block + start + at);
    }
    out += length;
    keep = start + length == scanBlockSize ? 0 : keep & (everyByte << (start + length));
  }
  return out;
}

// The loops are built twice: for the program's pattern of three bytes,
// whose candidates are its matches, there is no call in them to compare
// more bytes, which would keep the loop's constants from staying in
// registers.
template <bool threeBytes>
void filterBlocksSse2(const char* data, std::size_t blocks, const ScanPattern& pattern,
                      FilterState& state) {
  const ScanPattern local = pattern;  // not reloaded after each store
  const bool confirm = !threeBytes && pattern.text.size() > 3;
  FilterState at = state;
  for (const char* block = data; block != data + blocks * scanBlockSize; block += scanBlockSize) {
    const ScanMasks masks = scanSse2(block, local);
    const MatchedLines matched = matchedLines(
        masks, confirm ? matchStarts(block, masks.candidates, local) : masks.candidates,
        at.lineHasMatch);
    const std::uint64_t dropped = fillByShifts(matched.ends, masks.lineFeeds);
    const std::uint64_t keep = keptBytes(masks, matched, dropped);
    char* const from = packFrom(dropped, at);
    endBlock(masks.lineFeeds, keep, from, packRuns(block, keep, from), at);
  }
  state = at;
}

}  // namespace

const FilterKernels& filterKernels(ByteScan scan) {
  static constexpr FilterKernels sse2{filterBlocksSse2<true>, filterBlocksSse2<false>, scanSse2,
                                      packRuns};
#if defined(__x86_64__)
  switch (scan) {
    case ByteScan::sse2:
      break;
    case ByteScan::avx2:
      return avx2Kernels(false);
    case ByteScan::avx2Bmi2:
      return avx2Kernels(true);
    case ByteScan::avx512:
      return avx512Kernels();
  }
#endif
  return sse2;
}

void filterTailBlock(const FilterKernels& kernels, const char* block, std::size_t available,
                     const ScanPattern& pattern, FilterState& state) {
  const std::size_t count = std::min(available, scanBlockSize);
  const ScanMasks masks = scanBytes(block, count, available, pattern);
  const MatchedLines matched = matchedLines(
      masks,
      pattern.text.size() > 3 ? matchStarts(block, masks.candidates, pattern) : masks.candidates,
      state.lineHasMatch);
  const std::uint64_t dropped = fillByShifts(matched.ends, masks.lineFeeds);
  // Past the content's end no byte is kept; the packing reads past the block.
  const std::uint64_t keep = keptBytes(masks, matched, dropped) &
                             (count < scanBlockSize ? ~(everyByte << count) : everyByte);
  std::array<char, 2 * scanBlockSize> padded{};
  std::memcpy(padded.data(), block, count);
  char* const from = packFrom(dropped, state);
  endBlock(masks.lineFeeds, keep, from, kernels.pack(padded.data(), keep, from), state);
}

}  // namespace hostsclean
