#include "checksum.h"

#include <gtest/gtest.h>

#include <string>

namespace hostsclean {
namespace {

TEST(Checksum, MatchesKnownXxh64Values) {
  EXPECT_EQ(checksumOf(""), 0xEF46DB3751D8E999u);
  EXPECT_EQ(checksumOf("a"), 0xD24EC4F1A98C6E5Bu);
  EXPECT_EQ(checksumOf("abc"), 0x44BC2CF5AD770999u);
  EXPECT_EQ(checksumOf("Nobody inspects the spammish repetition"), 0xFBCEA83C8A378BF1u);
}

TEST(Checksum, IsTheSameFedInAnyPieces) {
  std::string text;
  for (int i = 0; i < 1000; ++i) {
    text += static_cast<char>(i * 31);
  }
  const std::uint64_t whole = checksumOf(text);
  for (const std::size_t piece : {1u, 7u, 31u, 32u, 33u, 100u}) {
    Checksum checksum;
    for (std::size_t offset = 0; offset < text.size(); offset += piece) {
      checksum.update(std::string_view(text).substr(offset, piece));
    }
    EXPECT_EQ(checksum.value(), whole) << "pieces of " << piece;
  }
}

}  // namespace
}  // namespace hostsclean
