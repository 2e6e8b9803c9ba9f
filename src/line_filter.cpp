#include "line_filter.h"

#include <algorithm>
#include <cstring>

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

}  // namespace hostsclean
