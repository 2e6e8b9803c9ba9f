// The AVX-512 kernel: a block is one register, its masks come straight
// from the comparisons, and VBMI2's compress packs its kept bytes in one
// instruction. This unit is built for the baseline processor like every
// other: only the internal functions that say so are built for AVX-512.

#if defined(__x86_64__)

#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "filter_block.h"

namespace hostsclean::filter_block {
namespace {

#define HOSTSCLEAN_AVX512 gnu::target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt")

struct ZmmPattern {
  __m512i first;
  __m512i second;
  __m512i last;
  std::size_t secondOffset;
  std::size_t lastOffset;
};

// For the program's own pattern, three bytes long, the offsets are known
// when the kernel is built, and no bytes between need comparing.
template <bool threeBytes>
[[HOSTSCLEAN_AVX512, gnu::always_inline]] inline ZmmPattern zmmPattern(const ScanPattern& pattern) {
  return {_mm512_set1_epi8(pattern.first), _mm512_set1_epi8(pattern.second),
          _mm512_set1_epi8(pattern.last), threeBytes ? 1 : pattern.secondOffset,
          threeBytes ? 2 : pattern.lastOffset};
}

[[HOSTSCLEAN_AVX512, gnu::always_inline]] inline __m512i load64(const char* bytes) {
  return _mm512_loadu_si512(bytes);
}

[[HOSTSCLEAN_AVX512, gnu::always_inline]] inline ScanMasks scanZmm(__m512i bytes, const char* block,
                                                                   const ZmmPattern& zmm) {
  const __m512i lineFeed = _mm512_set1_epi8('\n');
  const __m512i next = load64(block + 1);
  const __mmask64 returns = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\r'));
  const __mmask64 firsts = _mm512_cmpeq_epi8_mask(bytes, zmm.first);
  const __mmask64 seconds = _mm512_mask_cmpeq_epi8_mask(
      firsts, zmm.secondOffset == 1 ? next : load64(block + zmm.secondOffset), zmm.second);
  return {_mm512_cmpeq_epi8_mask(bytes, lineFeed),
          _mm512_mask_cmpeq_epi8_mask(returns, next, lineFeed),
          _mm512_mask_cmpeq_epi8_mask(seconds, load64(block + zmm.lastOffset), zmm.last)};
}

[[HOSTSCLEAN_AVX512]] ScanMasks scanAvx512(const char* block, const ScanPattern& pattern) {
  return scanZmm(load64(block), block, zmmPattern<false>(pattern));
}

// The kept bytes gathered to the front and stored whole: what lies past
// them is overwritten by the next block's.
[[HOSTSCLEAN_AVX512, gnu::always_inline]] inline char* packCompressed(__m512i bytes,
                                                                      std::uint64_t keep,
                                                                      char* out) {
  _mm512_storeu_si512(out, _mm512_maskz_compress_epi8(keep, bytes));
  return out + std::popcount(keep);
}

[[HOSTSCLEAN_AVX512]] char* packAvx512(const char* block, std::uint64_t keep, char* out) {
  return packCompressed(load64(block), keep, out);
}

// Each dropped line's flag taken from its line feed and put at its line's
// start, from where an addition carries it up to the line feed. Every
// processor with AVX-512 runs bit deposit and extract in an instruction.
[[HOSTSCLEAN_AVX512, gnu::always_inline]] inline std::uint64_t fillByBitDeposit(
    std::uint64_t ends, std::uint64_t lineFeeds) {
  const std::uint64_t starts = _pdep_u64(_pext_u64(ends, lineFeeds), lineFeeds << 1 | 1);
  return (~lineFeeds + starts) ^ ~lineFeeds;
}

template <bool threeBytes>
[[HOSTSCLEAN_AVX512]] void filterBlocksAvx512(const char* data, std::size_t blocks,
                                              const ScanPattern& pattern, FilterState& state) {
  const ZmmPattern zmm = zmmPattern<threeBytes>(pattern);
  const bool confirm = !threeBytes && pattern.text.size() > 3;
  FilterState at = state;
  for (const char* block = data; block != data + blocks * scanBlockSize; block += scanBlockSize) {
    const __m512i bytes = load64(block);
    const ScanMasks masks = scanZmm(bytes, block, zmm);
    const MatchedLines matched = matchedLines(
        masks, confirm ? matchStarts(block, masks.candidates, pattern) : masks.candidates,
        at.lineHasMatch);
    const std::uint64_t dropped = fillByBitDeposit(matched.ends, masks.lineFeeds);
    const std::uint64_t keep = keptBytes(masks, matched, dropped);
    char* const from = packFrom(dropped, at);
    endBlock(masks.lineFeeds, keep, from, packCompressed(bytes, keep, from), at);
  }
  state = at;
}

#undef HOSTSCLEAN_AVX512

}  // namespace

const FilterKernels& avx512Kernels() {
  static constexpr FilterKernels kernels{filterBlocksAvx512<true>, filterBlocksAvx512<false>,
                                         scanAvx512, packAvx512};
  return kernels;
}

}  // namespace hostsclean::filter_block

#endif
