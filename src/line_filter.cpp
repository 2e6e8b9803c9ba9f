#include "line_filter.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "byte_scan.h"

namespace hostsclean {
namespace {

constexpr std::size_t notFound = std::string_view::npos;

std::size_t findByte(std::string_view text, char byte, std::size_t from) {
  if (from >= text.size()) {
    return notFound;
  }
  const void* hit = std::memchr(text.data() + from, byte, text.size() - from);
  return hit == nullptr ? notFound
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

// The last line feed in [from, before), searching backwards: lines are short,
// so the hit is usually a few bytes away.
std::size_t findLineFeedBackwards(std::string_view text, std::size_t from, std::size_t before) {
  for (std::size_t i = before; i > from; --i) {
    if (text[i - 1] == '\n') {
      return i - 1;
    }
  }
  return notFound;
}

// Where the line that starts at `start` ends, line end excluded.
std::size_t lineEnd(std::string_view content, std::size_t start, std::size_t terminator) {
  if (terminator > start && content[terminator - 1] == '\r') {
    return terminator - 1;
  }
  return terminator;
}

// Appends the lines in [begin, end) of `content`: whole lines, each ended by a
// line feed except possibly the last line of the content.
void appendLines(std::string_view content, std::size_t begin, std::size_t end, ByteSink& output) {
  if (begin == end) {
    return;
  }
  std::size_t pieceStart = begin;
  for (std::size_t cr = findByte(content.substr(0, end), '\r', begin); cr != notFound;
       cr = findByte(content.substr(0, end), '\r', cr + 1)) {
    const bool endsLine = cr + 1 == content.size() || (cr + 1 < end && content[cr + 1] == '\n');
    if (endsLine) {
      output.append(content.substr(pieceStart, cr - pieceStart));
      pieceStart = cr + 1;
    }
  }
  output.append(content.substr(pieceStart, end - pieceStart));
  if (end == content.size() && content.back() != '\n') {
    output.append("\n");
  }
}

// For a substring with a line feed or carriage return in it, which a match
// found in the whole content may run across a line end with.
void filterAcrossLineEnds(std::string_view content, std::string_view substring, ByteSink& output) {
  std::size_t pending = 0;  // start of the first line not yet handled
  while (pending < content.size()) {
    const std::size_t match = content.find(substring, pending);
    if (match == notFound) {
      appendLines(content, pending, content.size(), output);
      return;
    }
    const std::size_t previousLineFeed = findLineFeedBackwards(content, pending, match);
    const std::size_t start = previousLineFeed == notFound ? pending : previousLineFeed + 1;
    const std::size_t terminator = std::min(findByte(content, '\n', match), content.size());
    const std::size_t next = std::min(terminator + 1, content.size());
    // A match that runs into the line end is not inside the line, and no later
    // match starting in the same line can be either.
    const bool inLine = match + substring.size() <= lineEnd(content, start, terminator);
    appendLines(content, pending, inLine ? start : next, output);
    pending = next;
  }
}

// Decides each line by whether a match starts in it, taking line feeds and
// the places a match may start from the content a block at a time. Only for a
// substring without line feed or carriage return: its matches lie inside
// lines.
//
// Every line is copied to a staging area and kept by moving the end past it,
// or dropped by not doing so: which way a line goes is unpredictable, and a
// branch on it would cost more than the copy. The state of the line loop is
// held in locals, which stores into the staging area cannot alias.
class BlockFilter {
 public:
  BlockFilter(std::string_view content, std::string_view substring, ByteSink& output)
      : content_(content), substring_(substring), output_(output) {}

  void run() {
    const char* const data = content_.data();
    const std::size_t size = content_.size();
    const BlockScanner scanner{ScanPattern(substring_)};
    const bool confirm = substring_.size() > 3;
    std::size_t lineStart = 0;
    std::size_t staged = 0;
    bool lineHasMatch = false;

    const auto endLine = [&](std::size_t end) __attribute__((always_inline)) {
      std::size_t length = end - lineStart;
      length -= static_cast<std::size_t>(length != 0) &
                static_cast<std::size_t>(data[end - (end != 0)] == '\r');
      if (length + 1 > stagingSize - staged) {
        staged = appendStaged(staged);
      }
      char* const to = staging_.data() + staged;
      if (length < copyWidth && size - lineStart >= copyWidth) {
        std::memcpy(to, data + lineStart, copyWidth);  // a fixed width compiles to a few moves
      } else if (length + 1 <= stagingSize) {
        std::memcpy(to, data + lineStart, length);
      } else {
        // Too long to stage (the staging area was emptied above): a kept line
        // goes straight out, and the line is then treated as dropped so that
        // it is not staged as well.
        if (!lineHasMatch) {
          appendLine(lineStart, length);
        }
        lineHasMatch = true;
        length = 0;
      }
      to[length] = '\n';
      staged += (length + 1) & (std::size_t{0} - static_cast<std::size_t>(!lineHasMatch));
      lineStart = end + 1;
      lineHasMatch = false;
    };
    const auto take = [&](std::size_t block, ScanMasks masks) __attribute__((always_inline)) {
      std::uint64_t starts = confirm ? confirmed(block, masks.candidates) : masks.candidates;
      for (std::uint64_t feeds = masks.lineFeeds; feeds != 0; feeds &= feeds - 1) {
        const std::uint64_t before = (feeds & (~feeds + 1)) - 1;
        lineHasMatch |= (starts & before) != 0;
        starts &= ~before;
        endLine(block + static_cast<std::size_t>(std::countr_zero(feeds)));
      }
      lineHasMatch |= starts != 0;
    };

    std::size_t block = 0;
    for (; size - block >= scanner.reach(); block += scanBlockSize) {
      take(block, scanner.scan(data + block));
    }
    for (; block < size; block += scanBlockSize) {
      take(block, scanner.scanTail(data + block, size - block));
    }
    if (lineStart < size) {
      endLine(size);
    }
    appendStaged(staged);
  }

 private:
  static constexpr std::size_t stagingSize = std::size_t{1} << 16;
  static constexpr std::size_t copyWidth = 64;

  // Candidates have the right first, second and last byte; the bytes
  // between decide.
  std::uint64_t confirmed(std::size_t block, std::uint64_t candidates) const {
    const char* middle = substring_.data() + 2;
    const std::size_t middleLength = substring_.size() - 3;
    std::uint64_t starts = 0;
    for (; candidates != 0; candidates &= candidates - 1) {
      const char* at = content_.data() + block + std::countr_zero(candidates) + 2;
      if (std::equal(middle, middle + middleLength, at)) {
        starts |= candidates & (~candidates + 1);
      }
    }
    return starts;
  }

  std::size_t appendStaged(std::size_t staged) {
    if (staged > 0) {
      output_.append({staging_.data(), staged});
    }
    return 0;
  }

  void appendLine(std::size_t lineStart, std::size_t length) {
    output_.append(content_.substr(lineStart, length));
    output_.append("\n");
  }

  std::string_view content_;
  std::string_view substring_;
  ByteSink& output_;
  std::array<char, stagingSize + copyWidth> staging_;
};

}  // namespace

std::optional<std::size_t> findOverlongLine(std::string_view content) {
  // Each window of maxLineLength + 1 bytes from a line's start must hold a
  // line feed, unless the content ends within it; the last line feed of the
  // window is where the next window starts.
  constexpr std::size_t window = maxLineLength + 1;
  std::size_t start = 0;
  while (content.size() - start > maxLineLength) {
    const std::size_t lineFeed = findLineFeedBackwards(content, start, start + window);
    if (lineFeed == notFound) {
      const auto earlierLines = std::count(content.begin(), content.begin() + start, '\n');
      return static_cast<std::size_t>(earlierLines) + 1;
    }
    start = lineFeed + 1;
  }
  return std::nullopt;
}

void filterLines(std::string_view content, std::string_view substring, ByteSink& output) {
  if (substring.empty()) {
    return;  // every line holds the empty text
  }
  if (substring.find_first_of("\r\n") != std::string_view::npos) {
    filterAcrossLineEnds(content, substring, output);
    return;
  }
  BlockFilter(content, substring, output).run();
}

bool filterKeepsContent(std::string_view content, std::string_view substring) {
  if (content.empty()) {
    return true;
  }
  if (content.back() != '\n' || substring.empty() ||
      content.find(substring) != std::string_view::npos) {
    return false;
  }
  // A carriage return is a line end's only before a line feed, or as the
  // last byte, which the check above has ruled out.
  for (std::size_t cr = findByte(content, '\r', 0); cr != notFound;
       cr = findByte(content, '\r', cr + 1)) {
    if (content[cr + 1] == '\n') {
      return false;
    }
  }
  return true;
}

}  // namespace hostsclean
