#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// xxHash as the library ships it, every function inline (no library to
// link, the same header for both builds); its internal names stay apart
// from any other copy's.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace hostsclean {

// The 64-bit xxHash (XXH64, seed 0) of a byte stream fed in pieces: fast
// enough to run over a whole hosts file, strong enough to tell a whole copy
// from a cut or torn one. For what is kept on disk or names a file (a
// journal's former text, its name's hash), since its values are published
// and fixed.
class Checksum {
 public:
  Checksum();
  void update(std::string_view bytes);
  std::uint64_t value() const;

 private:
  XXH64_state_t state_;
};

std::uint64_t checksumOf(std::string_view bytes);

// XXH3 (64 bits), which runs about twice as fast as XXH64 over memory in
// cache, for a sum the run compares within itself and never keeps: the new
// text as it is written against the file read back.
class PassingChecksum {
 public:
  PassingChecksum();
  void update(std::string_view bytes);
  std::uint64_t value() const;

 private:
  XXH3_state_t state_{};
};

std::uint64_t passingChecksumOf(std::string_view bytes);

// Sixteen lower-case hexadecimal digits.
std::string toHex(std::uint64_t value);

}  // namespace hostsclean
