#include "checksum.h"

#include <cstdio>

namespace hostsclean {

// Out of line, in a unit built at -O3 in every optimized build: GCC 12
// builds XXH3 at -O2 slower than XXH64 (see src/CMakeLists.txt).

Checksum::Checksum() {
  XXH64_reset(&state_, 0);
}

void Checksum::update(std::string_view bytes) {
  XXH64_update(&state_, bytes.data(), bytes.size());
}

std::uint64_t Checksum::value() const {
  return XXH64_digest(&state_);
}

std::uint64_t checksumOf(std::string_view bytes) {
  return XXH64(bytes.data(), bytes.size(), 0);
}

PassingChecksum::PassingChecksum() {
  XXH3_64bits_reset(&state_);
}

void PassingChecksum::update(std::string_view bytes) {
  XXH3_64bits_update(&state_, bytes.data(), bytes.size());
}

std::uint64_t PassingChecksum::value() const {
  return XXH3_64bits_digest(&state_);
}

std::uint64_t passingChecksumOf(std::string_view bytes) {
  return XXH3_64bits(bytes.data(), bytes.size());
}

std::string toHex(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace hostsclean
