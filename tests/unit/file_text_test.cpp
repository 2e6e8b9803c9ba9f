#include "file_text.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace hostsclean {
namespace {

constexpr std::uintptr_t page = 4096;

std::uintptr_t address(const char* bytes) {
  return reinterpret_cast<std::uintptr_t>(bytes);
}

// The rewrite's output and the read back go through the spare room, so it
// must start on a page (a read into memory a few bytes past one is several
// times slower) and hold nothing of the text.
TEST(FileTextSpare, StartsOnThePageAfterTheTextAndEndsWithTheRoom) {
  for (const std::size_t capacity :
       {std::size_t{100}, std::size_t{64} << 10, std::size_t{4} << 20}) {
    FileText text = FileText::withRoom(capacity);
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{13}, capacity}) {
      text.setSize(size);
      const auto spare = text.spare();
      const char* end = text.data() + text.size();
      const char* roomEnd = text.data() + text.room();
      if (spare.empty()) {
        EXPECT_LT(static_cast<std::uintptr_t>(roomEnd - end), page) << capacity << " " << size;
        continue;
      }
      EXPECT_EQ(address(spare.data()) % page, 0u) << capacity << " " << size;
      EXPECT_GE(spare.data(), end) << capacity << " " << size;
      EXPECT_LT(address(spare.data()) - address(end), page) << capacity << " " << size;
      EXPECT_EQ(spare.data() + spare.size(), roomEnd) << capacity << " " << size;
    }
  }
}

}  // namespace
}  // namespace hostsclean
