/*
 * Gives tests a simple second answer to compare the real filter's output with, dropping lines that
 * contain the substring.
 */
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace hostsclean::testing {

// The line rules read plainly, one line at a time.
inline std::string referenceFilter(std::string_view content, std::string_view substring) {
  std::string output;
  std::size_t start = 0;
  while (start < content.size()) {
    // A last line without a newline ends at the content's size and still gains one: "a" becomes
    // "a\n".
    std::size_t end = std::min(content.find('\n', start), content.size());
    const std::size_t next = end + 1;
    if (end > start && content[end - 1] == '\r') {
      --end;
    }
    const std::string_view line = content.substr(start, end - start);
    if (line.find(substring) == std::string_view::npos) {
      output.append(line).append("\n");
    }
    start = next;
  }
  return output;
}

}  // namespace hostsclean::testing
