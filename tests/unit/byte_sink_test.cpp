#include "byte_sink.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gathering_sink.h"

namespace hostsclean {
namespace {

using testing::GatheringSink;

TEST(BufferedSink, GathersPiecesAndPassesOnOnesTooLargeToGather) {
  GatheringSink sink(8);
  sink.append("abc");
  sink.append("defgh");
  EXPECT_EQ(sink.handedOn, 0);
  sink.append("i");  // the buffer is full: what it holds goes first
  EXPECT_EQ(sink.handedOn, 1);
  sink.append("0123456789");
  EXPECT_EQ(sink.handedOn, 3);
  EXPECT_EQ(sink.text(), "abcdefghi0123456789");
}

// A writer that builds its bytes in the room appends them where they lie;
// bytes it built further on are moved when what comes before has gone.
TEST(BufferedSink, TakesBytesBuiltInItsRoom) {
  GatheringSink sink(8);
  std::span<char> room = sink.room(4);
  ASSERT_EQ(room.size(), 8u);
  char* const start = room.data();
  std::memcpy(start, "abcdefgh", 8);
  sink.append({start, 3});
  room = sink.room(4);  // five bytes are left
  EXPECT_EQ(room.data(), start + 3);
  sink.append({room.data() + 2, 3});  // "fgh", past the room's start: moved
  EXPECT_EQ(sink.handedOn, 0);
  room = sink.room(4);  // two bytes are left: what is gathered goes first
  EXPECT_EQ(sink.handedOn, 1);
  EXPECT_EQ(room.size(), 8u);
  EXPECT_TRUE(sink.room(9).empty());
  EXPECT_EQ(sink.text(), "abcfgh");
}

}  // namespace
}  // namespace hostsclean
