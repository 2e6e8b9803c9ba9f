#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace hostsclean {

inline constexpr std::size_t scanBlockSize = 64;

// Bit i stands for byte i of a block.
struct ScanMasks {
  std::uint64_t lineFeeds;
  // Where a text may start that has `pattern`'s first, second and last byte.
  std::uint64_t candidates;
};

// The bytes of a text that the scan compares; the rest must be compared
// separately, for texts over three bytes.
struct ScanPattern {
  char first;
  char second;
  char last;
  std::size_t secondOffset;  // 0 for a one-byte text
  std::size_t lastOffset;

  explicit ScanPattern(std::string_view text)
      : first(text.front()),
        second(text[text.size() > 1 ? 1 : 0]),
        last(text.back()),
        secondOffset(text.size() > 1 ? 1 : 0),
        lastOffset(text.size() - 1) {}
};

// The masks one byte at a time, for the first `count` (at most
// scanBlockSize) of the `available` bytes from `block`; a candidate needs its
// last byte among them.
ScanMasks scanBytes(const char* block, std::size_t count, std::size_t available,
                    const ScanPattern& pattern);

// Scans blocks of scanBlockSize bytes for one pattern; made once, so that
// what it compares with is set up once.
class BlockScanner {
 public:
  explicit BlockScanner(const ScanPattern& pattern);

  // How many bytes scan() reads from a block's start.
  std::size_t reach() const { return scanBlockSize + pattern_.lastOffset; }

  ScanMasks scan(const char* block) const;

  // The last bytes of the content, fewer than reach().
  ScanMasks scanTail(const char* block, std::size_t available) const {
    return scanBytes(block, available < scanBlockSize ? available : scanBlockSize, available,
                     pattern_);
  }

 private:
  ScanPattern pattern_;
#if defined(__SSE2__)
  __m128i firsts_;
  __m128i seconds_;
  __m128i lasts_;
#endif
};

#if defined(__SSE2__)

inline BlockScanner::BlockScanner(const ScanPattern& pattern)
    : pattern_(pattern),
      firsts_(_mm_set1_epi8(pattern.first)),
      seconds_(_mm_set1_epi8(pattern.second)),
      lasts_(_mm_set1_epi8(pattern.last)) {}

inline std::uint64_t equalBytes16(const char* bytes, __m128i value) {
  const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, value)));
}

inline std::uint64_t equalBytes(const char* bytes, __m128i value) {
  return equalBytes16(bytes, value) | equalBytes16(bytes + 16, value) << 16 |
         equalBytes16(bytes + 32, value) << 32 | equalBytes16(bytes + 48, value) << 48;
}

inline ScanMasks BlockScanner::scan(const char* block) const {
  const std::uint64_t firsts = equalBytes(block, firsts_);
  const std::uint64_t seconds = equalBytes(block + pattern_.secondOffset, seconds_);
  const std::uint64_t lasts = equalBytes(block + pattern_.lastOffset, lasts_);
  return {equalBytes(block, _mm_set1_epi8('\n')), firsts & seconds & lasts};
}

#else

inline BlockScanner::BlockScanner(const ScanPattern& pattern) : pattern_(pattern) {}

inline ScanMasks BlockScanner::scan(const char* block) const {
  return scanBytes(block, scanBlockSize, reach(), pattern_);
}

#endif

}  // namespace hostsclean
