#pragma once

#include <new>
#include <stdexcept>
#include <string>

#include "platform.h"

namespace hostsclean {

struct ChunkRead {
  std::size_t count;  // 0 at the end of the file
  Error error;
};

// Reads a whole file through `readChunk(char* into, std::size_t room)`, into
// one allocation of the expected size when the size holds; a file too large
// for memory is an error, not an exception.
template <typename ReadChunk>
ReadResult readWhole(const NativeString& filePath, std::size_t expectedSize, ReadChunk readChunk) {
  ReadResult result;
  try {
    // One byte past the expected size, so that the end is seen in one read.
    result.content = FileText::withRoom(expectedSize + 1);
    std::size_t length = 0;
    for (;;) {
      if (length == result.content.room()) {
        result.content.growTo(result.content.room() * 2);
      }
      const ChunkRead chunk =
          readChunk(result.content.data() + length, result.content.room() - length);
      if (chunk.error) {
        return {{}, chunk.error, false, {}};
      }
      if (chunk.count == 0) {
        break;
      }
      length += chunk.count;
      result.content.setSize(length);
    }
  } catch (const std::bad_alloc&) {
    return {
        {}, Error("read " + toUtf8(filePath) + ": not enough memory to hold the file"), false, {}};
  } catch (const std::length_error&) {
    return {{},
            Error("read " + toUtf8(filePath) + ": the file is too large to hold in memory"),
            false,
            {}};
  }
  return result;
}

}  // namespace hostsclean
