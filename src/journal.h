#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hostsclean {

// What a journal says of the rewrite it guards: the former text it holds, by
// length and checksum. The new text is the former one filtered, so a later
// run works it out again.
struct JournalHeader {
  std::uint64_t formerLength = 0;
  std::uint64_t formerChecksum = 0;
  std::string filePath;  // UTF-8, for a person who finds the journal

  bool operator==(const JournalHeader&) const = default;
};

// The journal's first bytes; the former text follows them.
std::string journalHeaderText(const JournalHeader& header);

struct Journal {
  JournalHeader header;
  std::string_view former;
};

// The journal in `bytes` when it is whole: a header that parses, followed by
// exactly the former text it describes. A journal cut or torn while it was
// being written is not whole.
std::optional<Journal> parseJournal(std::string_view bytes);

}  // namespace hostsclean
