#include "line_filter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "byte_scan.h"
#include "filter_kernels.h"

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

// Decides each line by whether a match starts in it, a block at a time (see
// filter_kernels.h), through a staging area that is handed on whole: the
// output's own room where it has one, so that what is kept is written
// once. Only for a substring without line feed or carriage return: its
// matches lie inside lines.
class BlockFilter {
 public:
  BlockFilter(std::string_view content, std::string_view substring, ByteSink& output, ByteScan scan)
      : content_(content), substring_(substring), output_(output), kernels_(filterKernels(scan)) {}

  void run() {
    const ScanPattern pattern(substring_);
    FilterState state = staged(0, 0);
    const std::size_t size = content_.size();
    std::size_t pos = 0;
    while (pos < size) {
      if (roomInBlocks(state) == 0) {
        handOnEndedLines(state);
        if (roomInBlocks(state) == 0) {
          pos = passLongLine(pos, state);
          continue;
        }
      }
      if (size - pos >= pattern.reach()) {
        const std::size_t blocks =
            std::min(roomInBlocks(state), (size - pos - pattern.reach()) / scanBlockSize + 1);
        (substring_.size() == 3 ? kernels_.blocks : kernels_.anyPatternBlocks)(
            content_.data() + pos, blocks, pattern, state);
        pos += blocks * scanBlockSize;
      } else {
        filterTailBlock(kernels_, content_.data() + pos, size - pos, pattern, state);
        pos += std::min(size - pos, scanBlockSize);
      }
    }
    endLastLine(state);
    handOnEndedLines(state);
  }

 private:
  static constexpr std::size_t stagingSize = std::size_t{1} << 16;
  // Room past the staging area for what the kernels write past what they
  // keep, and for the last line's line feed.
  static constexpr std::size_t slack = 2 * scanBlockSize;

  std::size_t roomInBlocks(const FilterState& state) const {
    return static_cast<std::size_t>(stagingEnd_ - state.out) / scanBlockSize;
  }

  // A staging area, the output's room or else this filter's own, with the
  // open line's `open` bytes, which now lie at `openLine`, moved to its
  // front.
  FilterState staged(const char* openLine, std::size_t open, std::uint64_t lineHasMatch = 0) {
    std::span<char> room = output_.room(stagingSize + slack);
    if (room.empty()) {
      room = ownStaging_;
    }
    stagingStart_ = room.data();
    stagingEnd_ = room.data() + room.size() - slack;
    if (open > 0) {
      std::memmove(stagingStart_, openLine, open);
    }
    return {stagingStart_ + open, stagingStart_, lineHasMatch};
  }

  // Hands on the lines that have ended and stages the one still open anew.
  void handOnEndedLines(FilterState& state) {
    output_.append({stagingStart_, static_cast<std::size_t>(state.lineOut - stagingStart_)});
    state = staged(state.lineOut, static_cast<std::size_t>(state.out - state.lineOut),
                   state.lineHasMatch);
  }

  // The open line fills the staging area: its end is looked for here, and
  // the line handed on straight from the content if it stays. What is
  // staged of it is its first bytes as they are, as long as no match was
  // seen in them. Returns where the next line starts.
  std::size_t passLongLine(std::size_t pos, FilterState& state) {
    const std::size_t lineFeed = findByte(content_, '\n', pos);
    const std::size_t end = lineFeed == notFound ? content_.size() : lineFeed;
    if (state.lineHasMatch == 0 && content_.substr(pos, end - pos).find(substring_) == notFound) {
      const std::size_t textEnd = end > pos && content_[end - 1] == '\r' ? end - 1 : end;
      output_.append({state.lineOut, static_cast<std::size_t>(state.out - state.lineOut)});
      output_.append(content_.substr(pos, textEnd - pos));
      output_.append("\n");
    }
    state = staged(nullptr, 0);
    return lineFeed == notFound ? content_.size() : lineFeed + 1;
  }

  // A last line without line feed gets one; a carriage return as the
  // content's last byte is its line end.
  void endLastLine(FilterState& state) {
    if (state.lineHasMatch != 0) {
      state.out = state.lineOut;
    } else if (state.out != state.lineOut) {
      state.out -= static_cast<std::size_t>(state.out[-1] == '\r');
      *state.out++ = '\n';
    }
    state.lineOut = state.out;
  }

  std::string_view content_;
  std::string_view substring_;
  ByteSink& output_;
  const FilterKernels& kernels_;
  char* stagingStart_ = nullptr;
  char* stagingEnd_ = nullptr;
  std::array<char, stagingSize + slack> ownStaging_;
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
  filterLines(content, substring, output, widestScan());
}

void filterLines(std::string_view content, std::string_view substring, ByteSink& output,
                 ByteScan scan) {
  if (substring.empty()) {
    return;  // every line holds the empty text
  }
  if (substring.find_first_of("\r\n") != std::string_view::npos) {
    filterAcrossLineEnds(content, substring, output);
    return;
  }
  BlockFilter(content, substring, output, scan).run();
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
