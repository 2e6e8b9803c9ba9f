#include "filter_kernels.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace hostsclean {
namespace {

// What every kernel shares: plain integer work on the masks, inlined into
// each kernel and built in this unit for the baseline processor only.

constexpr std::uint64_t everyByte = ~std::uint64_t{0};

// Candidates have the right first, second and last byte; for a longer text
// the bytes between decide.
std::uint64_t matchStarts(const char* block, std::uint64_t candidates, const ScanPattern& pattern) {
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

// AVX2. This unit is built for the baseline processor like every other:
// only the functions that say so are built for AVX2, all of them internal,
// so that no code shared with the rest of the program (an inline function
// of a header, above all) is ever built for a processor that may not have
// it. They run only where processorHas() found it.
#if defined(__x86_64__)
#define HOSTSCLEAN_AVX2 gnu::target("avx2,bmi,bmi2,popcnt")

// The indices that pshufb takes to gather the bytes whose bit is set in an
// 8-bit mask to the front, for the low and for the high 8 of 16 bytes.
template <int offset>
constexpr std::array<std::uint64_t, 256> gatherIndices() {
  std::array<std::uint64_t, 256> table{};
  for (unsigned mask = 0; mask < 256; ++mask) {
    std::uint64_t indices = 0;
    int taken = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if ((mask >> bit & 1) != 0) {
        indices |= static_cast<std::uint64_t>(bit + offset) << (8 * taken++);
      }
    }
    table[mask] = indices;
  }
  return table;
}
constexpr auto lowGather = gatherIndices<0>();
constexpr auto highGather = gatherIndices<8>();

struct WidePattern {
  __m256i first;
  __m256i second;
  __m256i last;
  std::size_t secondOffset;
  std::size_t lastOffset;
};

// For the program's own pattern, three bytes long, the offsets are known
// when the kernel is built, and no bytes between need comparing.
template <bool threeBytes>
[[HOSTSCLEAN_AVX2, gnu::always_inline]] inline WidePattern widePattern(const ScanPattern& pattern) {
  return {_mm256_set1_epi8(pattern.first), _mm256_set1_epi8(pattern.second),
          _mm256_set1_epi8(pattern.last), threeBytes ? 1 : pattern.secondOffset,
          threeBytes ? 2 : pattern.lastOffset};
}

[[HOSTSCLEAN_AVX2, gnu::always_inline]] inline __m256i load32(const char* bytes) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
}

[[HOSTSCLEAN_AVX2, gnu::always_inline]] inline std::uint64_t mask32(__m256i bytes) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(bytes));
}

[[HOSTSCLEAN_AVX2, gnu::always_inline]] inline ScanMasks scanWide(const char* block,
                                                                  const WidePattern& wide) {
  const __m256i lineFeed = _mm256_set1_epi8('\n');
  ScanMasks masks{0, 0, 0};
#pragma GCC unroll 2
  for (std::size_t at = 0; at < scanBlockSize; at += 32) {
    const __m256i bytes = load32(block + at);
    const __m256i candidates = _mm256_and_si256(
        _mm256_and_si256(_mm256_cmpeq_epi8(bytes, wide.first),
                         _mm256_cmpeq_epi8(load32(block + at + wide.secondOffset), wide.second)),
        _mm256_cmpeq_epi8(load32(block + at + wide.lastOffset), wide.last));
    const __m256i returns = _mm256_and_si256(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\r')),
                                             _mm256_cmpeq_epi8(load32(block + at + 1), lineFeed));
    masks.lineFeeds |= mask32(_mm256_cmpeq_epi8(bytes, lineFeed)) << at;
    masks.lineEndReturns |= mask32(returns) << at;
    masks.candidates |= mask32(candidates) << at;
  }
  return masks;
}

[[HOSTSCLEAN_AVX2]] ScanMasks scanAvx2(const char* block, const ScanPattern& pattern) {
  return scanWide(block, widePattern<false>(pattern));
}

// Eight bytes at a time, each eight gathered by one shuffle and stored
// whole: the next eight overwrite what lies past the ones kept. Where each
// sixteen go is counted from the block's start, not from the sixteen
// before, so that the stores do not wait on each other.
[[HOSTSCLEAN_AVX2, gnu::always_inline]] inline char* packGathered(const char* block,
                                                                  std::uint64_t keep, char* out) {
#pragma GCC unroll 4
  for (unsigned at = 0; at < scanBlockSize; at += 16) {
    const auto pair = static_cast<std::uint32_t>(keep >> at) & 0xffff;
    const unsigned low = pair & 0xff;
    const unsigned high = pair >> 8;
    const __m128i gathered =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + at)),
                         _mm_set_epi64x(static_cast<long long>(highGather[high]),
                                        static_cast<long long>(lowGather[low])));
    char* const to = at == 0 ? out : out + std::popcount(keep << (64 - at));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), gathered);
    // The high half by an integer store too: a store through a double*
    // would claim an alignment `to` does not have.
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to + std::popcount(low)),
                     _mm_unpackhi_epi64(gathered, gathered));
  }
  return out + std::popcount(keep);
}

[[HOSTSCLEAN_AVX2]] char* packAvx2(const char* block, std::uint64_t keep, char* out) {
  return packGathered(block, keep, out);
}

// fillByShifts in two instructions: each dropped line's flag taken from its
// line feed and put at its line's start, from where an addition carries it
// up to the line feed.
[[HOSTSCLEAN_AVX2, gnu::always_inline]] inline std::uint64_t fillByBitDeposit(
    std::uint64_t ends, std::uint64_t lineFeeds) {
  const std::uint64_t starts = _pdep_u64(_pext_u64(ends, lineFeeds), lineFeeds << 1 | 1);
  return (~lineFeeds + starts) ^ ~lineFeeds;
}

template <bool threeBytes, bool bitDeposit>
[[HOSTSCLEAN_AVX2]] void filterBlocksAvx2(const char* data, std::size_t blocks,
                                          const ScanPattern& pattern, FilterState& state) {
  const WidePattern wide = widePattern<threeBytes>(pattern);
  const bool confirm = !threeBytes && pattern.text.size() > 3;
  FilterState at = state;
  for (const char* block = data; block != data + blocks * scanBlockSize; block += scanBlockSize) {
    const ScanMasks masks = scanWide(block, wide);
    const MatchedLines matched = matchedLines(
        masks, confirm ? matchStarts(block, masks.candidates, pattern) : masks.candidates,
        at.lineHasMatch);
    const std::uint64_t dropped = bitDeposit ? fillByBitDeposit(matched.ends, masks.lineFeeds)
                                             : fillByShifts(matched.ends, masks.lineFeeds);
    const std::uint64_t keep = keptBytes(masks, matched, dropped);
    char* const from = packFrom(dropped, at);
    endBlock(masks.lineFeeds, keep, from, packGathered(block, keep, from), at);
  }
  state = at;
}

#undef HOSTSCLEAN_AVX2
#endif

}  // namespace

const FilterKernels& filterKernels(ByteScan scan) {
  static constexpr FilterKernels sse2{filterBlocksSse2<true>, filterBlocksSse2<false>, scanSse2,
                                      packRuns};
#if defined(__x86_64__)
  static constexpr FilterKernels avx2{filterBlocksAvx2<true, false>, filterBlocksAvx2<false, false>,
                                      scanAvx2, packAvx2};
  static constexpr FilterKernels avx2Bmi2{filterBlocksAvx2<true, true>,
                                          filterBlocksAvx2<false, true>, scanAvx2, packAvx2};
  switch (scan) {
    case ByteScan::sse2:
      break;
    case ByteScan::avx2:
      return avx2;
    case ByteScan::avx2Bmi2:
      return avx2Bmi2;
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
