#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hostsclean {

inline constexpr std::size_t scanBlockSize = 64;

// Bit i stands for byte i of a block.
struct ScanMasks {
  std::uint64_t lineFeeds;
  // Carriage returns directly before a line feed: line ends, which the
  // output does not keep.
  std::uint64_t lineEndReturns;
  // Where a text may start that has `pattern`'s first, second and last byte.
  std::uint64_t candidates;
};

// The bytes of a text that the scan compares; the rest must be compared
// separately, for texts over three bytes.
struct ScanPattern {
  std::string_view text;
  char first;
  char second;
  char last;
  std::size_t secondOffset;  // 0 for a one-byte text
  std::size_t lastOffset;

  explicit ScanPattern(std::string_view pattern)
      : text(pattern),
        first(pattern.front()),
        second(pattern[pattern.size() > 1 ? 1 : 0]),
        last(pattern.back()),
        secondOffset(pattern.size() > 1 ? 1 : 0),
        lastOffset(pattern.size() - 1) {}

  // How many bytes the filter reads from a block's start: past the block,
  // the rest of a text that starts in it, and what a copy of 16 bytes from
  // within the block takes.
  std::size_t reach() const { return scanBlockSize + (lastOffset > 16 ? lastOffset : 16); }
};

// The masks one byte at a time, for the first `count` (at most
// scanBlockSize) of the `available` bytes from `block`; a candidate needs its
// last byte among them, a line end's carriage return its line feed.
ScanMasks scanBytes(const char* block, std::size_t count, std::size_t available,
                    const ScanPattern& pattern);

// The block scans the filter can take: SSE2, which every x86-64 processor
// has; AVX2, twice as wide; AVX2 where BMI2's bit deposit and extract are
// fast, which most processors with AVX2 run in an instruction each but
// AMD's family 17h runs in microcode, at a cost that grows with the bits;
// and AVX-512 with VBMI2's byte compress, a whole block at a time.
enum class ByteScan { sse2, avx2, avx2Bmi2, avx512 };

// From the narrowest to the widest.
inline constexpr ByteScan byteScans[] = {ByteScan::sse2, ByteScan::avx2, ByteScan::avx2Bmi2,
                                         ByteScan::avx512};

bool processorHas(ByteScan scan);

// The widest scan this processor has, found once.
ByteScan widestScan();

}  // namespace hostsclean
