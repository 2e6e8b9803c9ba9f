// The AVX2 kernels. This unit is built for the baseline processor like
// every other: only the functions that say so are built for AVX2, all of
// them internal, so that no code shared with the rest of the program (an
// inline function of a header, above all) is ever built for a processor
// that may not have it.

#if defined(__x86_64__)

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>

#include "filter_block.h"

namespace hostsclean::filter_block {
namespace {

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

}  // namespace

const FilterKernels& avx2Kernels(bool bitDeposit) {
  static constexpr FilterKernels shifts{filterBlocksAvx2<true, false>,
                                        filterBlocksAvx2<false, false>, scanAvx2, packAvx2};
  static constexpr FilterKernels deposits{filterBlocksAvx2<true, true>,
                                          filterBlocksAvx2<false, true>, scanAvx2, packAvx2};
  return bitDeposit ? deposits : shifts;
}

#undef HOSTSCLEAN_AVX2

}  // namespace hostsclean::filter_block

#endif
