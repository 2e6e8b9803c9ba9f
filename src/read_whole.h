#pragma once

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "following_checksum.h"
#include "platform.h"

namespace hostsclean {

// The most one read asks for: small enough that a piece is still in the
// processor's cache when its checksum is taken, right after it lands or on
// the checksum's own thread while the next one is read, large enough that the
// calls stay few.
inline constexpr std::size_t readPiece = std::size_t{256} << 10;

struct ChunkRead {
  std::size_t count = 0;  // 0 at the end of the file
  Error error = {};
};

// Reads a whole file through `readChunk(char* into, std::size_t room)`, into
// one allocation of the expected size when the size holds, and records the
// text's checksum, taken as the reads land (see following_checksum.h); a file
// too large for memory is an error, not an exception.
template <typename ReadChunk>
ReadResult readWhole(const NativeString& filePath, std::size_t expectedSize, ReadChunk readChunk) {
  ReadResult result;
  try {
    // One byte past the expected size, so that the end is seen in one read.
    result.content = FileText::withRoom(expectedSize + 1);
    std::size_t length = 0;
    FollowingChecksum checksum(expectedSize);
    for (;;) {
      if (length == result.content.room()) {
        // The checksum may still be reading the memory that moves.
        checksum.catchUp();
        result.content.growTo(result.content.room() * 2);
      }
      char* const into = result.content.data() + length;
      const ChunkRead chunk = readChunk(into, std::min(result.content.room() - length, readPiece));
      if (chunk.error) {
        return {.error = chunk.error};
      }
      if (chunk.count == 0) {
        break;
      }
      length += chunk.count;
      checksum.landed(result.content.data(), length);
      result.content.setSize(length);
    }
    result.content.recordChecksum(checksum.value());
  } catch (const std::bad_alloc&) {
    return {.error = Error("read " + toUtf8(filePath) + ": not enough memory to hold the file")};
  } catch (const std::length_error&) {
    return {.error =
                Error("read " + toUtf8(filePath) + ": the file is too large to hold in memory")};
  }
  return result;
}

}  // namespace hostsclean
