#include "read_whole.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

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
// since its size was taken moves from one to the other.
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
    ::testing::Values(ReadCase{"Empty", 0, 0, 4096}, ReadCase{"Small", 1000, 1000, 4096},
                      ReadCase{"JustUnderLargeMemory", 64 * 1024 - 2, 64 * 1024 - 2, 10000},
                      ReadCase{"Large", 3 * mib + 5, 3 * mib + 5, mib},
                      ReadCase{"EndsJustShortOfAHugePage", 4 * mib - 1, 4 * mib - 1, 3 * mib},
                      ReadCase{"GrewFromSmallToLarge", 3 * mib + 5, 100, 64 * 1024},
                      ReadCase{"ShrankSinceItsSize", 10, 3 * mib, 4096}),
    testing::CaseName());

TEST(ReadWhole, StopsAtTheFirstReadError) {
  int calls = 0;
  const ReadResult result =
      readWhole(nativeFromAscii("hosts"), 3 * mib, [&](char*, std::size_t room) {
        return ++calls == 1 ? ChunkRead{room / 2, {}} : ChunkRead{0, Error("read hosts: broken")};
      });
  EXPECT_EQ(result.error.message(), "read hosts: broken");
  EXPECT_EQ(result.content.size(), 0u);
}

}  // namespace
}  // namespace hostsclean
