#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hostsclean {

// The 64-bit xxHash (XXH64, seed 0) of a byte stream fed in pieces: fast
// enough to run over a whole hosts file, strong enough to tell a whole copy
// from a cut or torn one.
class Checksum {
 public:
  void update(std::string_view bytes);
  std::uint64_t value() const;

 private:
  std::array<std::uint64_t, 4> lanes_{};
  std::array<char, 32> pending_{};
  std::size_t pendingLength_ = 0;
  std::uint64_t totalLength_ = 0;
};

std::uint64_t checksumOf(std::string_view bytes);

// Sixteen lower-case hexadecimal digits.
std::string toHex(std::uint64_t value);

}  // namespace hostsclean
