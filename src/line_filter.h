#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "byte_scan.h"
#include "byte_sink.h"

namespace hostsclean {

// A line holds at most this many bytes before its line feed, a carriage
// return among them: lines are taken through a buffer of 65,536 bytes.
inline constexpr std::size_t maxLineLength = 65535;

// The 1-based number of the first line longer than maxLineLength, if any.
std::optional<std::size_t> findOverlongLine(std::string_view content);

// True only when filterLines would give `content` back byte for byte: no
// line holds `substring`, no line end is a carriage return and line feed, and
// the content is empty or ends with a line feed. Found with a few fast scans,
// without filtering; false may also mean "cannot tell".
bool filterKeepsContent(std::string_view content, std::string_view substring);

// Writes to `output` every line of `content` in which `substring` does not
// occur, each ended by a single line feed.
//
// Lines are split at line feeds; a carriage return directly before a line
// feed, or as the last byte of the content, belongs to the line end. Content
// ending in a line feed has no empty last line. Line length is not checked
// here (see findOverlongLine).
void filterLines(std::string_view content, std::string_view substring, ByteSink& output);

// The same with a chosen scan, which the processor must have: the scans give
// the same bytes, and tests run each.
void filterLines(std::string_view content, std::string_view substring, ByteSink& output,
                 ByteScan scan);

}  // namespace hostsclean
