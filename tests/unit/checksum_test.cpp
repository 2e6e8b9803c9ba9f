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

TEST(Checksum, PassingOneIsXxh3) {
  EXPECT_EQ(passingChecksumOf(""), 0x2D06800538D394C2u);
  EXPECT_NE(passingChecksumOf("a"), checksumOf("a"));
}

// Both, over pieces that end within and across their stripes (32 bytes for
// XXH64; 64-byte stripes, a 256-byte buffer and 1 KiB blocks for XXH3).
template <typename Sum>
void expectSameInAnyPieces(std::uint64_t (*of)(std::string_view)) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += static_cast<char>(i * 31);
  }
  for (const std::size_t length : {std::size_t{100}, std::size_t{1000}, text.size()}) {
    const std::string_view whole = std::string_view(text).substr(0, length);
    for (const std::size_t piece : {1u, 7u, 31u, 32u, 33u, 100u, 255u, 256u, 1025u}) {
      Sum checksum;
      for (std::size_t offset = 0; offset < whole.size(); offset += piece) {
        checksum.update(whole.substr(offset, piece));
      }
      EXPECT_EQ(checksum.value(), of(whole)) << length << " bytes in pieces of " << piece;
    }
  }
}

TEST(Checksum, IsTheSameFedInAnyPieces) {
  expectSameInAnyPieces<Checksum>(checksumOf);
  expectSameInAnyPieces<PassingChecksum>(passingChecksumOf);
}

}  // namespace
}  // namespace hostsclean
