// Checks properties of the line filter and the line limit on any input:
// byte 0 gives the substring's length (0 to 7), the bytes after it the
// substring, the rest the content.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "line_filter.h"

namespace {

class StringSink final : public hostsclean::ByteSink {
 public:
  void append(std::string_view bytes) override { text.append(bytes); }
  std::string text;
};

void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "property violated: %s\n", property);
    std::abort();
  }
}

// With each scan the processor has, which must give the same bytes.
std::string filtered(std::string_view content, std::string_view substring) {
  StringSink sink;
  hostsclean::filterLines(content, substring, sink, hostsclean::ByteScan::sse2);
  for (const hostsclean::ByteScan scan : hostsclean::byteScans) {
    if (scan != hostsclean::ByteScan::sse2 && hostsclean::processorHas(scan)) {
      StringSink wide;
      hostsclean::filterLines(content, substring, wide, scan);
      require(wide.text == sink.text, "every scan gives the same output");
    }
  }
  return sink.text;
}

// Lines as the rules define them, and the raw length of each before the
// line-end rule.
struct Line {
  std::string_view text;
  std::size_t rawLength;
};

std::vector<Line> splitLines(std::string_view content) {
  std::vector<Line> lines;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t lineFeed = content.find('\n', start);
    const std::size_t end = lineFeed == content.npos ? content.size() : lineFeed;
    std::string_view text = content.substr(start, end - start);
    const std::size_t rawLength = text.size();
    if (!text.empty() && text.back() == '\r') {
      text.remove_suffix(1);
    }
    lines.push_back({text, rawLength});
    start = end + 1;
  }
  return lines;
}

// The output split at its line feeds, which end every output line.
std::vector<std::string_view> outputLines(std::string_view output) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start < output.size();) {
    const std::size_t lineFeed = output.find('\n', start);
    lines.push_back(output.substr(start, lineFeed - start));
    start = lineFeed + 1;
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t length = std::min<std::size_t>(input[0] & 7, size - 1);
  const std::string_view substring = input.substr(1, length);
  const std::string_view content = input.substr(1 + length);

  const std::string output = filtered(content, substring);
  require(output.empty() || output.back() == '\n', "the output ends with a line feed");
  require(!hostsclean::filterKeepsContent(content, substring) || output == content,
          "content said to be kept is given back byte for byte");

  const std::vector<Line> lines = splitLines(content);
  const std::vector<std::string_view> kept = outputLines(output);
  std::size_t next = 0;
  bool endsInCarriageReturn = false;
  for (const std::string_view line : kept) {
    require(!substring.empty() && line.find(substring) == line.npos,
            "no output line holds the substring");
    while (next < lines.size() && lines[next].text != line) {
      require(lines[next].text.find(substring) != std::string_view::npos,
              "only lines holding the substring are left out");
      ++next;
    }
    require(next < lines.size(), "output lines are input lines, in order");
    ++next;
    endsInCarriageReturn = endsInCarriageReturn || (!line.empty() && line.back() == '\r');
  }
  for (; next < lines.size(); ++next) {
    require(lines[next].text.find(substring) != std::string_view::npos,
            "only lines holding the substring are left out");
  }
  // A kept line ending in a carriage return loses it to a second pass.
  if (!endsInCarriageReturn) {
    require(filtered(output, substring) == output, "filtering the output again changes nothing");
  }

  std::optional<std::size_t> overlong;
  for (std::size_t i = 0; i < lines.size() && !overlong; ++i) {
    if (lines[i].rawLength > hostsclean::maxLineLength) {
      overlong = i + 1;
    }
  }
  require(hostsclean::findOverlongLine(content) == overlong,
          "the line limit is reported exactly for the first line over it");
  return 0;
}
