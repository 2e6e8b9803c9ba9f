#include "line_filter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "case_name.h"
#include "gathering_sink.h"
#include "reference_filter.h"

namespace hostsclean {
namespace {

// Filtered with each scan this processor has, which must agree, and
// through a buffer as the file's output takes it, whose room the filter
// stages in.
std::string filtered(std::string_view content, std::string_view substring = "com") {
  StringSink sink;
  filterLines(content, substring, sink, ByteScan::sse2);
  for (const ByteScan scan : byteScans) {
    if (!processorHas(scan)) {
      continue;
    }
    if (scan != ByteScan::sse2) {
      StringSink wide;
      filterLines(content, substring, wide, scan);
      EXPECT_TRUE(wide.text == sink.text)
          << "scan " << static_cast<int>(scan) << " differs from the SSE2 one";
    }
    // Just room for one staging area: it is handed on and taken anew at
    // each.
    testing::GatheringSink gathered(65664);
    filterLines(content, substring, gathered, scan);
    EXPECT_TRUE(gathered.text() == sink.text)
        << "scan " << static_cast<int>(scan) << " through a buffer";
  }
  return sink.text;
}

struct FilterCase {
  const char* name;
  std::string content;
  std::string substring;
  std::string expected;
};

class FilterLinesTest : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterLinesTest, WritesKeptLinesEndedByOneLineFeed) {
  const FilterCase& c = GetParam();
  EXPECT_EQ(filtered(c.content, c.substring), c.expected);
  if (filterKeepsContent(c.content, c.substring)) {
    EXPECT_EQ(c.expected, c.content) << "said to keep the content";
  }
}

TEST(FilterKeepsContent, TellsContentTheFilterGivesBackFromContentItChanges) {
  for (const std::string_view kept : {"", "a\n", "a\nb\n\n", "a\rb\n", "c o m\n", "COM\n"}) {
    EXPECT_TRUE(filterKeepsContent(kept, "com")) << kept;
    EXPECT_EQ(filtered(kept), kept);
  }
  for (const std::string_view changed : {"a", "a\r\nb\n", "a\nb\r", "x.com\n", "a\r\r\n"}) {
    EXPECT_FALSE(filterKeepsContent(changed, "com")) << changed;
    EXPECT_NE(filtered(changed), changed);
  }
  EXPECT_FALSE(filterKeepsContent("a\n", ""));
}

INSTANTIATE_TEST_SUITE_P(
    LineRules, FilterLinesTest,
    ::testing::Values(
        FilterCase{"CrlfMiddleLineDropped", "127.0.0.1 localhost\r\n# welcome\r\n::1 localhost\r\n",
                   "com", "127.0.0.1 localhost\n::1 localhost\n"},
        FilterCase{"UnterminatedLastLineGetsLineFeed", "a\nb", "com", "a\nb\n"},
        FilterCase{"UnterminatedLastLineDropped", "a\n0.0.0.0 x.com", "com", "a\n"},
        FilterCase{"EmptyContent", "", "com", ""},
        FilterCase{"EveryLineMatches", "x.com\r\ncom\ncommon", "com", ""},
        FilterCase{"NoMatchOnlyLineEndsChange", "a\r\nb\nc\r", "com", "a\nb\nc\n"},
        FilterCase{"TwoCarriageReturnsKeepOne", "a\r\r\nb", "com", "a\r\nb\n"},
        FilterCase{"EmptyLinesAreKept", "\n\n\r\nx\n", "com", "\n\n\nx\n"},
        FilterCase{"LoneCarriageReturnIsAByte", "a\rb\r\rc", "com", "a\rb\r\rc\n"},
        FilterCase{"BareCarriageReturnsMakeOneLine", "a\rx.com\rb\r", "com", ""},
        FilterCase{"OnlyCarriageReturnAfterLastLineFeed", "a\n\r", "com", "a\n\n"},
        FilterCase{"CaseSensitive", "x.COM\nx.Com\nx.cOm\nx.com\n", "com", "x.COM\nx.Com\nx.cOm\n"},
        FilterCase{"InsideWordsAndComments", "# comment\n1.2.3.4 compress.net\nkeep\n", "com",
                   "keep\n"},
        FilterCase{"EmptySubstringDropsAll", "a\n\nb", "", ""},
        FilterCase{"MatchRunningIntoLineEndDoesNotCount", "xc\r\nc\ry\n", "c\r", "xc\n"},
        FilterCase{"MatchAcrossLinesDoesNotCount", "ab\ncd\n", "b\nc", "ab\ncd\n"},
        FilterCase{"MatchAtVeryEnd", "a\nbcom", "com", "a\n"},
        FilterCase{"BinaryBytesPassThrough", std::string("\xef\xbb\xbf#\0x\xff\r\n", 9), "com",
                   std::string("\xef\xbb\xbf#\0x\xff\n", 8)}),
    testing::CaseName());

struct LimitCase {
  const char* name;
  std::string content;
  std::optional<std::size_t> overlongLine;
};

class OverlongLineTest : public ::testing::TestWithParam<LimitCase> {};

TEST_P(OverlongLineTest, FindsFirstLineOverTheLimit) {
  const LimitCase& c = GetParam();
  EXPECT_EQ(findOverlongLine(c.content), c.overlongLine);
}

std::string bytes(std::size_t count) {
  return std::string(count, 'x');
}

INSTANTIATE_TEST_SUITE_P(
    LineLimit, OverlongLineTest,
    ::testing::Values(
        LimitCase{"MaxWithLineFeed", bytes(65535) + "\n", std::nullopt},
        LimitCase{"OverWithLineFeed", bytes(65536) + "\n", 1},
        LimitCase{"MaxPlusCarriageReturnAndLineFeed", bytes(65535) + "\r\n", 1},
        LimitCase{"MaxUnterminated", bytes(65535), std::nullopt},
        LimitCase{"OverUnterminated", bytes(65536), 1},
        LimitCase{"MaxPlusCarriageReturnUnterminated", bytes(65535) + "\r", 1},
        LimitCase{"MaxLinesBackToBack", bytes(65535) + "\n" + bytes(65535) + "\n" + bytes(65535),
                  std::nullopt},
        LimitCase{"NamesTheLine", "a\n\nb\n" + bytes(70000) + "\nc", 4},
        LimitCase{"ManyShortLinesThenLongOne", std::string(100000, '\n') + bytes(65536), 100001},
        LimitCase{"Empty", "", std::nullopt}),
    testing::CaseName());

TEST(FilterLines, LongLinesAreWrittenWhole) {
  EXPECT_EQ(filtered(bytes(65535)), bytes(65535) + "\n");
  const std::string huge = bytes(200000);
  EXPECT_EQ(filtered("a\r\n" + huge + "\r\n" + huge + "com\r\nb\r\n" + huge),
            "a\n" + huge + "\n" + "b\n" + huge + "\n");
}

// Except where a kept line ends in a carriage return: the second pass takes
// it for part of the line end.
TEST(FilterLines, FilteringTwiceChangesNothing) {
  const std::string once = filtered("a\r\nb.com\r\n\r\nc\rd\r\ne\r");
  EXPECT_EQ(filtered(once), once);
}

}  // namespace
}  // namespace hostsclean

namespace hostsclean {
namespace {

// Short lines of a few letters cross the 64-byte blocks the filter reads in
// every way: lines, line ends and matches straddling a block edge.
TEST(FilterLines, AgreesWithThePlainReadingOfTheRules) {
  std::mt19937 random(7);
  constexpr char alphabet[] = {'c', 'o', 'm', 'x', '\r', '\n'};
  for (int round = 0; round < 3000; ++round) {
    std::string content(random() % 300, ' ');
    for (char& byte : content) {
      byte = alphabet[random() % std::size(alphabet)];
    }
    for (const std::string_view substring : {"com", "c", "om", "xcox", "comom", "c\r", "m\nc"}) {
      ASSERT_EQ(filtered(content, substring), testing::referenceFilter(content, substring))
          << ::testing::PrintToString(content) << " " << ::testing::PrintToString(substring);
    }
  }
}

// Lines of every length, from empty to longer than the filter stages at
// once, over text that fills its staging area many times: what it keeps
// must not depend on where a line falls against the staging area's end.
TEST(FilterLines, AgreesWithThePlainReadingAcrossManyStagingAreas) {
  std::mt19937 random(11);
  std::string content;
  while (content.size() < (std::size_t{3} << 20)) {
    const std::size_t length = random() % 40 == 0   ? 65000 + random() % 1200
                               : random() % 50 == 0 ? random() % 70000
                                                    : random() % 130;
    std::string line(length, 'x');
    for (char& byte : line) {
      byte = "abcmo.\r"[random() % 7];
    }
    if (random() % 3 == 0 && length >= 3) {
      line.replace(random() % (length - 2), 3, "com");
    }
    content += line;
    content += random() % 2 == 0 ? "\r\n" : "\n";
  }
  for (const std::string_view substring : {"com", "co", "cxm.o"}) {
    EXPECT_TRUE(filtered(content, substring) == testing::referenceFilter(content, substring))
        << substring;
  }
}

}  // namespace
}  // namespace hostsclean
