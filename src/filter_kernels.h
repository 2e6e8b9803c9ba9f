#pragma once

#include <cstddef>
#include <cstdint>

#include "byte_scan.h"

namespace hostsclean {

// Where the filter stands in its staging area between blocks.
struct FilterState {
  char* out;      // where the next kept byte goes
  char* lineOut;  // where the line not yet ended started
  // Whether a match has started in that line; it is then dropped at its end.
  std::uint64_t lineHasMatch;
};

// The filter's work on whole blocks, built once for each scan. Each block's
// bytes are kept or dropped by masks, without a branch on its lines: the
// kept bytes of a block are packed to `out`, and a line found to hold a
// match when it ends takes `out` back to where it started.
struct FilterKernels {
  // Filters `blocks` blocks from `data` for a pattern of three bytes,
  // reading up to pattern.reach()
  // bytes from each block's start; for each block `out` moves on by at most
  // scanBlockSize bytes, and what is written may reach 16 bytes further.
  void (*blocks)(const char* data, std::size_t blocks, const ScanPattern& pattern,
                 FilterState& state);
  // The same for a pattern of any length.
  void (*anyPatternBlocks)(const char* data, std::size_t blocks, const ScanPattern& pattern,
                           FilterState& state);
  // The masks of one block, as the filter takes them: for comparing the
  // scans.
  ScanMasks (*scan)(const char* block, const ScanPattern& pattern);
  // Packs the bytes of `block` whose bit is set in `keep` to `out`, reading
  // up to 16 bytes past the block and writing up to scanBlockSize + 16 bytes
  // from `out`; returns the end of what it packed.
  char* (*pack)(const char* block, std::uint64_t keep, char* out);
};

// For a scan the processor has.
const FilterKernels& filterKernels(ByteScan scan);

// A block at the content's end: the `available` bytes from `block`, fewer than
// pattern.reach(), of which it takes at most scanBlockSize.
void filterTailBlock(const FilterKernels& kernels, const char* block, std::size_t available,
                     const ScanPattern& pattern, FilterState& state);

}  // namespace hostsclean
