#include "read_whole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "case_name.h"
#include "checksum.h"

namespace hostsclean {
namespace {

constexpr std::size_t mib = std::size_t{1} << 20;

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 4096);
  }
  return bytes;
}

struct ReadCase {
  std::string name;
  std::size_t actualSize;
  std::size_t expectedSize;  // what the file's size said before the read
  std::size_t chunk;         // the most one read gives
};

class ReadWhole : public ::testing::TestWithParam<ReadCase> {};

// Small texts and large ones take different memory, and a file that grew
// since its size was taken moves from one to the other. From
// checksumThreadFrom the checksum follows the reads on a thread of its own,
// which must take every byte once, across pieces that split its stripes, and
// be done with memory that moves as the file grows.
TEST_P(ReadWhole, HoldsExactlyTheBytesRead) {
  const ReadCase& c = GetParam();
  const std::string file = patterned(c.actualSize);
  std::size_t offset = 0;
  std::size_t largestAsk = 0;
  const ReadResult result =
      readWhole(nativeFromAscii("hosts"), c.expectedSize, [&](char* into, std::size_t room) {
        largestAsk = std::max(largestAsk, room);
        const std::size_t count = std::min({room, c.chunk, file.size() - offset});
        std::memcpy(into, file.data() + offset, count);
        offset += count;
        return ChunkRead{count, {}};
      });
  ASSERT_FALSE(result.error);
  EXPECT_EQ(result.content.size(), file.size());
  EXPECT_TRUE(result.content.view() == file);
  // Taken piece by piece as the reads landed, for the journal's header;
  // each piece small enough to be still in the cache.
  EXPECT_EQ(result.content.checksum(), checksumOf(file));
  EXPECT_LE(largestAsk, readPiece);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ReadWhole,
    ::testing::Values(
        ReadCase{"Empty", 0, 0, 4096}, ReadCase{"Small", 1000, 1000, 4096},
        ReadCase{"JustUnderLargeMemory", 64 * 1024 - 2, 64 * 1024 - 2, 10000},
        ReadCase{"Large", 3 * mib + 5, 3 * mib + 5, mib},
        ReadCase{"EndsJustShortOfAHugePage", 4 * mib - 1, 4 * mib - 1, 3 * mib},
        ReadCase{"GrewFromSmallToLarge", 3 * mib + 5, 100, 64 * 1024},
        ReadCase{"ShrankSinceItsSize", 10, 3 * mib, 4096},
        ReadCase{"JustUnderTheThread", checksumThreadFrom - 1, checksumThreadFrom - 1, readPiece},
        ReadCase{"FromTheThread", checksumThreadFrom, checksumThreadFrom, readPiece},
        ReadCase{"ThreadedEndsOnAPiece", checksumThreadFrom + 2 * readPiece,
                 checksumThreadFrom + 2 * readPiece, readPiece},
        ReadCase{"ThreadedEndsOneBytePastAPiece", checksumThreadFrom + readPiece + 1,
                 checksumThreadFrom + readPiece + 1, readPiece},
        ReadCase{"ThreadedInOddPieces", checksumThreadFrom + 12345, checksumThreadFrom + 12345,
                 100003},
        ReadCase{"GrewWhileThreaded", 2 * checksumThreadFrom + 5, checksumThreadFrom, readPiece},
        ReadCase{"ShrankFromThreaded", 1000, 2 * checksumThreadFrom, 4096},
        ReadCase{"EmptiedFromThreaded", 0, 2 * checksumThreadFrom, 4096}),
    testing::CaseName());

// Wherever the reads stop, at an error or at the end, with bytes read before
// or none, the checksum's thread must end and take every byte that landed
// (the text is kept only where no read failed). The last read takes its time,
// so that a thread that has caught up is waiting for bytes when it comes:
// too short a pause only lets the test miss a thread never woken, it never
// fails a sound one.
TEST(ReadWhole, EndsWhereverTheReadsStop) {
  for (const std::size_t expectedSize : {3 * mib, 2 * checksumThreadFrom}) {
    for (const int goodReads : {0, 5}) {
      for (const bool fails : {true, false}) {
        SCOPED_TRACE(::testing::Message() << expectedSize << " bytes, " << goodReads
                                          << " good reads, " << (fails ? "failing" : "ending"));
        int calls = 0;
        const ReadResult result =
            readWhole(nativeFromAscii("hosts"), expectedSize, [&](char* into, std::size_t room) {
              if (++calls <= goodReads) {
                std::memset(into, 'a' + calls, room);
                return ChunkRead{room, {}};
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
              return fails ? ChunkRead{0, Error("read hosts: broken")} : ChunkRead{};
            });
        if (fails) {
          EXPECT_EQ(result.error.message(), "read hosts: broken");
          EXPECT_EQ(result.content.size(), 0u);
        } else {
          ASSERT_FALSE(result.error);
          EXPECT_EQ(result.content.size(), static_cast<std::size_t>(goodReads) * readPiece);
          EXPECT_EQ(result.content.checksum(), checksumOf(result.content.view()));
        }
      }
    }
  }
}

}  // namespace
}  // namespace hostsclean
