#pragma once

// What a rewrite file's twins make of reading a file back, piece by piece,
// shared by them alone. `readBack(take)` hands `take` the file's bytes from
// offset 0 to its end while `take` asks for more, and is false when a read
// fails or `take` stops it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "checksum.h"

namespace hostsclean {

// Whether the file read back is exactly `bytes`; nothing when a read fails
// before the first difference.
template <typename ReadBack>
std::optional<bool> readsBackAs(ReadBack readBack, std::string_view bytes) {
  std::size_t offset = 0;
  bool differs = false;
  const bool read = readBack([&](std::string_view piece) {
    differs = piece != bytes.substr(offset, piece.size());
    offset += piece.size();
    return !differs;
  });
  if (differs) {
    return false;
  }
  if (!read) {
    return std::nullopt;
  }
  return offset == bytes.size();
}

// The checksum of the file read back; nothing when a read fails.
template <typename ReadBack>
std::optional<std::uint64_t> checksumReadBack(ReadBack readBack) {
  Checksum checksum;
  if (!readBack([&](std::string_view piece) {
        checksum.update(piece);
        return true;
      })) {
    return std::nullopt;
  }
  return checksum.value();
}

}  // namespace hostsclean
