/*
 * Turns a journal's header into text and reads it back, working on bytes in memory alone. The
 * readers share one parser that consumes a view from the front: magic, version, numbered fields,
 * then the lines whose lengths those fields gave, which leaves the view at the former text. What
 * remains there tells a whole journal from a committed one. Fields are matched by name in a fixed
 * order, so the writer and the parser must change together.
 */
#include "journal_format.h"

#include <algorithm>
#include <charconv>

#include "checksum.h"

namespace hostsclean {
namespace {

constexpr std::string_view magic = "hostsclean-journal ";
constexpr std::string_view version2 = "2";
constexpr std::string_view version3 = "3";
constexpr std::string_view version4 = "4";

// Reads " NAME=VALUE" from the front of `text`, VALUE in `base`.
bool takeField(std::string_view& text, std::string_view name, int base, std::uint64_t& value) {
  // The 2 counts the space and the equals sign: "index" needs at least 7 bytes here, which also
  // keeps the indexing below in bounds.
  if (text.size() < name.size() + 2 || text[0] != ' ' || text.substr(1, name.size()) != name ||
      text[name.size() + 1] != '=') {
    return false;
  }
  text.remove_prefix(name.size() + 2);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars takes no sign, space or "0x" for an unsigned value and reports one too large for 64
  // bits, so each of these refuses the field.
  if (error != std::errc() || end == text.data()) {
    return false;
  }
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// Takes `length` bytes and the line feed after them, checked against what
// is left so that no length wraps.
bool takeLine(std::string_view& text, std::uint64_t length, std::string& line) {
  // Equality fails too, since the line feed needs a byte of its own: with "ab\n" left, length 2
  // passes and 3 does not.
  if (length >= text.size() || text[length] != '\n') {
    return false;
  }
  line = text.substr(0, length);
  text.remove_prefix(length + 1);
  return true;
}

// The header's fields after the version, up to the former text; `rest` is
// left at the former text. A run is named from version 3 on, its pid
// namespace and whether it held the lock from version 4.
std::optional<JournalHeader> takeHeader(std::string_view& rest, char version) {
  const bool named = version != version2[0];
  JournalHeader header;
  std::uint64_t pathLength = 0;
  if (!takeField(rest, "former-length", 10, header.formerLength) ||
      !takeField(rest, "former-xxh64", 16, header.formerChecksum) ||
      !takeField(rest, "device", 10, header.device) ||
      !takeField(rest, "index", 10, header.index)) {
    return std::nullopt;
  }
  if (!named) {
    if (!takeField(rest, "path-length", 10, pathLength) || rest.substr(0, 1) != "\n") {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    return takeLine(rest, pathLength, header.filePath) ? std::optional(header) : std::nullopt;
  }
  RunIdentity run;
  std::uint64_t hostLength = 0;
  std::uint64_t bootLength = 0;
  std::uint64_t filterLength = 0;
  std::string filter;
  // Stands for version 3, which has no such field: its runs count as having held the lock.
  std::uint64_t locked = 1;
  if (!takeField(rest, "run-pid", 10, run.pid) || !takeField(rest, "run-start", 10, run.start) ||
      (version == version4[0] && (!takeField(rest, "run-pidns", 10, run.pidNamespace) ||
                                  !takeField(rest, "run-locked", 10, locked) || locked > 1)) ||
      !takeField(rest, "path-length", 10, pathLength) ||
      !takeField(rest, "host-length", 10, hostLength) ||
      !takeField(rest, "boot-length", 10, bootLength) ||
      !takeField(rest, "filter-length", 10, filterLength) || rest.substr(0, 1) != "\n") {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  // The lines carry no names, so they must be taken in the order journalHeaderText() appends them.
  if (!takeLine(rest, pathLength, header.filePath) || !takeLine(rest, hostLength, run.host) ||
      !takeLine(rest, bootLength, run.boot) || !takeLine(rest, filterLength, filter)) {
    return std::nullopt;
  }
  run.locked = locked == 1;
  header.run = std::move(run);
  header.filter = std::move(filter);
  return header;
}

// On success `bytes` is moved past the header to the former text. It may also have moved when a
// field fails, so callers test the header before they use it.
std::optional<JournalHeader> takeHead(std::string_view& bytes) {
  if (bytes.substr(0, magic.size()) != magic) {
    return std::nullopt;
  }
  std::string_view rest = bytes.substr(magic.size());
  // One character only: in "42" the 4 is taken as the version, and the 2 then fails as the first
  // field's leading space.
  const std::string_view version = rest.substr(0, 1);
  if (version != version2 && version != version3 && version != version4) {
    return std::nullopt;
  }
  rest.remove_prefix(1);
  std::optional<JournalHeader> header = takeHeader(rest, version[0]);
  bytes = rest;
  return header;
}

}  // namespace

// One line of fields, then the file's path, and from version 3 on the run's
// host and boot and the filter's substring, each on a line of its own (their
// lengths are given, since a POSIX path may hold a line feed), then the
// former text.
std::string journalHeaderText(const JournalHeader& header) {
  std::string text(magic);
  text.append(header.run ? version4 : version2);
  text.append(" former-length=").append(std::to_string(header.formerLength));
  text.append(" former-xxh64=").append(toHex(header.formerChecksum));
  text.append(" device=").append(std::to_string(header.device));
  text.append(" index=").append(std::to_string(header.index));
  if (!header.run) {
    text.append(" path-length=").append(std::to_string(header.filePath.size())).append("\n");
    return text.append(header.filePath).append("\n");
  }
  const RunIdentity& run = *header.run;
  // A header with a run but no filter reads back with an empty filter, not with none.
  const std::string filter = header.filter.value_or("");
  text.append(" run-pid=").append(std::to_string(run.pid));
  text.append(" run-start=").append(std::to_string(run.start));
  text.append(" run-pidns=").append(std::to_string(run.pidNamespace));
  text.append(" run-locked=").append(run.locked ? "1" : "0");
  text.append(" path-length=").append(std::to_string(header.filePath.size()));
  text.append(" host-length=").append(std::to_string(run.host.size()));
  text.append(" boot-length=").append(std::to_string(run.boot.size()));
  text.append(" filter-length=").append(std::to_string(filter.size())).append("\n");
  for (const std::string* line : {&header.filePath, &run.host, &run.boot, &filter}) {
    text.append(*line).append("\n");
  }
  return text;
}

std::optional<JournalHeader> parseJournalHead(std::string_view bytes) {
  return takeHead(bytes);
}

std::optional<Journal> parseJournal(std::string_view bytes) {
  std::optional<JournalHeader> header = takeHead(bytes);
  // The length is compared first, so a journal cut short or with extra bytes is refused without a
  // checksum being taken.
  if (!header || bytes.size() != header->formerLength ||
      checksumOf(bytes) != header->formerChecksum) {
    return std::nullopt;
  }
  // `former` is a view into the caller's bytes, which must outlive the Journal.
  return Journal{.header = std::move(*header), .former = bytes};
}

bool isCommittedJournal(std::string_view bytes) {
  const std::optional<JournalHeader> header = takeHead(bytes);
  // With an empty former text, a whole journal is also a header alone, so length 0 is never
  // reported as committed.
  return header && bytes.empty() && header->formerLength != 0;
}

bool startsAJournal(std::string_view bytes) {
  const auto startsAs = [&](std::string_view version) {
    const std::string start = std::string(magic).append(version);
    // Comparing only the shared length accepts a header cut anywhere, such as "hostscl", as well
    // as one that runs on past its version.
    const std::size_t shared = std::min(bytes.size(), start.size());
    return bytes.substr(0, shared) == std::string_view(start).substr(0, shared);
  };
  // Empty input matches the first version with nothing to compare, so front() is never reached
  // without a byte to read.
  return startsAs(version4) || startsAs(version3) || startsAs(version2) || bytes.front() == '\0';
}

}  // namespace hostsclean
