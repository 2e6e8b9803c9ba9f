/*
 * Puts a text over a file in place while other programs may write it too. An open hands out its
 * handle only when the file's identity, and where needed its bytes, match what the caller
 * recorded. writeGuarded() takes such a handle and identity, compares once more, then writes,
 * cuts, flushes and reads back. Failed steps and other writers' changes come back in the returned
 * structs, not as exceptions.
 */
#include "file_steps.h"

#include <algorithm>
#include <utility>

#include "checksum.h"

namespace hostsclean {

Error firstError(Error first, Error second) {
  // The earlier error wins and the later one is dropped; two empty errors give an empty one, so
  // neither needs a test first.
  return first ? std::move(first) : std::move(second);
}

Error changedWhileCleaning(const NativeString& hostsFile) {
  return Error(toUtf8(hostsFile) +
               ": the file changed while it was being cleaned; it was left as it is");
}

std::string keptUntilRemoved(const NativeString& journal, std::uint64_t formerLength) {
  return "its former text is the last " + std::to_string(formerLength) + " bytes of " +
         toUtf8(journal) + "; remove " + toUtf8(journal) + " to keep the file as it is now";
}

Error changedUnderTheWrite(const std::string& whatChanged, const NativeString& journal,
                           std::uint64_t formerLength) {
  return Error(whatChanged + "; it may now hold parts of both texts; " +
               keptUntilRemoved(journal, formerLength));
}

bool isSameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.index == b.index;
}

BytesCompared isUnchanged(RewriteFile& file, const FileIdentity& now, const FileIdentity& then,
                          std::string_view bytes, bool racy, std::span<char> room) {
  if (now == then && !racy) {
    return {.same = true};
  }
  // With the old change time put in, the comparison covers everything else: a size that went from
  // 900 to 901 ends here as a change, while a change time that moved alone goes on to the bytes.
  FileIdentity sameChange = now;
  sameChange.changed = then.changed;
  if (sameChange != then) {
    return {};
  }
  return file.holds(bytes, room);
}

namespace {

template <typename Matches>
SameFile openIf(FileSystem& fileSystem, const NativeString& filePath, OpenFor purpose,
                Matches matches) {
  OpenResult opened = purpose == OpenFor::putBack ? fileSystem.openForPutBack(filePath)
                                                  : fileSystem.openForRewrite(filePath);
  // Tested before the error, so that a path that is gone counts as a change and not as a failed
  // open.
  if (opened.missing) {
    return {.changed = true};
  }
  if (opened.error) {
    return {.error = opened.error};
  }
  BytesCompared unchanged = matches(*opened.file, opened.identity);
  if (unchanged.error || !unchanged.same) {
    opened.file->close();
    return {.error = std::move(unchanged.error), .changed = !unchanged.error};
  }
  return {.file = std::move(opened.file), .identity = opened.identity};
}

}  // namespace

// [5]
SameFile openSameFile(FileSystem& fileSystem, const NativeString& filePath,
                      const FileIdentity& identity, std::string_view bytes, bool racy,
                      OpenFor purpose) {
  return openIf(fileSystem, filePath, purpose, [&](RewriteFile& file, const FileIdentity& now) {
    return isUnchanged(file, now, identity, bytes, racy);
  });
}

// [5]
SameFile reopenSameFile(FileSystem& fileSystem, const NativeString& filePath,
                        const FileIdentity& identity) {
  return openIf(fileSystem, filePath, OpenFor::putBack, [&](RewriteFile&, const FileIdentity& now) {
    // Size and times are left out, since the run's own writes may have moved them.
    return BytesCompared{.same = isSameFile(now, identity)};
  });
}

namespace {

// Whether the handle's file still has a name, is the file opened, and has
// `size` bytes; a query that fails is the error.
GuardedOutcome checkAlone(RewriteFile& file, const FileIdentity& opened, std::uint64_t size) {
  const HandleState now = file.state();
  if (now.error) {
    return {.error = now.error};
  }
  // A file removed or replaced by a rename is still reached through the handle; its count of
  // names, now 0, tells.
  return {.changed =
              now.names == 0 || !isSameFile(now.identity, opened) || now.identity.size != size};
}

}  // namespace

// [5]
GuardedOutcome writeGuarded(RewriteFile& file, const FileIdentity& opened, const Holding& holding,
                            const std::function<WrittenText()>& write) {
  const HandleState before = file.state();
  if (before.error) {
    return {.error = before.error};
  }
  if (before.names == 0 || !isSameFile(before.identity, opened)) {
    return {.changed = true};
  }
  // Without bytes to compare, the identity check above is all that guards the write.
  if (holding.bytes) {
    BytesCompared unchanged =
        isUnchanged(file, before.identity, opened, *holding.bytes, holding.racy, holding.room);
    if (unchanged.error || !unchanged.same) {
      return {.error = std::move(unchanged.error), .changed = !unchanged.error};
    }
  }
  // The compare must be over by now, since the write may reuse its room. From here on each return
  // goes through touched().
  const WrittenText text = write();
  const auto touched = [](GuardedOutcome outcome) {
    outcome.touched = true;
    return outcome;
  };
  Error failed = text.error;
  // A failed write skips the size check and the cut, but still goes on to the flush and the read
  // back.
  if (!failed) {
    // Whatever another writer did from here on is kept, with the journal.
    GuardedOutcome grown = checkAlone(file, opened, std::max(before.identity.size, text.length));
    // Writes from offset 0 never shorten a file: over 1000 bytes, a text of 800 leaves 1000 and
    // one of 1200 makes 1200. Another size is someone else's work, and returning before the cut
    // spares it.
    if (grown.error || grown.changed) {
      return touched(std::move(grown));
    }
    failed = file.truncate(text.length);
  }
  if (Error flushError = file.flush()) {
    return touched({.error = firstError(std::move(failed), std::move(flushError))});
  }
  GuardedOutcome written = checkAlone(file, opened, text.length);
  if (written.error) {
    return touched({.error = firstError(std::move(failed), std::move(written.error))});
  }
  // A wrong size does not return at once: after a failed cut it may be the run's own doing, which
  // the last return sorts out.
  if (!written.changed) {
    // A read that fails tells nothing of what the file holds: a failed step.
    const ChecksumRead back = file.checksumBack(text.room);
    if (back.error) {
      return touched({.error = firstError(std::move(failed), back.error)});
    }
    if (back.checksum == text.checksum) {
      return touched({});
    }
  }
  // After a failed step the file may hold anything the writes left; only a
  // text that came through whole tells of another writer.
  return touched(failed ? GuardedOutcome{.error = std::move(failed)}
                        : GuardedOutcome{.changed = true});
}

std::function<WrittenText()> writingOf(RewriteFile& file, std::string_view bytes,
                                       std::span<char> room) {
  // Nothing is written until the call, so the file and the memory behind both views must outlive
  // the returned function. The checksum comes from memory, not from the file, which gives the read
  // back something independent to match.
  return [&file, bytes, room] {
    return WrittenText{.error = file.writeAt(0, bytes),
                       .length = bytes.size(),
                       .checksum = passingChecksumOf(bytes),
                       .room = room};
  };
}

}  // namespace hostsclean
