#pragma once

// What a rewrite file's twins make of reading a file back, piece by piece,
// shared by them alone. `readInto(room, take)` reads the file from offset 0
// to its end into `room`, one piece after another over the same bytes,
// handing each piece to `take` while it asks for more, and is false when a
// read fails or `take` stops it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "checksum.h"

namespace hostsclean {

// The largest piece read back at once: small enough that the bytes the
// system copied in are still in the processor's cache (a core's own 512 KiB
// here) when the checksum takes them, large enough that the reads stay few.
inline constexpr std::size_t readBackPiece = std::size_t{256} << 10;

// The room a read back goes through: at most a piece of `room`, memory the
// caller has done with, or of `own` where the caller has none.
inline std::span<char> readBackRoom(std::span<char> room, std::vector<char>& own) {
  if (room.empty()) {
    own.resize(readBackPiece);
    room = own;
  }
  return room.first(std::min(room.size(), readBackPiece));
}

// Whether the file read back into `room` (see readBackRoom) is exactly
// `bytes`; nothing when a read fails before the first difference.
template <typename ReadInto>
std::optional<bool> readsBackAs(std::span<char> room, ReadInto readInto, std::string_view bytes) {
  std::vector<char> own;
  std::size_t offset = 0;
  bool differs = false;
  const bool read = readInto(readBackRoom(room, own), [&](std::string_view piece) {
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

// The checksum (PassingChecksum) of the file read back into `room` (see
// readBackRoom); nothing when a read fails.
template <typename ReadInto>
std::optional<std::uint64_t> checksumReadBack(std::span<char> room, ReadInto readInto) {
  std::vector<char> own;
  PassingChecksum checksum;
  if (!readInto(readBackRoom(room, own), [&](std::string_view piece) {
        checksum.update(piece);
        return true;
      })) {
    return std::nullopt;
  }
  return checksum.value();
}

}  // namespace hostsclean
