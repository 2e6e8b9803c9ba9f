#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "checksum.h"
#include "journal_format.h"
#include "platform.h"

namespace hostsclean::testing {

// The bytes of a whole journal of `former` for the file at `path`, with its
// index and volume: what a run that stopped after its journal left.
inline std::string wholeJournal(std::string_view former, const std::string& path = "hosts",
                                std::uint64_t index = 1, std::uint64_t volume = 1) {
  return journalHeaderText({former.size(), checksumOf(former), volume, index, path}) +
         std::string(former);
}

// The header of a journal of `former` for "hosts" (index 1) that names
// `run`, filtered with "com": what a run of this build writes.
inline JournalHeader namedHeader(std::string_view former, const RunIdentity& run,
                                 std::uint64_t volume = 1) {
  return {.formerLength = former.size(),
          .formerChecksum = checksumOf(former),
          .device = volume,
          .index = 1,
          .filePath = "hosts",
          .run = run,
          .filter = "com"};
}

// The same for the file a run has locked.
inline std::string wholeJournalOf(const LockResult& locked, std::string_view former) {
  return wholeJournal(former, toUtf8(locked.resolvedPath), locked.identity.index, locked.volume);
}

}  // namespace hostsclean::testing
