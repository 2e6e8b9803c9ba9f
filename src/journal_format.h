#pragma once

// The journal's bytes: a header, then the former text. Knows nothing of
// files.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "run_identity.h"

namespace hostsclean {

// What a journal says of the rewrite it guards: the former text it holds, by
// length and checksum, and the file, by resolved path and identity. The new
// text is the former one filtered, so a later run works it out again.
struct JournalHeader {
  std::uint64_t formerLength = 0;
  std::uint64_t formerChecksum = 0;
  std::uint64_t device = 0;  // the file's volume, as JournalTarget::volume
  std::uint64_t index = 0;
  std::string filePath;  // UTF-8
  // The run that wrote it, and the substring its new text is filtered
  // with; neither is in a journal of version 2, which older builds wrote.
  std::optional<RunIdentity> run = std::nullopt;
  std::optional<std::string> filter = std::nullopt;

  bool operator==(const JournalHeader&) const = default;
};

// The journal's first bytes; the former text follows them. Version 4 when
// the header names its run, else version 2 (version 3, read still, names
// its run without its pid namespace).
std::string journalHeaderText(const JournalHeader& header);

struct Journal {
  JournalHeader header;
  std::string_view former;
};

// The header at the start of `bytes` when it is there whole, whatever
// follows it: what a journal still being written already tells of its run.
std::optional<JournalHeader> parseJournalHead(std::string_view bytes);

// The journal in `bytes` when it is whole: a header that parses, followed by
// exactly the former text it describes.
std::optional<Journal> parseJournal(std::string_view bytes);

// Whether `bytes` are a header alone: a journal whose rewrite ended with its
// file on disk, cut to its header where its removal failed (on Windows
// before it) so that, staying, no run takes it for an interrupted one.
bool isCommittedJournal(std::string_view bytes);

// Whether `bytes` may be what a journal's partial name holds before it is
// whole: nothing yet, the journal's first bytes, or bytes the disk never
// filled in (zeros), when its length reached the disk before them.
bool startsAJournal(std::string_view bytes);

}  // namespace hostsclean
