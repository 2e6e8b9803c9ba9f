#include "remove_domain.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "byte_sink.h"
#include "file_steps.h"
#include "journal.h"
#include "line_filter.h"

namespace hostsclean {
namespace {

constexpr std::size_t maxOutputBuffer = std::size_t{1} << 20;
// Enough that the writes stay few.
constexpr std::size_t enoughSpareRoom = std::size_t{64} << 10;

// Sends the filtered text to the file from offset 0 in large writes. After
// the first failed write it writes nothing more and keeps that error.
class FileOutput final : public BufferedSink {
 public:
  // The buffer is the spare room past a large text, where the system gave
  // one, else memory of its own. Either way it is taken before the file is
  // touched, and no larger than the output can need, which is at most one
  // byte more than the input.
  explicit FileOutput(FileText& text) {
    const std::size_t needed = std::min(text.size() + 1, maxOutputBuffer);
    const std::span<char> spare = text.spare();
    if (spare.size() >= std::min(needed, enoughSpareRoom)) {
      setBuffer(spare.first(std::min(spare.size(), needed)));
    } else {
      ownBuffer_ = FileText::withRoom(needed);
      setBuffer(ownBuffer_.spare().first(needed));
    }
  }

  void attach(RewriteFile& file) { file_ = &file; }

  // Writes what is buffered; the error is the first one of any write.
  Error finish() {
    handOnGathered();
    return error_;
  }

  std::uint64_t length() const { return offset_; }

 private:
  void handOn(std::string_view bytes) override {
    if (error_) {
      return;
    }
    error_ = file_->writeAt(offset_, bytes);
    offset_ += bytes.size();
  }

  RewriteFile* file_ = nullptr;
  FileText ownBuffer_;
  std::uint64_t offset_ = 0;
  Error error_;
};

// Puts the former text back after a failed rewrite, through the handle that
// is still open or, after a failed close, through a new one on the same file.
Error restore(FileSystem& fileSystem, const NativeString& hostsFile, std::string_view content,
              const FileIdentity& identity, std::unique_ptr<RewriteFile> file) {
  if (!file) {
    SameFile reopened = reopenSameFile(fileSystem, hostsFile, identity);
    if (reopened.changed) {
      return changedWhileCleaning(hostsFile);
    }
    if (reopened.error) {
      return reopened.error;
    }
    file = std::move(reopened.file);
  }
  Error err = replaceWith(*file, content);
  return firstError(std::move(err), file->close());
}

Error changedWhileRewritten(const NativeString& hostsFile, const NativeString& journal) {
  return Error(toUtf8(hostsFile) + ": the file changed while it was being rewritten; " +
               keptUntilRemoved(journal));
}

// [5] Whether the file behind the handle still has a name and `size`
// bytes: a writer that replaced, removed, grew or cut it since shows here.
Error checkWrittenAlone(RewriteFile& file, const FileIdentity& identity, std::uint64_t size,
                        const NativeString& hostsFile, const NativeString& journal) {
  const HandleState now = file.state();
  if (now.error) {
    return now.error;
  }
  if (now.names == 0 || !isSameFile(now.identity, identity) || now.identity.size != size) {
    return changedWhileRewritten(hostsFile, journal);
  }
  return {};
}

// Writes the filtered text over the former one; on failure puts the former
// back. The journal holds the former text throughout.
Error rewriteJournaled(FileSystem& fileSystem, const NativeString& hostsFile,
                       std::string_view content, std::string_view substring, FileOutput& output,
                       SameFile hosts, const NativeString& journal) {
  RewriteFile& file = *hosts.file;
  output.attach(file);
  filterLines(content, substring, output);
  Error err = output.finish();
  // Whatever another writer did from here on is kept, with the journal.
  Error changed;
  if (!err) {
    const auto grownTo = std::max<std::uint64_t>(content.size(), output.length());
    changed = checkWrittenAlone(file, hosts.identity, grownTo, hostsFile, journal);
  }
  if (!err && !changed) {
    err = cutAndFlush(file, output.length());
  }
  if (!err && !changed) {
    changed = checkWrittenAlone(file, hosts.identity, output.length(), hostsFile, journal);
  }
  if (changed) {
    file.close();
    return changed;
  }
  Error restoreError;
  if (err) {
    restoreError = restore(fileSystem, hostsFile, content, hosts.identity, std::move(hosts.file));
  } else if ((err = file.close())) {
    restoreError = restore(fileSystem, hostsFile, content, hosts.identity, nullptr);
  }
  if (restoreError) {
    return Error(
        err.message() + "; putting the former content back failed too: " + restoreError.message() +
        "; the former content is kept in " + toUtf8(journal) + ", which the next run puts back");
  }
  // [3] The file is on disk, with its new text or, after a failed step, its
  // former one. A journal that will not go (another program held it past
  // the retries) takes nothing from that: the next run finds the file
  // holding one of its two texts, keeps it and removes the journal. So a
  // good rewrite is reported as one.
  commitJournal(fileSystem, journal);
  return err;
}

}  // namespace

Error removeDomain(FileSystem& fileSystem, const NativeString& hostsFile, FileText& text,
                   const FileIdentity& readIdentity, std::string_view substring,
                   const JournalTarget& target) {
  const std::string_view content = text.view();
  if (const auto line = findOverlongLine(content)) {
    return Error(toUtf8(hostsFile) + ": line " + std::to_string(*line) + " is longer than " +
                 std::to_string(maxLineLength) + " bytes");
  }
  FileOutput output(text);
  SameFile hosts = openSameFile(fileSystem, hostsFile, readIdentity, content, OpenFor::rewrite);
  if (hosts.changed) {
    return changedWhileCleaning(hostsFile);
  }
  if (hosts.error) {
    return hosts.error;
  }
  if (filterKeepsContent(content, substring)) {
    // Nothing to change: the file is left as it is, closed unwritten.
    hosts.file->close();
    return {};
  }

  const auto interruptsHeld = fileSystem.holdInterrupts();  // [7]
  const JournalWrite journal = beginJournal(fileSystem, target, text);
  if (journal.error) {
    hosts.file->close();
    return journal.error;
  }
  // [5] Another writer may have come while the journal was written.
  const HandleState now = hosts.file->state();
  Error changed = now.error;
  if (!changed &&
      (now.names == 0 || !isUnchanged(*hosts.file, now.identity, hosts.identity, content))) {
    changed = changedWhileCleaning(hostsFile);
  }
  if (changed) {
    hosts.file->close();
    const Error dropped = commitJournal(fileSystem, journal.path);
    return dropped ? Error(changed.message() + "; " + dropped.message()) : changed;
  }
  return rewriteJournaled(fileSystem, hostsFile, content, substring, output, std::move(hosts),
                          journal.path);
}

}  // namespace hostsclean
